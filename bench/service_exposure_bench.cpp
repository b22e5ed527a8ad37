// How much of a stand-in service's speed its users keep under hostile load: the same
// requests timed under the load and with none, in the same run (bench/README.md), on
// this build's binaries and on an earlier build's (SNIBO_BEFORE_SHORT_SERVICE,
// SNIBO_BEFORE_QUOTE_SITE). SNIBO_BENCH_SECONDS sets each phase (default 10).
//  - BM_Exposure/short/BUILD: 1 000 connections from 127.0.0.2-127.0.0.101 trickle a
//    request head, a byte every 1.5 s each (one the server closes is opened again at
//    its next turn), and 32 clients from 127.0.0.200 send shortenings with a wrong key
//    as fast as they can. Meanwhile one client makes shortenings with the good key and
//    one follows short links, each timing every request: shorten_p99_ms and
//    redirect_p99_ms (target at most 50) beside idle_..., the same with no load. Then
//    4 clients follow links as fast as they can: redirect_rate_kept, the rate under
//    the load over the mean of the rates with none before and after (target at least
//    0.8), and redirect_rate_trickle_kept under the trickle alone. Also what the
//    guessers got, the trickle's connections, the service's peak descriptors and
//    threads, and the processor shares of the service and of this program.
//  - BM_Exposure/quote/BUILD: the same trickle, and one client searching ordinary
//    words: search_p99_ms (target at most 50) beside idle_search_...
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "service_load.h"
#include "service_process.h"

namespace {

namespace fs = std::filesystem;
using namespace snibo::bench;
using std::chrono::milliseconds;

// Connections that each send a request head one byte every `interval`, connection i
// from 127.0.0.(2 + i % sources), on a thread of its own until Stop. One the server
// closes is opened again at its next turn.
class Trickle {
 public:
  struct Stats {
    long connects = 0;
    long closed_by_server = 0;
    int open_at_end = 0;
  };

