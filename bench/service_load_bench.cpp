// Both stand-in services under hostile and heavy load, each started here as a child
// process (`--port 0 --data <scratch folder>`) and driven over loopback by a small
// raw-socket HTTP/1.1 client of this file (kept-alive connections, Content-Length
// bodies), so that the client costs little beside the server.
//
// Every scenario runs against the build's own binaries ("now") and, when the
// environment names them, against other binaries of the same services ("before"),
// in the same run:
//   SNIBO_BEFORE_SHORT_SERVICE  path of another snibo-short-service
//   SNIBO_BEFORE_QUOTE_SITE     path of another snibo-quote-site
//   SNIBO_BENCH_SECONDS         length of each measured phase, default 10 (2 for a
//                               quick look)
//   SNIBO_BENCH_RSS_CAP_MB      BM_Memory stops sending once the service holds this
//                               much above idle, default 2048, so that a server that
//                               keeps whatever it is sent cannot take the machine
// Benchmarks are named BM_<scenario>/<service>/<build>, e.g. BM_Exposure/short/now.
// Each runs once; its figures are user counters (times in ms, rates per second,
// memory in MB). A request that gets no complete reply within kRequestTimeout
// counts as timed out; latency percentiles count it at the time it was given up.
//
//  - BM_Exposure/short: 1 000 connections from 127.0.0.2-127.0.0.101 (10 each)
//    trickle a request head, one byte every 1.5 s, for the whole measurement
//    (one the server closes is opened again 1.5 s later), and 32 clients from
//    127.0.0.200 send shortening requests with a wrong key as fast as they can.
//    Meanwhile, from 127.0.0.1, one client makes shortenings with the good key
//    (fresh keywords) and one follows short links, each timing every request:
//    shorten_p50/p99/max_ms, redirect_p50/p99/max_ms (target p99 <= 50 ms), and
//    the same two with no load first (idle_...) as the reference. Then 4 clients
//    follow short links as fast as they can, under the load and with no load
//    (before the load and again after it, redirect_rate_idle being the mean):
//    redirect_rate_idle, redirect_rate_load and their ratio redirect_rate_kept
//    (target >= 0.8); also under the trickle alone (redirect_rate_trickle, before
//    the wrong keys start). Also what the attackers got (wrongkey_401,
//    wrongkey_429, ...), how many trickling connections the server closed, the
//    service's peak descriptor and thread counts, and the shares of a processor
//    that the service and this program (its clients, the attackers' included)
//    used under the full load (load_service_cpu_share, load_bench_cpu_share).
//  - BM_Exposure/quote: the same trickle, and one client searching ordinary words:
//    search_p50/p99/max_ms under the trickle (target p99 <= 50 ms) beside idle_...
//  - BM_Memory/short: resident memory of the service idle, then while 4
//    connections each send `POST /` with `Content-Length: 419430400` and stream
//    the body, and one sends a GET with 50 MB of header lines. peak_above_idle_mb
//    (target <= 64) from VmRSS polled every 5 ms and VmHWM; the label gives the
//    status each connection got (0: closed without a reply, -1: no reply in time).
//  - BM_Throughput/short: 8 clients on kept-alive connections make shortenings
//    (fresh keywords, good key) for a fixed time: shorten_per_s, beside the
//    reference sqlite_commits_per_s: one thread committing one-row INSERTs
//    (autocommit) into a table like the service's, with the service's journal
//    settings (WAL, synchronous at SQLite's default), in a scratch folder beside
//    the service's, taking turns with the service in five slices; x_sqlite =
//    shorten_per_s / sqlite_commits_per_s (target >= 0.5). Then 8 clients follow
//    short links: redirect_per_s. With a "before" build in the run, "now" also
//    reports shorten_x_before (target >= 3) and redirect_x_before (target >= 1);
//    these compare benchmarks run one after the other, so other work on the
//    machine weighs on them, unlike x_sqlite.
//  - BM_CrashRound/short: 5 rounds on one data folder of: start the service, 8
//    clients make shortenings, the service is killed with SIGKILL after a moment;
//    then links.db must pass `PRAGMA integrity_check` and hold every keyword whose
//    reply said success. Counters rounds, successes, lost, integrity_failures; an
//    error is reported when a link is lost or the database is damaged.
//
// Traffic goes to 127.0.0.1 only, from source addresses in 127.0.0.0/8. The bench
// raises its own descriptor limit (RLIMIT_NOFILE) to the hard limit first; the
// services inherit it.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "text/percent_encoding.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr char kLogin[] = "bench";
constexpr char kLongUrl[] = "http://127.0.0.1/quotes/love?page=1";
// An upper bound on the requests of any one loop, beside its time limit.
constexpr long kMaxRequestsPerLoop = 50'000'000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double EnvNumber(const char* name, double fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  const double number = std::strtod(value, &end);
  return end != value && number > 0 ? number : fallback;
}

// The length of each measured phase.
Clock::duration Phase() {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(EnvNumber("SNIBO_BENCH_SECONDS", 10)));
}

// ---------------------------------------------------------------------------
// Child processes

// Starts `args` with stdout into a new pipe (read end in *out_fd) and stderr into
// `err_file`. Throws when it cannot.
pid_t Spawn(const std::vector<std::string>& args, int* out_fd, const std::string& err_file) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (failed != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(failed));
  }
  *out_fd = pipe_fds[0];
  return pid;
}

// One line from `fd`, without its line end; what came when `limit` runs out or the
// writer closes.
std::string ReadLine(int fd, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  std::string line;
  while (line.size() < 4096) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char c;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

std::string TailOf(const fs::path& file, std::size_t bytes = 600) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// A folder under the temporary folder, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "snibo-load-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// `program --data data --new-key LOGIN`: the key it prints. Throws when it fails.
std::string NewKey(const std::string& program, const fs::path& data, const fs::path& log) {
  int out = -1;
  const pid_t pid = Spawn({program, "--data", data.string(), "--new-key", kLogin}, &out, log.string());
  const std::string key = ReadLine(out, std::chrono::seconds(60));
  ::close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || key.size() != 64) {
    throw std::runtime_error("--new-key failed: " + TailOf(log));
  }
  return key;
}

