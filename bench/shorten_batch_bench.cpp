// "Shorten All" on the real window against the real shortening service
// (snibo-short-service, started here on a loopback port with a fresh data folder),
// beside the curl program fetching the same request addresses in the same run.
//  - BM_CurlStart: `curl --version`, one process start and exit.
//  - BM_CurlSameRequests: one curl process fetching 1 000 shortening requests, built
//    as the window builds them, one after another. The time includes one curl
//    process start; BM_CurlStart measures that so it can be subtracted.
//  - BM_ShortenAll/K: a click on "Shorten All" with 1 000 keywords loaded and
//    BatchInFlight K, from the click to the "done" box, with every row written. Each
//    batch runs right after a curl batch like the one above, so that the two are
//    compared under the same load on the machine.
//  - BM_ShortenAllDelayed/K: the same through bench/delay_proxy holding every chunk
//    25 ms each way (a 50 ms round trip), one batch each; on K = 8, x_one_at_a_time is
//    the time of K = 1 over its own.
//  - BM_ShortenAllRateLimited: 300 keywords, 8 in flight, against a second service
//    started with --rate-per-key 40 (past 40 shortenings a second, 429 with
//    Retry-After), through a forwarder in this process that counts its replies.
//    Counters: x_service_pace (the batch's time over the 7.5 s the service's own
//    pace takes for 300; target: at most 1.5 plus 2 s, so 1.77), replies_429 (target:
//    fewer than the 300 items) and requests_per_item. Every row must be Success and
//    the only box "done".
// Every batch uses keywords never sent before (a taken keyword gets a shorter
// reply and no insert). Counters: requests_per_s of each batch;
// connects_per_request (how often a new TCP connection was opened); on
// BM_ShortenAll, curl_requests_per_s of its paired curl batches, x_curl = window
// time over curl time, and x_curl_net the same with curl's process start (from
// BM_CurlStart) taken off curl's time. Targets: x_curl <= 1.47 (one request at a
// time); x_one_at_a_time >= 5. Figures: bench/README.md.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/boxes.h"
#include "app/file_dialogs.h"
#include "app/unit1.h"
#include "form_access.h"
#include "settings.h"
#include "shorten/shorten_request.h"
#include "web/download.h"
#include "window_bench_main.h"

extern char** environ;