  Trickle(int port, int count, int sources, Clock::duration interval) {
    std::string head = "GET /search/trickle HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: " + std::string(4000, 'a');
    thread_ = std::jthread([=, this](std::stop_token stop) {
      std::vector<int> fds(static_cast<std::size_t>(count), -1);
      std::vector<std::size_t> sent(fds.size());
      const auto start = Clock::now();
      for (long step = 0; !stop.stop_requested(); ++step) {
        std::this_thread::sleep_until(start + interval * step / count);
        const std::size_t i = static_cast<std::size_t>(step % count);
        char scratch[512];
        if (fds[i] >= 0) {
          const ssize_t got = ::recv(fds[i], scratch, sizeof scratch, MSG_DONTWAIT);
          const bool closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
          if (closed || (::send(fds[i], &head[sent[i]++ % head.size()], 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
                         errno != EAGAIN && errno != EINTR)) {
            ::close(fds[i]);
            fds[i] = -1;
            ++stats_.closed_by_server;
          }
        } else if ((fds[i] = ConnectFrom(port, (127u << 24) | (2 + static_cast<unsigned>(i % sources)))) >= 0) {
          ++stats_.connects;
          sent[i] = 0;
        }
        open_ = static_cast<int>(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
      }
      for (const int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    });
  }

  int open() const { return open_; }
  Stats Stop() {
    thread_ = {};
    stats_.open_at_end = open_;
    return stats_;
  }

 private:

  Stats stats_;
  std::atomic<int> open_{0};
  std::jthread thread_;
};

constexpr int kTrickleConnections = 1000;
constexpr int kTrickleSources = 100;
constexpr auto kTrickleInterval = milliseconds(1500);

// Waits until the trickle is steady: every connection open (at most 5 s), then one
// more interval.
void WaitSteady(benchmark::State& state, const Trickle& trickle) {
  const auto limit = Clock::now() + std::chrono::seconds(5);
  while (trickle.open() < kTrickleConnections && Clock::now() < limit) std::this_thread::sleep_for(milliseconds(20));
  state.counters["trickle_open_at_start"] = trickle.open();
  std::this_thread::sleep_for(kTrickleInterval);
}

void ReportTrickle(benchmark::State& state, const Trickle::Stats& stats) {
  state.counters["trickle_connects"] = static_cast<double>(stats.connects);
  state.counters["trickle_closed_by_server"] = static_cast<double>(stats.closed_by_server);
  state.counters["trickle_open_end"] = stats.open_at_end;
}

// The service's most descriptors and threads, looked at every 100 ms until it goes.
class ServiceWatch {
 public:
  explicit ServiceWatch(pid_t pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::error_code error;
            const fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
            if (!error) max_fds_ = std::max<double>(max_fds_, static_cast<double>(std::distance(fs::begin(fds), fs::end(fds))));
            max_threads_ = std::max(max_threads_.load(), ProcStatus(pid, "Threads"));
            std::this_thread::sleep_for(milliseconds(100));
          }
        }) {}
  void Report(benchmark::State& state) {
    thread_ = {};
    state.counters["service_fds_max"] = max_fds_.load();
    state.counters["service_threads_max"] = max_threads_.load();
  }

 private:
  std::atomic<double> max_fds_{0}, max_threads_{0};
  std::jthread thread_;
};

// Ends the service: whether it was still there, whether SIGTERM ended it cleanly, and
// how often it said it ran out of descriptors.
void ReportService(benchmark::State& state, snibo::ServiceProcess& service) {
  const bool alive = service.Running();
  const std::string said = service.output();
  state.counters["service_alive"] = alive ? 1 : 0;
  state.counters["service_clean_exit"] = service.Stop() == 0 ? 1 : 0;
  int complaints = 0;
  for (std::size_t at = 0; (at = said.find("Too many open files", at)) != std::string::npos; ++at) ++complaints;
  state.counters["service_fd_complaints"] = complaints;
  if (!alive) state.SkipWithError(("the service died; it printed: " + said.substr(said.size() - std::min<std::size_t>(said.size(), 600))).c_str());
}

// Clients from 127.0.0.200 sending shortenings with a wrong key as fast as they can.
class WrongKeys {
 public:
  WrongKeys(const std::string& base, int clients) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, base](std::stop_token stop) {
        HttpClient client("127.0.0.200");
        for (long i = 0; !stop.stop_requested(); ++i) {
          const long status = client.Get(ShortenUrl(base, std::string(64, '0'), "wrong" + std::to_string(i)));
          const std::lock_guard lock(mutex_);
          ++statuses_[status];
          if (status == 0) std::this_thread::sleep_for(milliseconds(10));
        }
      });
    }
  }
  void Report(benchmark::State& state, double seconds) {
    threads_.clear();
    long answered = 0;
    for (const auto& [status, count] : statuses_) answered += status != 0 ? count : 0;
    state.counters["wrongkey_answers_per_s"] = static_cast<double>(answered) / seconds;
    state.counters["wrongkey_401"] = static_cast<double>(statuses_[401]);
    state.counters["wrongkey_429"] = static_cast<double>(statuses_[429]);
    state.counters["wrongkey_other_status"] = static_cast<double>(answered - statuses_[401] - statuses_[429]);
    state.counters["wrongkey_no_reply"] = static_cast<double>(statuses_[0]);
  }

 private:
  std::mutex mutex_;
  std::map<long, long> statuses_;
  std::vector<std::jthread> threads_;
};

