#pragma once

// What the benchmarks of the stand-in services share: HTTP clients on kept-alive
// libcurl connections to loopback, load shapes built of them (a rate, a client timing
// each request), figures of a service process, and the builds a benchmark compares
// (this build's binaries, and an earlier build's when the environment names them).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace snibo::bench {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d);
// The length of each measured phase: SNIBO_BENCH_SECONDS, else `fallback_seconds`.
Clock::duration Phase(double fallback_seconds);

// A folder under the temporary folder, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline constexpr char kLogin[] = "bench";
inline constexpr char kLongUrl[] = "http://127.0.0.1/quotes/love?page=1";

// The shortening request for `keyword` (sent as it is: keywords here need no escape).
std::string ShortenUrl(const std::string& base, const std::string& key, const std::string& keyword);

// One client: a kept-alive connection, opened again when the server closes it, from
// a chosen loopback source address; a request gets 5 s for its whole reply.
class HttpClient {
 public:
  explicit HttpClient(const std::string& source = "127.0.0.1");
  ~HttpClient() { curl_easy_cleanup(curl_); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The HTTP status of GET url; 0 when no whole reply came (timed_out() says why).
  long Get(const std::string& url);
  long status() const { return status_; }
  const std::string& body() const { return body_; }
  bool timed_out() const { return timed_out_; }
  // Whether the last reply was a shortening's success.
  bool LinkMade() const;

 private:
  CURL* curl_ = curl_easy_init();
  std::string body_;
  long status_ = 0;
  bool timed_out_ = false;
};

// A request of client `c`, its `i`-th: whether the reply was the one wanted.
using Request = std::function<bool(HttpClient&, int c, long i)>;

struct Rate {
  double per_s = 0;  // wanted replies a second that came within the time
  long ok = 0;
  long failed = 0;  // a reply not as wanted, or none
  long timed_out = 0;
};
// `clients` clients, each on its own connection, a request right after the last
// reply, for `duration`.
Rate MeasureRate(int clients, Clock::duration duration, const Request& request);

// One client's request times in ms; one given up counts at the time it took.
struct Latencies {
  std::vector<double> ms;
  long failed = 0;
  long timed_out = 0;
  double Percentile(double p) const;
  // Counters NAME_p50_ms, NAME_p99_ms, NAME_max_ms, NAME_n, NAME_timeouts, NAME_failed.
  void Report(benchmark::State& state, const std::string& name) const;
};
// One client timing each of its requests for `duration`.
Latencies TimeRequests(Clock::duration duration, const Request& request);

// A non-blocking connection to 127.0.0.1:port from the loopback address `source`
// (host order, 127.x.y.z), its connect started; -1 when it cannot be had. Many may
// share one source address.
int ConnectFrom(int port, std::uint32_t source);

// A figure of /proc/PID/status ("VmRSS", "VmHWM" in kB, "Threads"); -1 when gone.
double ProcStatus(pid_t pid, const std::string& name);
// User plus system CPU seconds the process has used so far.
double ProcessCpuSeconds(pid_t pid);

// The builds a scenario runs on, "before" first when SNIBO_BEFORE_SHORT_SERVICE or
// SNIBO_BEFORE_QUOTE_SITE names one (an empty program: not in this run), then "now".
struct Build {
  std::string name;
  std::string short_service;
  std::string quote_site;
};
std::vector<Build> Builds();

// Registers a scenario that runs once, in seconds of real time; one that throws (a
// service that does not start) is reported as its benchmark's error.
void RegisterScenario(const std::string& name, std::function<void(benchmark::State&)> scenario);

// A figure of "now" over the same of "before", when that ran earlier in the run, as
// the counter FIGURE_x_before.
void CompareWithBefore(benchmark::State& state, const std::string& scenario, const std::string& figure,
                       const std::string& build, double value);

// Raises this process's descriptor limit to the hard limit (the services started
// here inherit it), registers nothing, and runs the registered benchmarks.
int RunServiceBenchmarks(int argc, char** argv);

}  // namespace snibo::bench