// A service started with `--port 0 --data FOLDER`, ready once it prints
// "listening on http://127.0.0.1:PORT"; its stderr goes to `log`. Stopped with
// SIGTERM at the end (SIGKILL after 10 s).
class Service {
 public:
  Service(const std::string& program, const fs::path& data, const fs::path& log) : log_(log) {
    fs::create_directories(data);
    pid_ = Spawn({program, "--port", "0", "--data", data.string()}, &out_, log.string());
    // The quote site tells of its index first.
    constexpr std::string_view kReady = "listening on http://127.0.0.1:";
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::string line;
    for (int i = 0; i < 100 && !line.starts_with(kReady) && Clock::now() < deadline; ++i) {
      line = ReadLine(out_, deadline - Clock::now());
    }
    if (!line.starts_with(kReady)) {
      Kill();
      ::close(out_);
      throw std::runtime_error(program + " did not start: \"" + line + "\" " + TailOf(log));
    }
    port_ = std::stoi(line.substr(kReady.size()));
  }
  ~Service() {
    Stop();
    ::close(out_);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const fs::path& log() const { return log_; }

  bool Running() {
    if (ended_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      status_ = status;
    }
    return !ended_;
  }
  // kill -9, waited for.
  void Kill() {
    if (!Running()) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    ended_ = true;
  }
  // Asks it to stop and gives whether it ended with exit status 0 (false also when
  // it had already ended another way).
  bool Stop() {
    if (Running()) {
      ::kill(pid_, SIGTERM);
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (Running() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
      if (Running()) Kill();
    }
    return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  bool ended_ = false;
  int status_ = -1;
};

// Figures of /proc/PID/status in kB (VmRSS, VmHWM) or plain (Threads); -1 when
// the process is gone.
std::map<std::string, double> ProcStatus(pid_t pid) {
  std::map<std::string, double> figures;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    if (name == "VmRSS" || name == "VmHWM" || name == "Threads") figures[name] = std::atof(line.c_str() + colon + 1);
  }
  return figures;
}

double ProcFigure(pid_t pid, const std::string& name) {
  const auto figures = ProcStatus(pid);
  const auto it = figures.find(name);
  return it == figures.end() ? -1 : it->second;
}

// User plus system CPU seconds the process has used so far.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  double ticks = 0;
  // Fields 3 onwards; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int OpenDescriptors(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// Lines of the service's log that tell of running out of descriptors.
int DescriptorComplaints(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Too many open files") != std::string::npos || line.find("EMFILE") != std::string::npos) ++count;
  }
  return count;
}

// Watches a service's descriptors and threads every 100 ms while it lives.
class ServiceWatch {
 public:
  explicit ServiceWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            const int fds = OpenDescriptors(pid);
            const double threads = ProcFigure(pid, "Threads");
            {
              std::lock_guard lock(mutex_);
              max_fds_ = std::max(max_fds_, fds);
              max_threads_ = std::max(max_threads_, threads);
            }
            std::this_thread::sleep_for(milliseconds(100));
          }
        }) {}
  ~ServiceWatch() { Finish(); }
  void Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int max_fds() {
    std::lock_guard lock(mutex_);
    return max_fds_;
  }
  double max_threads() {
    std::lock_guard lock(mutex_);
    return max_threads_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  int max_fds_ = 0;
  double max_threads_ = 0;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Loopback HTTP/1.1 client

in_addr_t Loopback(int last_byte) { return htonl((127u << 24) | static_cast<unsigned>(last_byte)); }

// A non-blocking TCP socket to 127.0.0.1:port from `source` (any port), connect
// started. Gives -1 (errno set) when it could not even start.
int StartConnect(int port, in_addr_t source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // Lets many connections from one source address share its ports.
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = source;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = Loopback(1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// Waits for `events` on fd until the deadline: 1 ready, 0 timed out, -1 error.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int left = MsLeft(deadline);
    if (left <= 0 || Clock::now() >= deadline) return 0;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready > 0) return 1;
  }
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

enum class Outcome { kAnswered, kTimedOut, kClosed, kConnectFailed };

struct Answer {
  Outcome outcome = Outcome::kConnectFailed;
  int status = 0;
  std::string body;
  bool Is(int wanted) const { return outcome == Outcome::kAnswered && status == wanted; }
};

// One kept-alive HTTP/1.1 connection to the service on 127.0.0.1, opened on first
// use and again after the server closes it, from a chosen source address.
class Connection {
 public:
  explicit Connection(int port, in_addr_t source = Loopback(1)) : port_(port), source_(source) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the request and reads its reply within `timeout`. A kept-alive
  // connection the server has closed meanwhile is opened again once.
  Answer Exchange(std::string_view request, Clock::duration timeout = kRequestTimeout) {
    const auto deadline = Clock::now() + timeout;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool reused = fd_ >= 0;
      if (!reused) {
        const int connected = Connect(deadline);
        if (connected <= 0) return {connected == 0 ? Outcome::kTimedOut : Outcome::kConnectFailed, 0, {}};
      }
      in_.clear();
      const int sent = SendAll(request, deadline);
      if (sent == 0) return Fail(Outcome::kTimedOut);
      if (sent < 0) {
        Close();
        if (reused) continue;
        return {Outcome::kClosed, 0, {}};
      }
      std::size_t head_end;
      while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
        const int got = in_.size() > (1u << 20) ? -1 : ReadSome(deadline);
        if (got == 0) return Fail(Outcome::kTimedOut);
        if (got < 0) {
          const bool nothing = in_.empty();
          Close();
          if (reused && nothing) break;
          return {Outcome::kClosed, 0, {}};
        }
      }
      if (head_end == std::string::npos) continue;
      Answer answer;
      answer.outcome = Outcome::kAnswered;
      if (in_.size() < 12 || !in_.starts_with("HTTP/1.")) return Fail(Outcome::kClosed);
      answer.status = std::atoi(in_.c_str() + 9);
      const std::string head = Lower(std::string_view(in_).substr(0, head_end + 2));
      bool close_after = head.find("\r\nconnection: close\r\n") != std::string::npos;
      const std::size_t length_at = head.find("\r\ncontent-length:");
      const std::size_t body_at = head_end + 4;
      if (length_at != std::string::npos) {
        const std::size_t length = std::strtoull(head.c_str() + length_at + 17, nullptr, 10);
        while (in_.size() < body_at + length) {
          const int got = ReadSome(deadline);
          if (got == 0) return Fail(Outcome::kTimedOut);
          if (got < 0) return Fail(Outcome::kClosed);
        }
        answer.body = in_.substr(body_at, length);
      } else {
        // No length: the body runs to the close.
        for (int got; (got = ReadSome(deadline)) > 0 && in_.size() < (64u << 20);) {
        }
        answer.body = in_.substr(body_at);
        close_after = true;
      }
      if (close_after) Close();
      return answer;
    }
    return {Outcome::kClosed, 0, {}};
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  long connects() const { return connects_; }

 private:
  Answer Fail(Outcome outcome) {
    Close();
    return {outcome, 0, {}};
  }
  // 1 connected, 0 timed out, -1 failed.
  int Connect(Clock::time_point deadline) {
    fd_ = StartConnect(port_, source_);
    if (fd_ < 0) return -1;
    ++connects_;
    const int ready = WaitFor(fd_, POLLOUT, deadline);
    int error = 0;
    socklen_t size = sizeof error;
    if (ready > 0 && getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) return 1;
    Close();
    return ready == 0 ? 0 : -1;
  }
  // 1 all sent, 0 timed out, -1 closed.
  int SendAll(std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int ready = WaitFor(fd_, POLLOUT, deadline);
        if (ready <= 0) return ready;
        continue;
      }
      return -1;
    }
    return 1;
  }
  // Appends what has come: 1 some, 0 timed out, -1 closed.
  int ReadSome(Clock::time_point deadline) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        in_.append(buffer, static_cast<std::size_t>(n));
        return 1;
      }
      if (n == 0) return -1;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      const int ready = WaitFor(fd_, POLLIN, deadline);
      if (ready <= 0) return ready;
    }
  }

  int port_;
  in_addr_t source_;
  int fd_ = -1;
  long connects_ = 0;
  std::string in_;
};

