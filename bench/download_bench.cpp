// A page's download against the curl program fetching the same address, in the same
// run (bench/README.md).
//  - BM_DownloadToFileVsCurl: DownloadToFile of a 200 MB body from a loopback server,
//    beside `curl -s -o FILE URL`, the two taking turns at going first. Counters: both
//    throughputs in MB/s and their ratio (target: ratio >= 0.8). The curl program's
//    own start (process, library set-up, connection) is timed apart, by fetching an
//    empty body from the same server, and shown as curl_start_ms; ratio_net takes it
//    out of curl's time.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "loopback_server.h"
#include "page_bytes.h"
#include "poll_loop.h"
#include "web/download.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using snibo::bench::PageBytes;
constexpr std::size_t kBodyBytes = 200u << 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `curl -s -o file url` and returns whether it exited with 0.
bool RunCurl(const std::string& url, const std::string& file) {
  const char* argv[] = {"curl", "-s", "-o", file.c_str(), url.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_DownloadToFileVsCurl(benchmark::State& state) {
  static const std::string body = PageBytes(kBodyBytes);
  snibo::loopback::Server server([](const snibo::loopback::Request& request, snibo::loopback::Connection& connection) {
    if (request.line.find("/empty") != std::string::npos) {
      connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      return true;
    }
    connection.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    connection.Send(body);
    return true;
  });
  const std::string url = server.Url("/big");
  const std::string empty_url = server.Url("/empty");
  double ours_s = 0, curl_s = 0, curl_start_s = 0;
  bool ours_first = true;
  snibo::PollLoop loop;
  snibo::Transfers transfers(loop);
  for (auto _ : state) {
    // Taking turns at going first, so that neither always meets a fresh page cache.
    bool ours_ok = false, curl_ok = false;
    Clock::duration ours{}, theirs{};
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = Clock::now();
      if ((turn == 0) == ours_first) {
        ours_ok = transfers.DownloadToFile(url, "download_bench.ours").ok;
        ours = Clock::now() - start;
      } else {
        curl_ok = RunCurl(url, "download_bench.curl");
        theirs = Clock::now() - start;
      }
    }
    ours_first = !ours_first;
    const auto start = Clock::now();
    if (!RunCurl(empty_url, "download_bench.empty")) {
      state.SkipWithError("curl could not fetch an empty body");
      break;
    }
    curl_start_s += Seconds(Clock::now() - start);
    if (!ours_ok || !curl_ok || std::filesystem::file_size("download_bench.ours") != body.size() ||
        std::filesystem::file_size("download_bench.curl") != body.size()) {
      state.SkipWithError("a transfer failed");
      break;
    }
    ours_s += Seconds(ours);
    curl_s += Seconds(theirs);
    state.SetIterationTime(Seconds(ours));
  }
  std::filesystem::remove("download_bench.ours");
  std::filesystem::remove("download_bench.curl");
  std::filesystem::remove("download_bench.empty");
  const double mb = static_cast<double>(body.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["ours_MBps"] = mb / ours_s;
  state.counters["curl_MBps"] = mb / curl_s;
  state.counters["ratio"] = curl_s / ours_s;
  state.counters["curl_start_ms"] = curl_start_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio_net"] = (curl_s - curl_start_s) / ours_s;
}

BENCHMARK(BM_DownloadToFileVsCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
