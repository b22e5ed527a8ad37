/*
 * Sends HTTP requests to a loopback service and turns the replies into benchmark counters. A
 * Request callback is handed an HttpClient and calls Get, which leaves status, body and timeout
 * flag in that client for the callback and the loops to read. MeasureRate runs the callback on
 * several threads to get a rate, while TimeRequests runs it on the calling thread to get
 * latencies. Scenarios have to be registered before RunServiceBenchmarks, and "before" has to run
 * ahead of "now" for CompareWithBefore to find its figure.
 */
#include "service_load.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace snibo::bench {

namespace fs = std::filesystem;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An unset variable, text that is no number, zero and a negative number all give the fallback,
// because atof returns 0 for what it cannot parse.
Clock::duration Phase(double fallback_seconds) {
  const char* value = std::getenv("SNIBO_BENCH_SECONDS");
  const double seconds = value != nullptr ? std::atof(value) : 0;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(seconds > 0 ? seconds : fallback_seconds));
}

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "snibo-service-bench.XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` is the real path only after
  // this call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// The longUrl value is kLongUrl already percent-encoded by hand, so a change to one must be made
// in the other.
std::string ShortenUrl(const std::string& base, const std::string& key, const std::string& keyword) {
  return base + "/?c=rest_api&m=shorten&version=2.0.3&format=json&shortUrl=" + keyword +
         "&longUrl=http%3A%2F%2F127.0.0.1%2Fquotes%2Flove%3Fpage%3D1&login=" + kLogin + "&apiKey=" + key;
}

HttpClient::HttpClient(const std::string& source) {
  // Keeps libcurl from using signals for its timeouts, which would be unsafe with clients on
  // several threads.
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
  // The "host!" prefix makes libcurl read the value as an address, never as an interface name.
  curl_easy_setopt(curl_, CURLOPT_INTERFACE, ("host!" + source).c_str());
  // The handle keeps this pointer, so the client must stay at one address; copying is deleted.
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  // The plus turns the lambda into a plain function pointer, which a variadic call needs.
  // Returning anything but `n` would abort the transfer.
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* body) {
    static_cast<std::string*>(body)->append(data, n);
    return n;
  });
}

long HttpClient::Get(const std::string& url) {
  // The write callback only appends, so the previous reply must be cleared first.
  body_.clear();
  status_ = 0;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  const CURLcode done = curl_easy_perform(curl_);
  timed_out_ = done == CURLE_OPERATION_TIMEDOUT;
  // A reply cut off midway leaves the status at 0, even if its head said 200.
  if (done == CURLE_OK) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status_);
  return status_;
}

bool HttpClient::LinkMade() const { return status_ == 200 && body_.starts_with("{\"status\":{\"code\":200"); }

namespace {
// An upper bound on the requests of any one loop, beside its time limit.
constexpr long kMaxRequests = 50'000'000;
}  // namespace

// All threads call the same `request` at once, so it must be thread-safe. A wanted reply that
// arrives after `end` is counted nowhere, and the sum is divided by the nominal duration: 300 in 2
// s gives 150.
Rate MeasureRate(int clients, Clock::duration duration, const Request& request) {
  std::atomic<long> ok{0}, failed{0}, timed_out{0};
  const auto end = Clock::now() + duration;
  std::vector<std::jthread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      HttpClient client;
      for (long i = 0; i < kMaxRequests && Clock::now() < end; ++i) {
        if (request(client, c, i)) {
          if (Clock::now() <= end) ++ok;
        } else {
          ++(client.timed_out() ? timed_out : failed);
          // No reply at all: not again at once.
          if (client.status() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    });
  }
  // Destroying a jthread joins it, so the counters are final before they are read.
  threads.clear();
  return {static_cast<double>(ok) / Seconds(duration), ok, failed, timed_out};
}

