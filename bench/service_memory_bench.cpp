// What oversized requests cost the shortening service in memory, against the service
// idle in the same run (bench/README.md), on this build's binary and on an earlier
// build's (SNIBO_BEFORE_SHORT_SERVICE).
//  - BM_Memory/short/BUILD: 4 connections each send `POST /` with `Content-Length:
//    419430400` and stream the body, and one sends a GET with 50 MB of header lines,
//    each until the service answers or closes. peak_above_idle_mb (target at most 64)
//    from VmRSS polled every 5 ms and VmHWM; the label gives the status each got (0:
//    closed without a reply, -1: no reply in time). SNIBO_BENCH_RSS_CAP_MB (default
//    2048) stops the sending once the service holds that much above idle, so that a
//    server that keeps whatever it is sent cannot take the machine.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "service_load.h"
#include "service_process.h"

namespace {

using namespace snibo::bench;
using std::chrono::milliseconds;

// Sends `head`, then `filler_bytes` bytes of `piece` over and over, then the blank
// line ending a head when `end_head`, stopping early when the server answers or
// closes, when `stop` is set, or after a minute; then waits up to 10 s for a reply.
// The reply's status: 0 closed without one, -1 none in time, -2 no connection.
int Flood(int port, const std::string& head, std::string_view piece, std::size_t filler_bytes, bool end_head,
          const std::atomic<bool>& stop, double* mb_sent) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_LOOPBACK)}, {}};
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -2;
  }
  std::string reply;
  bool closed = false;
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  std::size_t total = 0;
  // Sends all of `bytes` unless the server says something or closes first.
  const auto send = [&](std::string_view bytes) {
    while (!bytes.empty() && !closed && reply.empty() && !stop && Clock::now() < deadline) {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = (p.revents & (POLLIN | POLLERR | POLLHUP))
                            ? ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)
                            : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0 && (n == 0 || (errno != EAGAIN && errno != EINTR))) closed = true;
      if (n <= 0) continue;
      if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
        reply.append(buffer, static_cast<std::size_t>(n));
      } else {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        total += static_cast<std::size_t>(n);
      }
    }
    return bytes.empty();
  };
  bool whole = send(head);
  for (std::size_t sent = 0; whole && sent < filler_bytes; sent += piece.size()) {
    whole = send(piece.substr(0, std::min(piece.size(), filler_bytes - sent)));
  }
  if (whole && end_head) send("\r\n");
  const auto reply_deadline = Clock::now() + std::chrono::seconds(10);
  while (!closed && reply.find("\r\n") == std::string::npos && Clock::now() < reply_deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) closed = true;
    if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  *mb_sent = static_cast<double>(total) / (1 << 20);
  if (reply.starts_with("HTTP/1.") && reply.size() >= 12) return std::atoi(reply.c_str() + 9);
  return closed ? 0 : -1;
}

void Memory(benchmark::State& state, const std::string& program) {
  const ScratchDir scratch;
  snibo::ServiceProcess service(program, {"--data", (scratch.path() / "data").string()});
  const pid_t pid = service.pid();
  const char* cap = std::getenv("SNIBO_BENCH_RSS_CAP_MB");
  const double cap_kb = (cap != nullptr && std::atof(cap) > 0 ? std::atof(cap) : 2048) * 1024;
  constexpr std::size_t kBodyBytes = 419430400;
  constexpr std::size_t kHeaderBytes = 50u << 20;

  // Idle after some ordinary requests, so that what they need is already there.
  HttpClient warm;
  for (int i = 0; i < 20; ++i) warm.Get(service.base() + "/api-docs");
  for (int i = 0; i < 20; ++i) warm.Get(service.base() + "/nothing-here");
  std::this_thread::sleep_for(milliseconds(300));
  const double idle_rss = ProcStatus(pid, "VmRSS");

  std::string header_lines;
  for (int i = 0; header_lines.size() < (256u << 10); ++i) {
    header_lines += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  }
  const std::string body(256u << 10, 'a');
  int statuses[5] = {};
  double mb_sent[5] = {};
  std::atomic<double> peak_rss{idle_rss};
  std::atomic<bool> cap_hit{false};
  for (auto _ : state) {
    std::jthread watcher([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const double rss = ProcStatus(pid, "VmRSS");
        if (rss > peak_rss) peak_rss = rss;
        if (rss - idle_rss > cap_kb) cap_hit = true;
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
    std::vector<std::jthread> senders;
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([&, i] {
        statuses[i] = Flood(service.port(),
                            "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                            "Content-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n",
                            body, kBodyBytes, false, cap_hit, &mb_sent[i]);
      });
    }
    senders.emplace_back([&] {
      statuses[4] = Flood(service.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", header_lines, kHeaderBytes, true,
                          cap_hit, &mb_sent[4]);
    });
    senders.clear();
    std::this_thread::sleep_for(milliseconds(1000));
  }
  const double peak = std::max(peak_rss.load(), ProcStatus(pid, "VmHWM"));
  state.counters["idle_rss_mb"] = idle_rss / 1024;
  state.counters["peak_rss_mb"] = peak / 1024;
  state.counters["peak_above_idle_mb"] = (peak - idle_rss) / 1024;
  state.counters["after_rss_mb"] = ProcStatus(pid, "VmRSS") / 1024;
  state.counters["rss_cap_hit"] = cap_hit ? 1 : 0;
  state.counters["body_mb_sent"] = mb_sent[0] + mb_sent[1] + mb_sent[2] + mb_sent[3];
  state.counters["header_mb_sent"] = mb_sent[4];
  state.SetLabel("body: " + std::to_string(statuses[0]) + " " + std::to_string(statuses[1]) + " " +
                 std::to_string(statuses[2]) + " " + std::to_string(statuses[3]) +
                 " headers: " + std::to_string(statuses[4]));
  const bool alive = service.Running();
  state.counters["service_clean_exit"] = service.Stop() == 0 ? 1 : 0;
  if (!alive) state.SkipWithError(("the service died; it printed: " + service.output()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  for (const Build& b : Builds()) {
    if (b.short_service.empty()) continue;
    RegisterScenario("BM_Memory/short/" + b.name, [p = b.short_service](auto& s) { Memory(s, p); });
  }
  return RunServiceBenchmarks(argc, argv);
}