namespace {

using Access = snibo::TForm1::TestAccess;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;
constexpr char kLogin[] = "bench";
constexpr char kLongUrl[] = "http://127.0.0.1/quotes/love?page=1";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Starts `argv` with stdout into a new pipe (read end in *out_fd) and stderr into
// `err_file` (or inherited when empty). Throws when it cannot.
pid_t Spawn(const std::vector<std::string>& args, int* out_fd, const std::string& err_file = {}) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  if (!err_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (failed != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  *out_fd = pipe_fds[0];
  return pid;
}

// The first line the child writes on stdout, without its line end.
std::string FirstLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Everything the child writes on stdout, up to its end; closes `fd`.
std::string ReadAll(int fd) {
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return bytes;
}

int WaitFor(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The built snibo-short-service on a free loopback port, with an account made for
// this run; stopped at the end, and its temporary folder removed. The folder holds
// the service's data in "data" and the window's working folder "window", kept
// apart so that the database's own file changes do not reach the window's file
// dialogs, which look at the window's working folder.
class Service {
 public:
  // `options` go to the service that serves, after its port and data folder.
  explicit Service(const std::vector<std::string>& options = {}) {
    std::string pattern = fs::temp_directory_path() / "snibo-shorten-bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    const fs::path data = root_ / "data";
    fs::create_directory(data);
    fs::create_directory(WindowFolder());
    int out = -1;
    const pid_t maker = Spawn({SNIBO_SHORT_SERVICE, "--data", data, "--new-key", kLogin}, &out,
                              (root_ / "new-key.log").string());
    key_ = FirstLine(out);
    ::close(out);
    if (WaitFor(maker) != 0 || key_.size() != 64) throw std::runtime_error("--new-key failed");

    std::vector<std::string> serve = {SNIBO_SHORT_SERVICE, "--port", "0", "--data", data};
    serve.insert(serve.end(), options.begin(), options.end());
    pid_ = Spawn(serve, &out_, (root_ / "service.log").string());
    const std::string line = FirstLine(out_);
    const std::string prefix = "listening on ";
    if (!line.starts_with(prefix)) throw std::runtime_error("service said: " + line);
    base_ = line.substr(prefix.size()) + "/";
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    WaitFor(pid_);
    ::close(out_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& Base() const { return base_; }
  const std::string& Key() const { return key_; }
  const fs::path& Folder() const { return root_; }
  fs::path WindowFolder() const { return root_ / "window"; }

 private:
  fs::path root_;
  std::string key_;
  std::string base_;
  pid_t pid_ = -1;
  int out_ = -1;
};

Service& TheService() {
  static Service service;
  return service;
}

// The second service, which admits 40 shortenings a second for a login.
constexpr int kRatePerSecond = 40;
Service& TheLimitedService() {
  static Service service({"--rate-per-key", std::to_string(kRatePerSecond)});
  return service;
}

// An HTTP forwarder on loopback in front of a service, counting the replies that
// were 429. Each of its threads keeps one connection to the service.
class CountingForwarder {
 public:
  explicit CountingForwarder(const std::string& target_base) {
    const std::string authority = target_base.substr(std::string("http://").size());
    const std::string host_port = authority.substr(0, authority.find('/'));
    host_ = host_port.substr(0, host_port.rfind(':'));
    port_ = std::stoi(host_port.substr(host_port.rfind(':') + 1));
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      thread_local std::unique_ptr<httplib::Client> client;
      if (!client) {
        client = std::make_unique<httplib::Client>(host_, port_);
        client->set_keep_alive(true);
      }
      ++requests_;
      const httplib::Result result = client->Get(request.target);
      if (!result) {
        response.status = 502;
        return;
      }
      if (result->status == 429) ++too_many_;
      response.status = result->status;
      if (result->has_header("Retry-After")) response.set_header("Retry-After", result->get_header_value("Retry-After"));
      response.set_content(result->body, result->get_header_value("Content-Type"));
    });
    const int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("the forwarder cannot listen");
    base_ = "http://127.0.0.1:" + std::to_string(port) + "/";
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CountingForwarder() {
    server_.stop();
    thread_.join();
  }
  CountingForwarder(const CountingForwarder&) = delete;
  CountingForwarder& operator=(const CountingForwarder&) = delete;

  const std::string& Base() const { return base_; }
  // Counted since the last call.
  std::pair<int, int> TakeRequestsAnd429s() { return {requests_.exchange(0), too_many_.exchange(0)}; }

 private:
  std::string host_;
  int port_ = 0;
  std::string base_;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::atomic<int> too_many_{0};
};

// bench/delay_proxy in front of the service, holding every chunk 25 ms each way.
class DelayProxy {
 public:
  DelayProxy() {
    const std::string target = TheService().Base().substr(std::string("http://").size());
    pid_ = Spawn({SNIBO_DELAY_PROXY, "--target", target.substr(0, target.size() - 1), "--delay-ms", "25"}, &out_);
    const std::string line = FirstLine(out_);
    const std::string prefix = "listening on ";
    if (!line.starts_with(prefix)) throw std::runtime_error("delay_proxy said: " + line);
    base_ = "http://" + line.substr(prefix.size()) + "/";
  }
  ~DelayProxy() {
    ::kill(pid_, SIGTERM);
    WaitFor(pid_);
    ::close(out_);
  }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  const std::string& Base() const { return base_; }

 private:
  std::string base_;
  pid_t pid_ = -1;
  int out_ = -1;
};

// `count` keywords that no batch of this run has sent: a letter for the side, the
// batch number, the item number.
std::vector<std::string> FreshKeywords(char side, int count = kBatch) {
  static int batch = 0;
  ++batch;
  std::vector<std::string> keywords;
  for (int i = 0; i < count; ++i) {
    keywords.push_back(side + std::to_string(batch) + "k" + std::to_string(i));
  }
  return keywords;
}

// TCP connections this network namespace has opened so far (ActiveOpens in
// /proc/net/snmp). It counts every process on the machine, so other work running
// at the same time shows up in it; curl's own count is the exact one.
double ActiveOpens() {
  std::ifstream snmp("/proc/net/snmp");
  std::string header, values;
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (!header.starts_with("Tcp:")) continue;
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number) {
      if (name == "ActiveOpens") return std::stod(number);
    }
  }
  return 0;
}

// What BM_CurlStart measured, to take curl's process start off its batches.
double g_curl_start_s = 0;
double g_curl_starts = 0;

void BM_CurlStart(benchmark::State& state) {
  for (auto _ : state) {
    int out = -1;
    const auto t0 = Clock::now();
    const pid_t pid = Spawn({"curl", "--version"}, &out);
    ReadAll(out);
    const int status = WaitFor(pid);
    const auto t1 = Clock::now();
    if (status != 0) {
      state.SkipWithError("curl --version failed");
      return;
    }
    state.SetIterationTime(Seconds(t1 - t0));
    g_curl_start_s += Seconds(t1 - t0);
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
  Service& service = TheService();
  const fs::path config = service.Folder() / "curl-urls.txt";
  {
    std::ofstream file(config);
    for (const std::string& keyword : FreshKeywords('c')) {
      // Exactly the address the window's download sends.
      const std::string url = snibo::EscapeAddress(
          snibo::ShortenRequestBuilder(kLongUrl, kLogin, service.Key(), service.Base()).Url(keyword));
      file << "url = \"" << url << "\"\n";
    }
  }
  // Replies and, after each, its HTTP status and whether it opened a connection,
  // all on stdout; the window's side likewise writes every reply to a file.
  const std::vector<std::string> args = {
      "curl", "-s", "--path-as-is", "-w", "\\n=%{http_code} %{num_connects}\\n", "-K", config.string()};
  CurlBatch batch;
  int out = -1;
  const auto t0 = Clock::now();
  const pid_t pid = Spawn(args, &out);
  const std::string bytes = ReadAll(out);
  const int status = WaitFor(pid);
  batch.seconds = Seconds(Clock::now() - t0);

  int created = 0, ok = 0;
  std::istringstream lines(bytes);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("{\"status\":{\"code\":200,")) ++created;
    if (line.starts_with("=200 ")) {
      ++ok;
      batch.connects += std::stod(line.substr(5));
    }
  }
  if (status != 0 || created != kBatch || ok != kBatch) {
    const fs::path replies = service.Folder() / "curl-replies.txt";
    std::ofstream(replies) << bytes;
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

// Batches of "Shorten All" of `count` keywords in a window with BatchInFlight
// `in_flight` whose requests go to `base` (the service or something in front of it),
// each right after a curl batch when `with_curl`; sets the counters and returns the
// mean seconds of a batch.
double ShortenAllBatches(benchmark::State& state, int in_flight, const std::string& base, bool with_curl,
                         Service& service = TheService(), int count = kBatch) {
  const fs::path keyword_file = service.WindowFolder() / "keywords.txt";
  std::vector<std::string> boxes;
  snibo::SetBoxHandler([&](const snibo::ShownBox& box) {
    boxes.push_back(box.is_error ? "error: " + box.text : box.text);
  });
  snibo::SetFileDialogHandler([&](QFileDialog&) -> std::optional<snibo::FileDialogAnswer> {
    return snibo::FileDialogAnswer{QString::fromStdString(keyword_file.string()), {}};
  });
  // The window is made in the folder it works in, as the program is started in the
  // folder where its reply scratch file goes (the window's file dialogs look at that
  // folder from the start).
  const fs::path start_folder = fs::current_path();
  fs::current_path(service.WindowFolder());
  snibo::Settings settings = snibo::BuildSettings();
  settings.BatchInFlight = in_flight;
  auto form_owner = std::make_unique<snibo::TForm1>(settings);
  snibo::TForm1& form = *form_owner;
  Access::ShortLinkBase(form) = base;
  snibo::FindControl<QLineEdit>(form, "Edit2")->setText(kLogin);
  snibo::FindControl<QLineEdit>(form, "Edit3")->setText(QString::fromStdString(service.Key()));
  snibo::FindControl<QLineEdit>(form, "Edit5")->setText(kLongUrl);
  auto* load_keywords = snibo::FindControl<QPushButton>(form, "Button4");
  auto* shorten_all = snibo::FindControl<QPushButton>(form, "Button6");
  const snibo::ResultsGrid& grid = Access::Grid(form);
  form.show();

  double batch_s = 0, curl_s = 0, connects = 0;
  for (auto _ : state) {
    const std::vector<std::string> keywords = FreshKeywords('w', count);
    {
      std::ofstream file(keyword_file, std::ios::binary);
      for (const std::string& keyword : keywords) file << keyword << "\r\n";
    }
    load_keywords->click();     // "Load from File "
    Access::LinkRow(form) = 1;  // each batch fills the same rows, as a first batch does
    boxes.clear();

    // The curl batch right before, so that both see the same load on the machine.
    if (with_curl) {
      const CurlBatch curl = RunCurlBatch();
      if (!curl.error.empty()) {
        state.SkipWithError(curl.error.c_str());
        break;
      }
      curl_s += curl.seconds;
    }

    const double opens = ActiveOpens();
    const auto t0 = Clock::now();
    shorten_all->click();  // "Shorten All"
    const auto t1 = Clock::now();
    connects += ActiveOpens() - opens;
    state.SetIterationTime(Seconds(t1 - t0));
    batch_s += Seconds(t1 - t0);

    std::string wrong;
    if (boxes != std::vector<std::string>{"done"}) wrong = "boxes: " + (boxes.empty() ? "none" : boxes.front());
    for (int i = 0; i < count && wrong.empty(); ++i) {
      if (grid.GetCell(3, i + 1) != "Success" || grid.GetCell(2, i + 1) != base + keywords[i]) {
        wrong = "row " + std::to_string(i + 1) + ": " + grid.GetCell(3, i + 1);
      }
    }
    const int link_row = Access::LinkRow(form);
    if (wrong.empty() && link_row != count + 1) wrong = "LinkRow " + std::to_string(link_row);
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      break;
    }
  }
  form_owner.reset();
  fs::current_path(start_folder);
  snibo::SetBoxHandler(nullptr);
  snibo::SetFileDialogHandler(nullptr);

  const double batches = static_cast<double>(state.iterations());
  state.counters["requests_per_s"] = benchmark::Counter(batches * count, benchmark::Counter::kIsRate);
  state.counters["connects_per_request"] = connects / (batches * count);
  if (curl_s > 0) {
    state.counters["curl_requests_per_s"] = batches * kBatch / curl_s;
    state.counters["x_curl"] = batch_s / curl_s;
    if (g_curl_starts > 0) {
      state.counters["x_curl_net"] = batch_s / (curl_s - batches * g_curl_start_s / g_curl_starts);
    }
  }
  return batches > 0 ? batch_s / batches : 0;
}

void BM_ShortenAll(benchmark::State& state) {
  ShortenAllBatches(state, static_cast<int>(state.range(0)), TheService().Base(), true);
}

// The mean batch time through the proxy one request at a time, for K = 8's ratio.
double g_delayed_one_at_a_time_s = 0;

void BM_ShortenAllDelayed(benchmark::State& state) {
  static DelayProxy proxy;
  const int in_flight = static_cast<int>(state.range(0));
  const double seconds = ShortenAllBatches(state, in_flight, proxy.Base(), false);
  if (in_flight == 1) g_delayed_one_at_a_time_s = seconds;
  if (in_flight > 1 && seconds > 0 && g_delayed_one_at_a_time_s > 0) {
    state.counters["x_one_at_a_time"] = g_delayed_one_at_a_time_s / seconds;
  }
}

void BM_ShortenAllRateLimited(benchmark::State& state) {
  constexpr int kItems = 300;
  static CountingForwarder forwarder(TheLimitedService().Base());
  // A second of quiet first, so that each batch starts with the login's whole burst.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  forwarder.TakeRequestsAnd429s();
  const double seconds = ShortenAllBatches(state, 8, forwarder.Base(), false, TheLimitedService(), kItems);
  const auto [requests, too_many] = forwarder.TakeRequestsAnd429s();
  const double batches = static_cast<double>(state.iterations());
  state.counters["x_service_pace"] = seconds / (static_cast<double>(kItems) / kRatePerSecond);
  state.counters["replies_429"] = too_many / batches;
  state.counters["requests_per_item"] = requests / (batches * kItems);
}

// BM_CurlStart first: the window's x_curl_net uses its figure.
BENCHMARK(BM_CurlStart)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSameRequests)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortenAll)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
// K = 1 first: K = 8's x_one_at_a_time uses its figure. One batch each: K = 1 takes
// about a minute.
BENCHMARK(BM_ShortenAllDelayed)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortenAllRateLimited)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return snibo::RunWindowBenchmarks(argc, argv); }
