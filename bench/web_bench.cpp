// Page retrieval against reference operations in the same run.
//  - DownloadToFile of a 200 MB body from a loopback server, beside the curl program
//    fetching the same address into a file (`curl -s -o FILE URL`). Counters: both
//    throughputs in MB/s and their ratio (target: ratio >= 0.8). The curl program's
//    own start (process, library set-up, connection) is timed apart, by fetching an
//    empty body from the same server, and shown as curl_start_ms; ratio_net takes it
//    out of curl's time.
//  - LoadWholeText of a 200 MB file, beside a plain read of the same file plus one
//    memchr pass over its bytes. Counters: both rates in MB/s and their ratio
//    (target: ratio >= 0.25).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "files/load_whole_text.h"
#include "loopback_server.h"
#include "poll_loop.h"
#include "web/download.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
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

// Page-like bytes: lines of varying length, ended by CR LF, LF or a lone CR.
std::string PageBytes(std::size_t size) {
  std::string bytes;
  bytes.reserve(size + 256);
  const std::string words =
      "<li class=\"r\"> <span class=\"q\">the quick brown fox jumps over the lazy dog while stars are far</span> ";
  for (std::size_t k = 0; bytes.size() < size; ++k) {
    bytes.append(words, 0, 20 + k % (words.size() - 20));
    bytes += k % 5 == 0 ? "\n" : k % 7 == 0 ? "\r" : "\r\n";
  }
  bytes.resize(size);
  return bytes;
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
        ours_ok = transfers.DownloadToFile(url, "web_bench.ours").ok;
        ours = Clock::now() - start;
      } else {
        curl_ok = RunCurl(url, "web_bench.curl");
        theirs = Clock::now() - start;
      }
    }
    ours_first = !ours_first;
    const auto start = Clock::now();
    if (!RunCurl(empty_url, "web_bench.empty")) {
      state.SkipWithError("curl could not fetch an empty body");
      break;
    }
    curl_start_s += Seconds(Clock::now() - start);
    if (!ours_ok || !curl_ok || std::filesystem::file_size("web_bench.ours") != body.size() ||
        std::filesystem::file_size("web_bench.curl") != body.size()) {
      state.SkipWithError("a transfer failed");
      break;
    }
    ours_s += Seconds(ours);
    curl_s += Seconds(theirs);
    state.SetIterationTime(Seconds(ours));
  }
  std::filesystem::remove("web_bench.ours");
  std::filesystem::remove("web_bench.curl");
  std::filesystem::remove("web_bench.empty");
  const double mb = static_cast<double>(body.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["ours_MBps"] = mb / ours_s;
  state.counters["curl_MBps"] = mb / curl_s;
  state.counters["ratio"] = curl_s / ours_s;
  state.counters["curl_start_ms"] = curl_start_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio_net"] = (curl_s - curl_start_s) / ours_s;
}

// The reference: the file's bytes read in one go, then one memchr pass over them.
std::size_t ReadAndScan(const char* name) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  struct stat info {};
  ::fstat(fd, &info);
  const auto size = static_cast<std::size_t>(info.st_size);
  auto bytes = std::make_unique_for_overwrite<char[]>(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes.get() + got, size - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const void* nul = std::memchr(bytes.get(), '\0', got);
  benchmark::DoNotOptimize(nul);
  return got;
}

void BM_LoadWholeTextVsReadAndMemchr(benchmark::State& state) {
  const char* name = "web_bench.page";
  {
    const std::string bytes = PageBytes(kBodyBytes);
    std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
  }
  double load_s = 0, read_s = 0;
  std::size_t text_size = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string text = snibo::LoadWholeText(name);
    const auto t1 = Clock::now();
    const std::size_t read = ReadAndScan(name);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(read);
    text_size = text.size();
    load_s += Seconds(t1 - t0);
    read_s += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t1 - t0));
  }
  std::filesystem::remove(name);
  const double mb = static_cast<double>(kBodyBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["load_MBps"] = mb / load_s;
  state.counters["read_memchr_MBps"] = mb / read_s;
  state.counters["ratio"] = read_s / load_s;
  state.counters["text_MB"] = static_cast<double>(text_size) / 1e6;
}

BENCHMARK(BM_DownloadToFileVsCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_LoadWholeTextVsReadAndMemchr)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