void ExposureShort(benchmark::State& state, const std::string& program) {
  const ScratchDir scratch;
  const std::string data = (scratch.path() / "data").string();
  const std::string key = snibo::NewServiceKey(program, {"--data", data}, kLogin);
  snibo::ServiceProcess service(program, {"--data", data});
  ServiceWatch watch(service.pid());
  const std::string base = service.base();

  constexpr int kLinks = 200;
  HttpClient seeder;
  for (int i = 0; i < kLinks; ++i) {
    seeder.Get(ShortenUrl(base, key, "seed" + std::to_string(i)));
    if (!seeder.LinkMade()) throw std::runtime_error("cannot make the links to follow: " + seeder.body());
  }
  std::atomic<long> fresh{0};
  const Request shorten = [&](HttpClient& client, int, long) {
    client.Get(ShortenUrl(base, key, "x" + std::to_string(fresh++)));
    return client.LinkMade();
  };
  const Request redirect = [&](HttpClient& client, int c, long i) {
    return client.Get(base + "/seed" + std::to_string((c * 7919 + i) % kLinks)) == 301;
  };
  // Both timing clients at once, for one phase.
  const auto time_both = [&](Latencies& shortens, Latencies& redirects) {
    std::jthread other([&] { redirects = TimeRequests(Phase(10), redirect); });
    shortens = TimeRequests(Phase(10), shorten);
  };

  Latencies idle_shorten, idle_redirect, shortens, redirects;
  Rate idle_first, trickle_rate, load_rate, idle_last;
  for (auto _ : state) {
    time_both(idle_shorten, idle_redirect);
    idle_first = MeasureRate(4, Phase(10), redirect);
    Trickle trickle(service.port(), kTrickleConnections, kTrickleSources, kTrickleInterval);
    WaitSteady(state, trickle);
    trickle_rate = MeasureRate(4, Phase(10), redirect);

    const double service_cpu = ProcessCpuSeconds(service.pid());
    const double own_cpu = ProcessCpuSeconds(getpid());
    const auto load_start = Clock::now();
    WrongKeys wrong_keys(base, 32);
    std::this_thread::sleep_for(milliseconds(1000));
    time_both(shortens, redirects);
    load_rate = MeasureRate(4, Phase(10), redirect);
    const double load_s = Seconds(Clock::now() - load_start);
    state.counters["load_service_cpu_share"] = (ProcessCpuSeconds(service.pid()) - service_cpu) / load_s;
    state.counters["load_bench_cpu_share"] = (ProcessCpuSeconds(getpid()) - own_cpu) / load_s;
    wrong_keys.Report(state, load_s);
    ReportTrickle(state, trickle.Stop());
    idle_last = MeasureRate(4, Phase(10), redirect);
  }
  // The mean of the rates before and after, so that other work on the machine weighs
  // on both sides alike.
  const double idle = (idle_first.per_s + idle_last.per_s) / 2;
  idle_shorten.Report(state, "idle_shorten");
  idle_redirect.Report(state, "idle_redirect");
  shortens.Report(state, "shorten");
  redirects.Report(state, "redirect");
  state.counters["redirect_rate_idle"] = idle;
  state.counters["redirect_rate_trickle"] = trickle_rate.per_s;
  state.counters["redirect_rate_trickle_kept"] = idle > 0 ? trickle_rate.per_s / idle : 0;
  state.counters["redirect_rate_load"] = load_rate.per_s;
  state.counters["redirect_rate_kept"] = idle > 0 ? load_rate.per_s / idle : 0;
  state.counters["redirect_rate_load_timeouts"] = static_cast<double>(load_rate.timed_out);
  watch.Report(state);
  ReportService(state, service);
}

void ExposureQuote(benchmark::State& state, const std::string& program) {
  const ScratchDir scratch;
  snibo::ServiceProcess site(program, {"--data", (scratch.path() / "data").string()});
  ServiceWatch watch(site.pid());
  static const std::vector<std::string> kWords = {"love", "time", "money", "computer", "life",    "work",  "friend",
                                                  "truth", "music", "night", "war",     "woman", "science", "heart",
                                                  "world", "mind", "book",  "cat",      "dog",   "wine"};
  const Request search = [&](HttpClient& client, int, long i) {
    return client.Get(site.base() + "/search/" + kWords[static_cast<std::size_t>(i) % kWords.size()] + "?page=1") ==
           200;
  };
  Latencies idle, loaded;
  for (auto _ : state) {
    idle = TimeRequests(Phase(10), search);
    Trickle trickle(site.port(), kTrickleConnections, kTrickleSources, kTrickleInterval);
    WaitSteady(state, trickle);
    loaded = TimeRequests(Phase(10), search);
    ReportTrickle(state, trickle.Stop());
  }
  idle.Report(state, "idle_search");
  loaded.Report(state, "search");
  watch.Report(state);
  ReportService(state, site);
}

}  // namespace

int main(int argc, char** argv) {
  for (const Build& b : Builds()) {
    if (b.short_service.empty()) continue;
    RegisterScenario("BM_Exposure/short/" + b.name, [p = b.short_service](auto& s) { ExposureShort(s, p); });
  }
  for (const Build& b : Builds()) {
    if (b.quote_site.empty()) continue;
    RegisterScenario("BM_Exposure/quote/" + b.name, [p = b.quote_site](auto& s) { ExposureQuote(s, p); });
  }
  return RunServiceBenchmarks(argc, argv);
}
