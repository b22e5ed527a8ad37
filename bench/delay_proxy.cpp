// delay_proxy: a TCP proxy on loopback that holds every chunk it forwards D ms, in
// each direction, so that a loopback service looks like one a network round trip of
// 2 x D away (the kernel here has no netem). Benchmarks and tests start it.
//
//   delay_proxy --target ADDRESS:PORT --delay-ms D [--listen ADDRESS] [--port N]
//
// ADDRESS is a loopback address only: 127.x.x.x, or ::1 in brackets ("[::1]:8702").
// --listen defaults to 127.0.0.1, --port to 0 (a free port). Once it accepts, it
// prints "listening on ADDRESS:PORT" on stdout. Each accepted connection gets one to
// the target; what one side sends reaches the other D ms after it was read, in order,
// and an end of stream is passed on the same way. SIGTERM or SIGINT end it, status 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
  std::string text;
};

// A loopback address, with an optional port; nullopt for anything else.
std::optional<Address> LoopbackAddress(std::string_view host, int port) {
  Address address;
  address.text = std::string(host) + ":" + std::to_string(port);
  std::string bare(host);
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
    if (inet_pton(AF_INET6, bare.c_str(), &v6.sin6_addr) != 1 || !IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return std::nullopt;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.size = sizeof v6;
    return address;
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
  if (inet_pton(AF_INET, bare.c_str(), &v4.sin_addr) != 1 || (ntohl(v4.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<std::uint16_t>(port));
  address.size = sizeof v4;
  return address;
}

// "HOST:PORT" with HOST as LoopbackAddress takes it.
std::optional<Address> LoopbackHostPort(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const int port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  if (port < 1 || port > 65535) return std::nullopt;
  return LoopbackAddress(text.substr(0, colon), port);
}

void NoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// One direction of a connection: a reader thread stamps each chunk with the time it
// may go, a writer thread sends it then. An empty chunk is the end of the stream.
class Direction {
 public:
  Direction(int from, int to, Clock::duration delay) : from_(from), to_(to), delay_(delay) {}

  void Run() {
    std::thread writer([this] { Write(); });
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::recv(from_, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      Push(got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string());
      if (got <= 0) break;
    }
    writer.join();
  }

 private:
  void Push(std::string chunk) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      chunks_.push_back({Clock::now() + delay_, std::move(chunk)});
    }
    ready_.notify_one();
  }

  void Write() {
    bool broken = false;
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return !chunks_.empty(); });
      auto [due, chunk] = std::move(chunks_.front());
      chunks_.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(due);
      if (chunk.empty()) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      if (!broken && !SendAll(to_, chunk.data(), chunk.size())) {
        // The receiver is gone: the sender learns it, as it would without us.
        broken = true;
        ::shutdown(from_, SHUT_RDWR);
      }
    }
  }

  int from_, to_;
  Clock::duration delay_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<Clock::time_point, std::string>> chunks_;
};

void Serve(int client, const Address& target, Clock::duration delay) {
  const int server = ::socket(target.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target.storage), target.size) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  NoDelay(client);
  NoDelay(server);
  Direction up(client, server, delay), down(server, client, delay);
  std::thread up_thread([&] { up.Run(); });
  down.Run();
  up_thread.join();
  ::close(server);
  ::close(client);
}

int g_stop_pipe[2] = {-1, -1};

void Stop(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(g_stop_pipe[1], &byte, 1);
}

int Usage(const char* problem) {
  std::fprintf(stderr, "delay_proxy: %s\nusage: delay_proxy --target ADDRESS:PORT --delay-ms D [--listen ADDRESS] [--port N]\n",
               problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Address> target;
  std::string listen_host = "127.0.0.1";
  int port = 0;
  long delay_ms = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--target") {
      target = LoopbackHostPort(value);
      if (!target) return Usage("the target must be a loopback ADDRESS:PORT");
    } else if (option == "--delay-ms") {
      delay_ms = std::atol(value);
    } else if (option == "--listen") {
      listen_host = value;
    } else if (option == "--port") {
      port = std::atoi(value);
    } else {
      return Usage("unknown option");
    }
  }
  if (argc % 2 == 0) return Usage("an option lacks its value");
  if (!target) return Usage("--target is needed");
  if (delay_ms < 0) return Usage("--delay-ms is needed, 0 or more");
  const std::optional<Address> listen = LoopbackAddress(listen_host, port);
  if (!listen || port < 0 || port > 65535) return Usage("--listen must be a loopback address, --port 0 to 65535");

  const int listener = ::socket(listen->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&listen->storage), listen->size) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::perror("delay_proxy: listen");
    return 1;
  }
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_size);
  const int bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                           : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  std::printf("listening on %s:%d\n", listen_host.c_str(), bound_port);
  std::fflush(stdout);

  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = &Stop;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &action, nullptr);

  const auto delay = std::chrono::milliseconds(delay_ms);
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {g_stop_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[1].revents != 0) break;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread([client, target = *target, delay] { Serve(client, target, delay); }).detach();
  }
  // Connections still open end with the process.
  std::fflush(stdout);
  std::_Exit(0);
}