// Nearest rank on a sorted copy: with 150 samples, p = 0.99 gives 148.5, rounded up to rank 149,
// index 148. No samples give 0, which only the _n counter tells from a real time.
double Latencies::Percentile(double p) const {
  if (ms.empty()) return 0;
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  // The clamp keeps p = 0 from giving rank 0, whose index would wrap around.
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

void Latencies::Report(benchmark::State& state, const std::string& name) const {
  state.counters[name + "_p50_ms"] = Percentile(0.50);
  state.counters[name + "_p99_ms"] = Percentile(0.99);
  state.counters[name + "_max_ms"] = Percentile(1);
  state.counters[name + "_n"] = static_cast<double>(ms.size());
  state.counters[name + "_timeouts"] = static_cast<double>(timed_out);
  state.counters[name + "_failed"] = static_cast<double>(failed);
}

Latencies TimeRequests(Clock::duration duration, const Request& request) {
  Latencies result;
  HttpClient client;
  const auto end = Clock::now() + duration;
  for (long i = 0; i < kMaxRequests && Clock::now() < end; ++i) {
    const auto t0 = Clock::now();
    const bool ok = request(client, 0, i);
    // Failures and timeouts are recorded too, so `ms` holds one entry per request. The time covers
    // the whole callback, including any URL building in it.
    result.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!ok) ++(client.timed_out() ? result.timed_out : result.failed);
  }
  return result;
}

int ConnectFrom(int port, std::uint32_t source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  // Lets many connections from one source address share its ports.
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
  sockaddr_in from{AF_INET, 0, {htonl(source)}, {}};
  sockaddr_in to{AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_LOOPBACK)}, {}};
  // EINPROGRESS is the normal result of a non-blocking connect; the caller learns the outcome
  // later from the socket, and must close it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double ProcStatus(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon makes the whole name match. atof skips the blanks and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120.
    if (line.starts_with(name + ":")) return std::atof(line.c_str() + name.size() + 1);
  }
  return -1;
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name may itself hold spaces or parentheses, so only the last ')' surely ends it.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  // Fields 3 onwards follow the name; utime and stime are fields 14 and 15.
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  // Ticks become seconds: 300 ticks at 100 a second are 3 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<Build> Builds() {
  const auto named = [](const char* variable) {
    const char* value = std::getenv(variable);
    return std::string(value != nullptr ? value : "");
  };
  std::vector<Build> builds;
  const Build before{"before", named("SNIBO_BEFORE_SHORT_SERVICE"), named("SNIBO_BEFORE_QUOTE_SITE")};
  // One variable is enough to add the build, so its other program may be empty and scenarios must
  // check for that.
  if (!before.short_service.empty() || !before.quote_site.empty()) builds.push_back(before);
  builds.push_back({"now", SNIBO_SHORT_SERVICE, SNIBO_QUOTE_SITE});
  return builds;
}

void RegisterScenario(const std::string& name, std::function<void(benchmark::State&)> scenario) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [scenario](benchmark::State& state) {
                                 // Catching here lets the remaining benchmarks run after one
                                 // fails.
                                 try {
                                   scenario(state);
                                 } catch (const std::exception& e) {
                                   state.SkipWithError(e.what());
                                 }
                               })
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kSecond);
}

void CompareWithBefore(benchmark::State& state, const std::string& scenario, const std::string& figure,
                       const std::string& build, double value) {
  // Lives across benchmarks and has no lock, so calls must not overlap. A "before" of 200 and a
  // "now" of 500 give 2.5; with no positive "before" the counter is left out.
  static std::map<std::string, double> figures;
  figures[scenario + "/" + figure + "/" + build] = value;
  const auto before = figures.find(scenario + "/" + figure + "/before");
  if (build == "now" && before != figures.end() && before->second > 0) {
    state.counters[figure + "_x_before"] = value / before->second;
  }
}

int RunServiceBenchmarks(int argc, char** argv) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    // A failure is only printed, and the run goes on with the old limit.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::perror("setrlimit(RLIMIT_NOFILE)");
  }
  // Done before any benchmark starts threads that create clients, and undone only after all have
  // finished.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}

}  // namespace snibo::bench