std::string Escape(std::string_view text) { return snibo::PercentEncodeComponent(text); }

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

std::string ShortenRequest(const std::string& keyword, const std::string& key) {
  return Get("/?c=rest_api&m=shorten&version=2.0.3&format=json&shortUrl=" + Escape(keyword) +
             "&longUrl=" + Escape(kLongUrl) + "&login=" + kLogin + "&apiKey=" + key);
}

bool LinkMade(const Answer& answer) {
  return answer.Is(200) && answer.body.starts_with("{\"status\":{\"code\":200");
}

// Keywords no request of this run has sent.
std::string FreshKeyword(const std::string& prefix) {
  static std::atomic<long> next{0};
  return prefix + "-" + std::to_string(next++);
}

// ---------------------------------------------------------------------------
// Load shapes

// Request times of one client in ms; a request given up counts at the time it
// was given up.
struct Latencies {
  std::vector<double> ms;
  long ok = 0;
  long failed = 0;     // answered, but not as wanted, or closed without an answer
  long timed_out = 0;  // no complete answer within kRequestTimeout

  double Percentile(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
  }
  double Max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }

  void Report(benchmark::State& state, const std::string& name) const {
    state.counters[name + "_p50_ms"] = Percentile(0.50);
    state.counters[name + "_p99_ms"] = Percentile(0.99);
    state.counters[name + "_max_ms"] = Max();
    state.counters[name + "_n"] = static_cast<double>(ms.size());
    state.counters[name + "_timeouts"] = static_cast<double>(timed_out);
    state.counters[name + "_failed"] = static_cast<double>(failed);
  }
};

using RequestMaker = std::function<std::string(long)>;
using AnswerCheck = std::function<bool(const Answer&)>;

// One client on one kept-alive connection, a request right after the other's
// reply, for `duration`.
Latencies TimeRequests(int port, Clock::duration duration, const RequestMaker& make, const AnswerCheck& check) {
  Latencies result;
  Connection connection(port);
  const auto end = Clock::now() + duration;
  for (long i = 0; i < kMaxRequestsPerLoop && Clock::now() < end; ++i) {
    const std::string request = make(i);
    const auto t0 = Clock::now();
    const Answer answer = connection.Exchange(request);
    result.ms.push_back(Ms(Clock::now() - t0));
    if (answer.outcome == Outcome::kTimedOut) {
      ++result.timed_out;
    } else if (check(answer)) {
      ++result.ok;
    } else {
      ++result.failed;
      if (answer.outcome != Outcome::kAnswered) std::this_thread::sleep_for(milliseconds(10));
    }
  }
  return result;
}

struct Rate {
  double per_s = 0;
  long ok = 0;
  long failed = 0;
  long timed_out = 0;
};

