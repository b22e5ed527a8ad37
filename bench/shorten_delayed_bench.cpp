// What requests under way at once gain "Shorten All" over a network's round trip:
// the same batch one at a time in the same run is the reference (bench/README.md).
//  - BM_ShortenAllDelayed/K: "Shorten All" of 1 000 keywords on the real window with
//    BatchInFlight K against the stand-in shortening service, through a proxy in this
//    program that holds every chunk 25 ms each way (a 50 ms round trip; the kernel here
//    has no netem), one batch each. On K = 8, x_one_at_a_time is the time of K = 1 over
//    its own (target at least 5).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "shorten_batch.h"
#include "window_bench_main.h"

namespace {

using namespace snibo::bench;
using Clock = std::chrono::steady_clock;

// A TCP proxy on 127.0.0.1 in front of 127.0.0.1:`target_port` that passes on what
// each side sends `delay` after it was read, in order, and an end of stream likewise.
// Made once and left to the process's end with its connections.
class DelayProxy {
 public:
  DelayProxy(int target_port, Clock::duration delay) : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("the delay proxy cannot listen");
    }
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    std::thread([this, target_port, delay] {
      for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{AF_INET, htons(static_cast<uint16_t>(target_port)), {htonl(INADDR_LOOPBACK)}, {}};
        if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          ::close(server);
          ::close(client);
          continue;
        }
        for (const int fd : {client, server}) {
          const int on = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        // Each direction's threads end with its stream; the last one closes both.
        auto left = std::make_shared<std::atomic<int>>(2);
        for (const auto& [from, to_fd] : {std::pair{client, server}, std::pair{server, client}}) {
          std::thread([from, to_fd, delay, left, client, server] {
            Forward(from, to_fd, delay);
            if (--*left == 0) {
              ::close(client);
              ::close(server);
            }
          }).detach();
        }
      }
    }).detach();
  }
  const std::string& Base() const { return base_; }

 private:
  // A reader stamps each chunk with the time it may go, a writer sends it then; an
  // empty chunk is the end of the stream.
  static void Forward(int from, int to, Clock::duration delay) {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<Clock::time_point, std::string>> chunks;
    std::thread writer([&] {
      for (bool broken = false;;) {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !chunks.empty(); });
        auto [due, chunk] = std::move(chunks.front());
        chunks.pop_front();
        lock.unlock();
        std::this_thread::sleep_until(due);
        if (chunk.empty()) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        for (std::size_t sent = 0; !broken && sent < chunk.size();) {
          const ssize_t n = ::send(to, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
          if (n > 0) sent += static_cast<std::size_t>(n);
          // The receiver is gone: the sender learns it, as it would without the proxy.
          if (n <= 0 && errno != EINTR) {
            ::shutdown(from, SHUT_RDWR);
            broken = true;
          }
        }
      }
    });
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      {
        const std::lock_guard lock(mutex);
        chunks.emplace_back(Clock::now() + delay, got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "");
      }
      ready.notify_one();
      if (got <= 0) break;
    }
    writer.join();
  }

  int listener_;
  std::string base_;
};

// The mean batch time one request at a time, for K = 8's ratio.
double g_one_at_a_time_s = 0;

void BM_ShortenAllDelayed(benchmark::State& state) {
  static ShortenService service;
  static DelayProxy& proxy = *new DelayProxy(service.port(), std::chrono::milliseconds(25));
  const int in_flight = static_cast<int>(state.range(0));
  const double seconds = ShortenAllBatches(state, service, in_flight, proxy.Base());
  if (in_flight == 1) g_one_at_a_time_s = seconds;
  if (in_flight > 1 && seconds > 0 && g_one_at_a_time_s > 0) state.counters["x_one_at_a_time"] = g_one_at_a_time_s / seconds;
}

// K = 1 first: K = 8's x_one_at_a_time uses its figure. One batch each: K = 1 takes
// about a minute.
BENCHMARK(BM_ShortenAllDelayed)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return snibo::RunWindowBenchmarks(argc, argv); }
