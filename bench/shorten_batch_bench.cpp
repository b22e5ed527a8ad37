// "Shorten All" on the real window against the stand-in shortening service, beside
// the curl program fetching the same request addresses one after another in the same
// run (bench/README.md). Needs the curl program.
//  - BM_CurlStart: `curl --version`, one process start and exit.
//  - BM_CurlSameRequests: one curl process fetching 1 000 shortening requests, built
//    as the window builds them, over the connection it keeps; its time includes one
//    process start, which BM_CurlStart measures.
//  - BM_ShortenAll/K: a click on "Shorten All" with 1 000 keywords loaded and
//    BatchInFlight K, to the "done" box with every row written, each batch right after
//    a curl batch so that both see the same load on the machine. Counters:
//    curl_requests_per_s, x_curl = window time over curl time (target at most 1.47 for
//    K = 1), x_curl_net the same with curl's process start taken off.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "shorten/shorten_request.h"
#include "shorten_batch.h"
#include "web/download.h"
#include "window_bench_main.h"

namespace {

namespace fs = std::filesystem;
using namespace snibo::bench;
using Clock = std::chrono::steady_clock;

ShortenService& TheService() {
  static ShortenService service;
  return service;
}

// curl with these arguments, its stdout read to its end: the exit status, -1 when it
// could not start or did not exit.
int RunCurl(const std::vector<std::string>& args, std::string* out) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = -1;
  try {
    pid = snibo::SpawnProgram("/usr/bin/curl", args, pipe_fds[1], STDERR_FILENO);
  } catch (const std::exception&) {
  }
  ::close(pipe_fds[1]);
  *out = snibo::ReadAll(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What BM_CurlStart measured, to take curl's process start off its batches.
double g_curl_start_s = 0;
double g_curl_starts = 0;

void BM_CurlStart(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    const auto t0 = Clock::now();
    if (RunCurl({"--version"}, &out) != 0) {
      state.SkipWithError("curl --version failed");
      return;
    }
    const double seconds = Seconds(Clock::now() - t0);
    state.SetIterationTime(seconds);
    g_curl_start_s += seconds;
    ++g_curl_starts;
  }
}

struct CurlBatch {
  double seconds = 0;
  double connects = 0;  // connections curl opened
  std::string error;    // empty when every request made its link
};

// One curl process fetching 1 000 fresh shortening requests, one after another
// over the connection it keeps, from process start to exit.
CurlBatch RunCurlBatch() {
  ShortenService& service = TheService();
  const fs::path config = service.Folder() / "curl-urls.txt";
  {
    std::ofstream file(config);
    for (const std::string& keyword : FreshKeywords('c')) {
      // Exactly the address the window's download sends.
      file << "url = \""
           << snibo::EscapeAddress(
                  snibo::ShortenRequestBuilder(kLongUrl, kLogin, service.Key(), service.Base()).Url(keyword))
           << "\"\n";
    }
  }
  // Each reply, then its HTTP status and whether it opened a connection.
  CurlBatch batch;
  std::string out;
  const auto t0 = Clock::now();
  const int status = RunCurl({"-s", "--path-as-is", "-w", "\\n=%{http_code} %{num_connects}\\n", "-K", config}, &out);
  batch.seconds = Seconds(Clock::now() - t0);
  int created = 0, ok = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("{\"status\":{\"code\":200,")) ++created;
    if (line.starts_with("=200 ")) {
      ++ok;
      batch.connects += std::stod(line.substr(5));
    }
  }
  if (status != 0 || created != kBatch || ok != kBatch) {
    const fs::path replies = service.Folder() / "curl-replies.txt";
    std::ofstream(replies) << out;
    batch.error = "curl: exit " + std::to_string(status) + ", " + std::to_string(created) +
                  " links made; replies in " + replies.string();
  }
  return batch;
}

void BM_CurlSameRequests(benchmark::State& state) {
  double connects = 0;
  for (auto _ : state) {
    const CurlBatch batch = RunCurlBatch();
    if (!batch.error.empty()) {
      state.SkipWithError(batch.error.c_str());
      return;
    }
    state.SetIterationTime(batch.seconds);
    connects += batch.connects;
  }
  const double requests = static_cast<double>(state.iterations()) * kBatch;
  state.counters["requests_per_s"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
  state.counters["connects_per_request"] = connects / requests;
}

void BM_ShortenAll(benchmark::State& state) {
  double curl_s = 0;
  const double batch_s = ShortenAllBatches(state, TheService(), static_cast<int>(state.range(0)), TheService().Base(),
                                           kBatch, [&] {
                                             const CurlBatch curl = RunCurlBatch();
                                             if (!curl.error.empty()) state.SkipWithError(curl.error.c_str());
                                             curl_s += curl.seconds;
                                             return curl.error.empty();
                                           });
  const double batches = static_cast<double>(state.iterations());
  if (curl_s <= 0 || batches <= 0) return;
  state.counters["curl_requests_per_s"] = batches * kBatch / curl_s;
  state.counters["x_curl"] = batch_s * batches / curl_s;
  if (g_curl_starts > 0) {
    state.counters["x_curl_net"] = batch_s * batches / (curl_s - batches * g_curl_start_s / g_curl_starts);
  }
}

// BM_CurlStart first: the window's x_curl_net uses its figure.
BENCHMARK(BM_CurlStart)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSameRequests)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortenAll)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return snibo::RunWindowBenchmarks(argc, argv); }