// `clients` clients, each on its own kept-alive connection, as fast as they can
// for `duration`: wanted answers that came within it, per second. `make` gets the
// client's number and its request's number.
Rate MeasureRate(int port, int clients, Clock::duration duration, const std::function<std::string(int, long)>& make,
                 const AnswerCheck& check) {
  std::atomic<long> ok{0}, failed{0}, timed_out{0};
  const auto start = Clock::now();
  const auto end = start + duration;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Connection connection(port);
      for (long i = 0; i < kMaxRequestsPerLoop && Clock::now() < end; ++i) {
        const Answer answer = connection.Exchange(make(c, i));
        if (answer.outcome == Outcome::kTimedOut) {
          ++timed_out;
        } else if (check(answer)) {
          // Only answers within the time count.
          if (Clock::now() <= end) ++ok;
        } else {
          ++failed;
          if (answer.outcome != Outcome::kAnswered) std::this_thread::sleep_for(milliseconds(10));
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return {static_cast<double>(ok) / Seconds(duration), ok, failed, timed_out};
}

// Connections that each send a request head one byte every `interval`, from
// source addresses 127.0.0.2 onwards (connection i from 127.0.0.(2 + i % sources)).
// A connection the server closes, or that fails to connect, is opened again one
// interval later. Runs on a thread of its own from Start to Stop (at most an hour).
class Trickle {
 public:
  struct Stats {
    int open_at_end = 0;
    int open_min = 0;  // fewest open at once since MarkSteady
    long connects = 0;
    long connect_failures = 0;
    long closed_by_server = 0;
    long answered = 0;  // connections on which the server sent something
    long bytes_sent = 0;
    std::string first_error;
  };

  Trickle(int port, int connections, int sources, Clock::duration interval)
      : port_(port), count_(connections), sources_(sources), interval_(interval) {
    head_ = "GET /search/trickle HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: ";
    head_.append(4000, 'a');
  }
  ~Trickle() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  // Waits until every connection is open, or `limit` passes; gives how many are.
  int WaitOpen(Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (open_ < count_ && Clock::now() < end) std::this_thread::sleep_for(milliseconds(20));
    return open_;
  }
  void MarkSteady() {
    open_min_ = open_.load();
    steady_ = true;
  }
  Stats Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    stats_.open_min = steady_ ? open_min_.load() : 0;
    return stats_;
  }

 private:
  struct Conn {
    int fd = -1;
    bool connecting = false;
    bool answered = false;
    Clock::time_point due;
    std::size_t sent = 0;
  };

  void Note(const char* what) {
    if (stats_.first_error.empty()) stats_.first_error = std::string(what) + ": " + std::strerror(errno);
  }
  void Drop(Conn& c, Clock::time_point now) {
    ::close(c.fd);
    c.fd = -1;
    c.connecting = false;
    c.due = now + interval_;
    --open_;
  }

  void Run() {
    std::vector<Conn> conns(static_cast<std::size_t>(count_));
    const auto hard_end = Clock::now() + std::chrono::hours(1);
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    char scratch[4096];
    while (!stop_ && Clock::now() < hard_end) {
      auto now = Clock::now();
      fds.clear();
      which.clear();
      for (std::size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        if (c.fd < 0 && c.due <= now) {
          c.fd = StartConnect(port_, Loopback(2 + static_cast<int>(i) % sources_));
          if (c.fd < 0) {
            ++stats_.connect_failures;
            Note("connect");
            c.due = now + interval_;
            continue;
          }
          c.connecting = true;
          c.sent = 0;
          c.answered = false;
          ++open_;
        }
        if (c.fd < 0) continue;
        fds.push_back({c.fd, static_cast<short>(c.connecting ? POLLOUT : POLLIN | POLLRDHUP), 0});
        which.push_back(i);
      }
      ::poll(fds.data(), fds.size(), 20);
      now = Clock::now();
      for (std::size_t k = 0; k < fds.size(); ++k) {
        Conn& c = conns[which[k]];
        if (c.connecting) {
          if (fds[k].revents == 0) continue;
          int error = 0;
          socklen_t size = sizeof error;
          if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            errno = error;
            ++stats_.connect_failures;
            Note("connect");
            Drop(c, now);
            continue;
          }
          c.connecting = false;
          ++stats_.connects;
          // The first bytes spread over one interval.
          c.due = now + interval_ * static_cast<long>(which[k]) / count_;
          continue;
        }
        if (fds[k].revents != 0) {
          const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
          if (n > 0 && !c.answered) {
            c.answered = true;
            ++stats_.answered;
          }
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ++stats_.closed_by_server;
            Drop(c, now);
            continue;
          }
        }
        if (c.due <= now) {
          const ssize_t n = ::send(c.fd, &head_[c.sent % head_.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n == 1) {
            ++c.sent;
            ++stats_.bytes_sent;
          } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            ++stats_.closed_by_server;
            Drop(c, now);
            continue;
          }
          c.due += interval_;
          if (c.due < now) c.due = now + interval_;
        }
      }
      if (steady_) open_min_ = std::min(open_min_.load(), open_.load());
    }
    for (Conn& c : conns) {
      if (c.fd >= 0) ::close(c.fd);
    }
    stats_.open_at_end = open_;
  }

  int port_;
  int count_;
  int sources_;
  Clock::duration interval_;
  std::string head_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> steady_{false};
  std::atomic<int> open_{0};
  std::atomic<int> open_min_{0};
  Stats stats_;
};

// Clients from one source address sending shortening requests with a wrong key as
// fast as they can, each on a kept-alive connection (opened again when the server
// closes it, after 10 ms when that came without an answer).
class WrongKeys {
 public:
  WrongKeys(int port, int clients, in_addr_t source) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, port, source] {
        Connection connection(port, source);
        const std::string wrong_key(64, '0');
        const auto hard_end = Clock::now() + std::chrono::hours(1);
        for (long i = 0; i < kMaxRequestsPerLoop && !stop_ && Clock::now() < hard_end; ++i) {
          const Answer answer = connection.Exchange(ShortenRequest("wrong" + std::to_string(i), wrong_key));
          if (answer.outcome == Outcome::kAnswered) {
            std::lock_guard lock(mutex_);
            ++statuses_[answer.status];
          } else {
            if (answer.outcome == Outcome::kTimedOut) ++timed_out_;
            if (answer.outcome == Outcome::kClosed) ++closed_;
            if (answer.outcome == Outcome::kConnectFailed) ++connect_failed_;
            std::this_thread::sleep_for(milliseconds(10));
          }
        }
      });
    }
  }
  ~WrongKeys() { Stop(); }
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  void Report(benchmark::State& state, double seconds) {
    std::lock_guard lock(mutex_);
    long answered = 0;
    for (const auto& entry : statuses_) answered += entry.second;
    state.counters["wrongkey_answers_per_s"] = static_cast<double>(answered) / seconds;
    long other = 0;
    for (const auto& [status, count] : statuses_) {
      if (status != 401 && status != 429) other += count;
    }
    state.counters["wrongkey_401"] = static_cast<double>(statuses_[401]);
    state.counters["wrongkey_429"] = static_cast<double>(statuses_[429]);
    state.counters["wrongkey_other_status"] = static_cast<double>(other);
    state.counters["wrongkey_timeouts"] = static_cast<double>(timed_out_);
    state.counters["wrongkey_closed"] = static_cast<double>(closed_);
    state.counters["wrongkey_connect_failed"] = static_cast<double>(connect_failed_);
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<int, long> statuses_;
  std::atomic<long> timed_out_{0}, closed_{0}, connect_failed_{0};
  std::vector<std::thread> threads_;
};

