#include "serving.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace snibo::services {

namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// The signal the serving thread sends the waiter to end it when the server has
// stopped on its own; one of the stop signals, so the waiter's sigwait takes it.
constexpr int kWakeSignal = SIGTERM;

}  // namespace

void BlockStopSignals() {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void Configure(httplib::Server& server) {
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_read_timeout(kIdleSeconds, 0);
  server.set_write_timeout(kIdleSeconds, 0);
  server.set_keep_alive_timeout(kIdleSeconds);
  server.set_tcp_nodelay(true);
}

int Bind(httplib::Server& server, const std::string& address, int port) {
  // httplib listens on the socket right after binding it and gives no way to reach
  // it afterwards; the options callback, which runs before the bind, remembers it.
  const auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
  server.set_socket_options([listening](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listening = sock;
  });
  if (port == 0) {
    port = server.bind_to_any_port(address);
    if (port < 0) throw std::runtime_error("cannot listen on " + address);
  } else if (!server.bind_to_port(address, port)) {
    throw std::runtime_error("cannot listen on " + HostForUrl(address) + ":" + std::to_string(port));
  }
  // Listening again on a listening socket only changes its backlog.
  if (*listening != INVALID_SOCKET && listen(*listening, SOMAXCONN) != 0) {
    throw std::runtime_error("cannot raise the backlog on " + HostForUrl(address) + ":" + std::to_string(port));
  }
  return port;
}

std::string HostForUrl(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

bool ServeUntilStopSignal(httplib::Server& server) {
  const sigset_t signals = StopSignals();
  std::atomic<bool> finished{false};
  std::thread waiter([&server, &finished, signals] {
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    if (finished) return;
    // stop() does nothing to a server that is not running yet, and a signal may
    // come before it is.
    while (!server.is_running() && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
  });
  // However serving ends (returning, or throwing when its threads cannot be
  // started), the waiter is woken and joined before the server can go.
  struct JoinWaiter {
    std::thread& waiter;
    std::atomic<bool>& finished;
    ~JoinWaiter() {
      finished = true;
      pthread_kill(waiter.native_handle(), kWakeSignal);
      waiter.join();
    }
  } join_waiter{waiter, finished};
  return server.listen_after_bind();
}

}  // namespace snibo::services