void ReportTrickle(benchmark::State& state, const Trickle::Stats& stats) {
  state.counters["trickle_open_min"] = stats.open_min;
  state.counters["trickle_open_end"] = stats.open_at_end;
  state.counters["trickle_connects"] = static_cast<double>(stats.connects);
  state.counters["trickle_connect_failures"] = static_cast<double>(stats.connect_failures);
  state.counters["trickle_closed_by_server"] = static_cast<double>(stats.closed_by_server);
  state.counters["trickle_answered"] = static_cast<double>(stats.answered);
}

void ReportService(benchmark::State& state, Service& service, ServiceWatch& watch) {
  watch.Finish();
  state.counters["service_fds_max"] = watch.max_fds();
  state.counters["service_threads_max"] = watch.max_threads();
  const bool alive = service.Running();
  state.counters["service_alive"] = alive ? 1 : 0;
  state.counters["service_clean_exit"] = service.Stop() ? 1 : 0;
  state.counters["service_fd_complaints"] = DescriptorComplaints(service.log());
  if (!alive) state.SkipWithError(("the service died; its log ends: " + TailOf(service.log())).c_str());
}

constexpr int kTrickleConnections = 1000;
constexpr int kTrickleSources = 100;  // 127.0.0.2 - 127.0.0.101
constexpr auto kTrickleInterval = milliseconds(1500);

// ---------------------------------------------------------------------------
// Scenarios

// Figures of earlier benchmarks of the run, for the comparisons of "now" with
// "before": "<scenario>/<figure>/<build>".
std::map<std::string, double>& Figures() {
  static std::map<std::string, double> figures;
  return figures;
}

void CompareWithBefore(benchmark::State& state, const std::string& scenario, const std::string& figure,
                       const std::string& build, double value) {
  Figures()[scenario + "/" + figure + "/" + build] = value;
  if (build != "now") return;
  const auto before = Figures().find(scenario + "/" + figure + "/before");
  if (before != Figures().end() && before->second > 0) state.counters[figure + "_x_before"] = value / before->second;
}

constexpr int kSeedLinks = 200;

void ExposureShort(benchmark::State& state, const std::string& program) {
  const ScratchDir scratch;
  const fs::path data = scratch.path() / "data";
  fs::create_directories(data);
  const std::string key = NewKey(program, data, scratch.path() / "new-key.log");
  Service service(program, data, scratch.path() / "service.log");
  ServiceWatch watch(service.pid());
  const int port = service.port();

  std::vector<std::string> links;
  {
    Connection seeder(port);
    for (int i = 0; i < kSeedLinks; ++i) {
      const std::string keyword = FreshKeyword("seed");
      if (!LinkMade(seeder.Exchange(ShortenRequest(keyword, key)))) {
        state.SkipWithError("cannot make the links to follow");
        return;
      }
      links.push_back(keyword);
    }
  }
  const RequestMaker shorten = [&](long) { return ShortenRequest(FreshKeyword("x"), key); };
  const RequestMaker redirect = [&](long i) { return Get("/" + links[static_cast<std::size_t>(i) % links.size()]); };
  const auto redirect_of = [&](int c, long i) { return redirect(c * 7919 + i); };
  const AnswerCheck is_redirect = [](const Answer& a) { return a.Is(301); };

  // Both latency clients at once, for one phase.
  const auto time_both = [&](Latencies* shortens, Latencies* redirects) {
    std::thread other([&] { *redirects = TimeRequests(port, Phase(), redirect, is_redirect); });
    *shortens = TimeRequests(port, Phase(), shorten, LinkMade);
    other.join();
  };

  Latencies idle_shorten, idle_redirect, shortens, redirects;
  Rate idle_rate, trickle_rate, load_rate, idle_rate_after;
  for (auto _ : state) {
    time_both(&idle_shorten, &idle_redirect);
    idle_rate = MeasureRate(port, 4, Phase(), redirect_of, is_redirect);

    Trickle trickle(port, kTrickleConnections, kTrickleSources, kTrickleInterval);
    trickle.Start();
    state.counters["trickle_open_at_start"] = trickle.WaitOpen(std::chrono::seconds(5));
    std::this_thread::sleep_for(milliseconds(1500));
    trickle.MarkSteady();
    // The trickle alone, to tell its cost from the wrong keys'.
    trickle_rate = MeasureRate(port, 4, Phase(), redirect_of, is_redirect);

    const double service_cpu = ProcessCpuSeconds(service.pid());
    const double own_cpu = OwnCpuSeconds();
    const auto load_start = Clock::now();
    WrongKeys wrong_keys(port, 32, Loopback(200));
    std::this_thread::sleep_for(milliseconds(1000));
    time_both(&shortens, &redirects);
    load_rate = MeasureRate(port, 4, Phase(), redirect_of, is_redirect);
    wrong_keys.Stop();
    const double load_s = Seconds(Clock::now() - load_start);
    // Where the two processors went during the full load: the service, and this
    // program's clients (the attackers' among them).
    state.counters["load_service_cpu_share"] = (ProcessCpuSeconds(service.pid()) - service_cpu) / load_s;
    state.counters["load_bench_cpu_share"] = (OwnCpuSeconds() - own_cpu) / load_s;

    ReportTrickle(state, trickle.Stop());
    wrong_keys.Report(state, load_s);
    // No load again: the reference is the mean of the rates before and after, so
    // that other work on the machine weighs on both sides alike.
    idle_rate_after = MeasureRate(port, 4, Phase(), redirect_of, is_redirect);
  }
  const double idle_per_s = (idle_rate.per_s + idle_rate_after.per_s) / 2;
  idle_shorten.Report(state, "idle_shorten");
  idle_redirect.Report(state, "idle_redirect");
  shortens.Report(state, "shorten");
  redirects.Report(state, "redirect");
  state.counters["redirect_rate_idle"] = idle_per_s;
  state.counters["redirect_rate_idle_first"] = idle_rate.per_s;
  state.counters["redirect_rate_idle_last"] = idle_rate_after.per_s;
  state.counters["redirect_rate_trickle"] = trickle_rate.per_s;
  state.counters["redirect_rate_trickle_kept"] = idle_per_s > 0 ? trickle_rate.per_s / idle_per_s : 0;
  state.counters["redirect_rate_load"] = load_rate.per_s;
  state.counters["redirect_rate_kept"] = idle_per_s > 0 ? load_rate.per_s / idle_per_s : 0;
  state.counters["redirect_rate_load_timeouts"] = static_cast<double>(load_rate.timed_out);
  state.counters["redirect_rate_load_failed"] = static_cast<double>(load_rate.failed);
  ReportService(state, service, watch);
}

void ExposureQuote(benchmark::State& state, const std::string& program) {
  const ScratchDir scratch;
  Service service(program, scratch.path() / "data", scratch.path() / "site.log");
  ServiceWatch watch(service.pid());
  const int port = service.port();
  static const std::vector<std::string> kWords = {"love",  "time", "money", "computer", "life",  "work",  "friend",
                                                  "truth", "music", "night", "war",     "woman", "science", "heart",
                                                  "world", "mind",  "book",  "cat",     "dog",   "wine"};
  const RequestMaker search = [](long i) {
    return Get("/search/" + kWords[static_cast<std::size_t>(i) % kWords.size()] + "?page=1");
  };
  const AnswerCheck is_page = [](const Answer& a) { return a.Is(200); };

  Latencies idle, loaded;
  for (auto _ : state) {
    idle = TimeRequests(port, Phase(), search, is_page);
    Trickle trickle(port, kTrickleConnections, kTrickleSources, kTrickleInterval);
    trickle.Start();
    state.counters["trickle_open_at_start"] = trickle.WaitOpen(std::chrono::seconds(5));
    std::this_thread::sleep_for(milliseconds(1500));
    trickle.MarkSteady();
    loaded = TimeRequests(port, Phase(), search, is_page);
    ReportTrickle(state, trickle.Stop());
  }
  idle.Report(state, "idle_search");
  loaded.Report(state, "search");
  ReportService(state, service, watch);
}

// What one connection of BM_Memory got: the reply's status, 0 when the server
// closed without one, -1 when none came within the time-out, -2 no connection.
struct Flood {
  int status = -1;
  double mb_sent = 0;
};

// Sends `head`, then `body_bytes` bytes of filler ('a's, or header lines when
// `header_lines`), then `tail`, stopping early when the server answers or closes,
// when `stop` is set, or at `deadline`; then waits up to 10 s for the reply.
Flood SendFlood(int port, const std::string& head, std::size_t body_bytes, bool header_lines, const std::string& tail,
                const std::atomic<bool>& stop, Clock::time_point deadline) {
  Flood flood;
  const int fd = StartConnect(port, Loopback(1));
  if (fd < 0 || WaitFor(fd, POLLOUT, Clock::now() + kRequestTimeout) <= 0) {
    if (fd >= 0) ::close(fd);
    flood.status = -2;
    return flood;
  }
  std::string chunk;
  if (header_lines) {
    for (int i = 0; chunk.size() < (256u << 10); ++i) {
      chunk += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
    }
  } else {
    chunk.assign(256u << 10, 'a');
  }
  std::string reply;
  bool closed = false;
  char buffer[65536];
  const auto read_some = [&] {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
  };
  // Sends one piece unless the server has something to say first.
  std::size_t total = 0;
  const auto send_piece = [&](std::string_view piece) {
    while (!piece.empty() && !closed && reply.empty() && !stop && Clock::now() < deadline) {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
        read_some();
        continue;
      }
      const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        piece.remove_prefix(static_cast<std::size_t>(n));
        total += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        closed = true;
      }
    }
    return piece.empty();
  };
  bool whole = send_piece(head);
  for (std::size_t filler = 0; whole && filler < body_bytes;) {
    const std::size_t piece = std::min(chunk.size(), body_bytes - filler);
    // Header lines are cut only at a line end; a short last piece is whole lines.
    whole = send_piece(std::string_view(chunk).substr(0, piece));
    filler += piece;
  }
  if (whole) send_piece(tail);
  const auto reply_deadline = Clock::now() + std::chrono::seconds(10);
  while (!closed && reply.find("\r\n") == std::string::npos && Clock::now() < reply_deadline) {
    if (WaitFor(fd, POLLIN, reply_deadline) <= 0) break;
    read_some();
  }
  ::close(fd);
  flood.mb_sent = static_cast<double>(total) / (1 << 20);
  if (reply.starts_with("HTTP/1.") && reply.size() >= 12) {
    flood.status = std::atoi(reply.c_str() + 9);
  } else {
    flood.status = closed ? 0 : -1;
  }
  return flood;
}

void Memory(benchmark::State& state, const std::string& program) {
  const ScratchDir scratch;
  Service service(program, scratch.path() / "data", scratch.path() / "service.log");
  const int port = service.port();
  const pid_t pid = service.pid();
  const double cap_kb = EnvNumber("SNIBO_BENCH_RSS_CAP_MB", 2048) * 1024;
  constexpr std::size_t kBodyBytes = 419430400;
  constexpr std::size_t kHeaderBytes = 50u << 20;

  {
    Connection warm(port);
    for (int i = 0; i < 20; ++i) warm.Exchange(Get("/api-docs"));
    for (int i = 0; i < 20; ++i) warm.Exchange(Get("/nothing-here"));
  }
  std::this_thread::sleep_for(milliseconds(300));
  const double idle_rss = ProcFigure(pid, "VmRSS");
  const double idle_hwm = ProcFigure(pid, "VmHWM");

  std::vector<Flood> bodies(4);
  Flood headers;
  std::atomic<double> peak_rss{idle_rss};
  std::atomic<bool> cap_hit{false};
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done) {
        const double rss = ProcFigure(pid, "VmRSS");
        if (rss > peak_rss) peak_rss = rss;
        if (rss - idle_rss > cap_kb) cap_hit = true;
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::vector<std::thread> senders;
    for (Flood& body : bodies) {
      senders.emplace_back([&] {
        body = SendFlood(port,
                         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n",
                         kBodyBytes, false, "", cap_hit, deadline);
      });
    }
    senders.emplace_back([&] {
      headers = SendFlood(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", kHeaderBytes, true, "\r\n", cap_hit, deadline);
    });
    for (std::thread& t : senders) t.join();
    std::this_thread::sleep_for(milliseconds(1000));
    done = true;
    watcher.join();
  }
  const double hwm = ProcFigure(pid, "VmHWM");
  const double after = ProcFigure(pid, "VmRSS");
  const double peak = std::max(peak_rss.load(), hwm);
  state.counters["idle_rss_mb"] = idle_rss / 1024;
  state.counters["idle_hwm_mb"] = idle_hwm / 1024;
  state.counters["peak_rss_mb"] = peak / 1024;
  state.counters["peak_above_idle_mb"] = (peak - idle_rss) / 1024;
  state.counters["after_rss_mb"] = after / 1024;
  state.counters["rss_cap_hit"] = cap_hit ? 1 : 0;
  double body_mb = 0;
  std::string label = "body:";
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    state.counters["body" + std::to_string(i + 1) + "_status"] = bodies[i].status;
    body_mb += bodies[i].mb_sent;
    label += " " + std::to_string(bodies[i].status);
  }
  state.counters["body_mb_sent"] = body_mb;
  state.counters["header_status"] = headers.status;
  state.counters["header_mb_sent"] = headers.mb_sent;
  state.SetLabel(label + " headers: " + std::to_string(headers.status));
  const bool alive = service.Running();
  state.counters["service_alive"] = alive ? 1 : 0;
  state.counters["service_clean_exit"] = service.Stop() ? 1 : 0;
  if (!alive) state.SkipWithError(("the service died; its log ends: " + TailOf(service.log())).c_str());
}

void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// One thread committing one-row INSERTs (autocommit) into a table shaped like the
// service's links, WAL journal, synchronous at SQLite's default.
class SqliteReference {
 public:
  explicit SqliteReference(const fs::path& folder) {
    fs::create_directories(folder);
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2((folder / "reference.db").c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(db);
    Check(db, opened, "open the reference database");
    Check(db, sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), "WAL");
    Check(db,
          sqlite3_exec(db,
                       "CREATE TABLE links(id INTEGER PRIMARY KEY, keyword BLOB NOT NULL UNIQUE, "
                       "long_url BLOB NOT NULL, login BLOB NOT NULL, created INTEGER NOT NULL)",
                       nullptr, nullptr, nullptr),
          "create");
    sqlite3_stmt* raw = nullptr;
    Check(db,
          sqlite3_prepare_v2(db, "INSERT INTO links(keyword, long_url, login, created) VALUES(?1, ?2, ?3, ?4)", -1,
                             &raw, nullptr),
          "prepare");
    insert_.reset(raw);
  }

  // Commits one row after the other for `duration`; gives how many.
  long Commit(Clock::duration duration) {
    sqlite3_stmt* insert = insert_.get();
    const auto end = Clock::now() + duration;
    long commits = 0;
    for (; commits < kMaxRequestsPerLoop && Clock::now() < end; ++commits) {
      const std::string keyword = "ref" + std::to_string(next_++);
      sqlite3_bind_blob(insert, 1, keyword.data(), static_cast<int>(keyword.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 2, kLongUrl, static_cast<int>(std::strlen(kLongUrl)), SQLITE_STATIC);
      sqlite3_bind_blob(insert, 3, kLogin, static_cast<int>(std::strlen(kLogin)), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 4, static_cast<sqlite3_int64>(std::time(nullptr)));
      Check(db_.get(), sqlite3_step(insert), "insert");
      sqlite3_reset(insert);
    }
    return commits;
  }

 private:
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db_{nullptr, &sqlite3_close};
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> insert_{nullptr, &sqlite3_finalize};
  long next_ = 0;
};

void Throughput(benchmark::State& state, const std::string& program, const std::string& build) {
  const ScratchDir scratch;
  const fs::path data = scratch.path() / "data";
  fs::create_directories(data);
  const std::string key = NewKey(program, data, scratch.path() / "new-key.log");
  Service service(program, data, scratch.path() / "service.log");
  const int port = service.port();

  SqliteReference reference(scratch.path() / "reference");
  // The service and the reference take turns, in slices, so that other work on
  // the machine (and the disk's mood) weighs on both alike.
  constexpr int kSlices = 5;
  Rate shortens, redirects;
  double sqlite_rate = 0;
  for (auto _ : state) {
    long sqlite_commits = 0;
    for (int slice = 0; slice < kSlices; ++slice) {
      const Rate part = MeasureRate(
          port, 8, Phase() / kSlices,
          [&](int c, long i) {
            return ShortenRequest(
                "tp" + build + "-" + std::to_string(slice) + "-" + std::to_string(c) + "-" + std::to_string(i), key);
          },
          LinkMade);
      shortens.ok += part.ok;
      shortens.failed += part.failed;
      shortens.timed_out += part.timed_out;
      sqlite_commits += reference.Commit(Phase() / kSlices);
    }
    shortens.per_s = static_cast<double>(shortens.ok) / Seconds(Phase());
    sqlite_rate = static_cast<double>(sqlite_commits) / Seconds(Phase());
    std::vector<std::string> links;
    Connection seeder(port);
    for (int i = 0; i < kSeedLinks; ++i) {
      const std::string keyword = FreshKeyword("tp" + build);
      if (LinkMade(seeder.Exchange(ShortenRequest(keyword, key)))) links.push_back(keyword);
    }
    if (links.empty()) {
      state.SkipWithError("no link was made");
      return;
    }
    redirects = MeasureRate(
        port, 8, Phase(),
        [&](int c, long i) { return Get("/" + links[static_cast<std::size_t>(c * 131 + i) % links.size()]); },
        [](const Answer& a) { return a.Is(301); });
  }
  state.counters["shorten_per_s"] = shortens.per_s;
  state.counters["shorten_timeouts"] = static_cast<double>(shortens.timed_out);
  state.counters["shorten_failed"] = static_cast<double>(shortens.failed);
  state.counters["sqlite_commits_per_s"] = sqlite_rate;
  state.counters["x_sqlite"] = sqlite_rate > 0 ? shortens.per_s / sqlite_rate : 0;
  state.counters["redirect_per_s"] = redirects.per_s;
  state.counters["redirect_timeouts"] = static_cast<double>(redirects.timed_out);
  state.counters["redirect_failed"] = static_cast<double>(redirects.failed);
  CompareWithBefore(state, "Throughput", "shorten", build, shortens.per_s);
  CompareWithBefore(state, "Throughput", "redirect", build, redirects.per_s);
  if (!service.Running()) state.SkipWithError(("the service died; its log ends: " + TailOf(service.log())).c_str());
}

struct RoundCheck {
  bool intact = false;
  long lost = 0;
  std::string first_lost;
};

// Opens links.db as the service left it (WAL replayed) and looks for the keywords.
RoundCheck CheckLinks(const fs::path& db_path, const std::vector<std::string>& keywords) {
  RoundCheck result;
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, &sqlite3_close);
  Check(db, opened, "open links.db");
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* raw = nullptr;
  Check(db, sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &raw, nullptr), "integrity_check");
  {
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
    std::string verdict;
    while (sqlite3_step(raw) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
      verdict += text != nullptr ? text : "";
      verdict += ";";
    }
    result.intact = verdict == "ok;";
  }
  Check(db, sqlite3_prepare_v2(db, "SELECT 1 FROM links WHERE keyword = ?1", -1, &raw, nullptr), "select");
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
  for (const std::string& keyword : keywords) {
    sqlite3_bind_blob(raw, 1, keyword.data(), static_cast<int>(keyword.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_ROW) {
      if (result.lost++ == 0) result.first_lost = keyword;
    }
    sqlite3_reset(raw);
  }
  return result;
}

void CrashRound(benchmark::State& state, const std::string& program, const std::string& build) {
  const ScratchDir scratch;
  const fs::path data = scratch.path() / "data";
  fs::create_directories(data);
  const std::string key = NewKey(program, data, scratch.path() / "new-key.log");
  constexpr int kRounds = 5;
  constexpr int kClients = 8;
  long successes = 0, lost = 0, integrity_failures = 0, unanswered = 0;
  std::string first_lost;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Service service(program, data, scratch.path() / "service.log");
      std::atomic<bool> stop{false};
      std::vector<std::vector<std::string>> made(kClients);
      std::atomic<long> no_answer{0};
      std::vector<std::thread> clients;
      for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
          Connection connection(service.port());
          const auto hard_end = Clock::now() + std::chrono::minutes(2);
          for (long i = 0; i < kMaxRequestsPerLoop && !stop && Clock::now() < hard_end; ++i) {
            const std::string keyword =
                "cr" + build + "-" + std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(i);
            const Answer answer = connection.Exchange(ShortenRequest(keyword, key));
            if (LinkMade(answer)) {
              made[static_cast<std::size_t>(c)].push_back(keyword);
            } else if (answer.outcome != Outcome::kAnswered) {
              if (!stop) ++no_answer;
              std::this_thread::sleep_for(milliseconds(5));
            }
          }
        });
      }
      // The kill comes at a different point of the writing each round.
      std::this_thread::sleep_for(milliseconds(400 + 230 * round));
      service.Kill();
      stop = true;
      for (std::thread& t : clients) t.join();
      std::vector<std::string> all;
      for (const auto& keywords : made) all.insert(all.end(), keywords.begin(), keywords.end());
      successes += static_cast<long>(all.size());
      const RoundCheck check = CheckLinks(data / "links.db", all);
      if (!check.intact) ++integrity_failures;
      if (check.lost > 0 && first_lost.empty()) first_lost = check.first_lost;
      lost += check.lost;
      unanswered += no_answer;
    }
  }
  state.counters["unanswered"] = static_cast<double>(unanswered);
  state.counters["rounds"] = kRounds;
  state.counters["successes"] = static_cast<double>(successes);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["integrity_failures"] = static_cast<double>(integrity_failures);
  if (lost > 0 || integrity_failures > 0) {
    const std::string message = std::to_string(lost) + " acknowledged links lost (first: " + first_lost + "), " +
                                std::to_string(integrity_failures) + " damaged databases";
    state.SkipWithError(message.c_str());
  }
}

// ---------------------------------------------------------------------------
// Registration

struct Build {
  std::string name;
  std::string short_service;  // empty: not in this run
  std::string quote_site;
};

std::vector<Build> Builds() {
  std::vector<Build> builds;
  const char* before_short = std::getenv("SNIBO_BEFORE_SHORT_SERVICE");
  const char* before_quote = std::getenv("SNIBO_BEFORE_QUOTE_SITE");
  if ((before_short != nullptr && *before_short) || (before_quote != nullptr && *before_quote)) {
    builds.push_back({"before", before_short != nullptr ? before_short : "", before_quote != nullptr ? before_quote : ""});
  }
  builds.push_back({"now", SNIBO_SHORT_SERVICE, SNIBO_QUOTE_SITE});
  return builds;
}

// Runs a scenario; a scenario that throws (a service that does not start, a
// database that cannot be opened) is reported as an error of its benchmark.
void Register(const std::string& name, std::function<void(benchmark::State&)> scenario) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [scenario](benchmark::State& state) {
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

// "before" first, so that "now" can be compared with it.
void RegisterAll() {
  const std::vector<Build> builds = Builds();
  for (const Build& b : builds) {
    if (b.short_service.empty()) continue;
    Register("BM_Exposure/short/" + b.name, [p = b.short_service](benchmark::State& s) { ExposureShort(s, p); });
  }
  for (const Build& b : builds) {
    if (b.quote_site.empty()) continue;
    Register("BM_Exposure/quote/" + b.name, [p = b.quote_site](benchmark::State& s) { ExposureQuote(s, p); });
  }
  for (const Build& b : builds) {
    if (b.short_service.empty()) continue;
    Register("BM_Memory/short/" + b.name, [p = b.short_service](benchmark::State& s) { Memory(s, p); });
  }
  for (const Build& b : builds) {
    if (b.short_service.empty()) continue;
    Register("BM_Throughput/short/" + b.name,
             [p = b.short_service, n = b.name](benchmark::State& s) { Throughput(s, p, n); });
  }
  for (const Build& b : builds) {
    if (b.short_service.empty()) continue;
    Register("BM_CrashRound/short/" + b.name,
             [p = b.short_service, n = b.name](benchmark::State& s) { CrashRound(s, p, n); });
  }
}

// Up to the hard limit, so that a thousand idle connections fit in this process
// (and in the services, which inherit it).
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::perror("setrlimit(RLIMIT_NOFILE)");
}

}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
