#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace snibo::loopback {

// One accepted connection, as a handler sees it.
class Connection {
 public:
  Connection(int fd, std::mutex& fds_mutex, std::map<int, int>& open_fds, int id)
      : fd_(fd), mutex_(fds_mutex), open_fds_(open_fds), id_(id) {}

  // Sends all bytes; false once the peer has gone.
  bool Send(std::string_view bytes);
  // Ends the connection with a reset (RST) instead of an orderly close.
  void Reset();
  // Returns when the peer has closed the connection or the server stops.
  void WaitUntilClosed();
  int fd() const { return fd_; }

 private:
  friend class Server;
  int fd_;
  std::mutex& mutex_;
  std::map<int, int>& open_fds_;
  int id_;
  bool reset_ = false;
};

// The request line of one request ("GET /a%20b HTTP/1.1").
struct Request {
  std::string line;
};

// A small HTTP server on an ephemeral loopback port, for tests and benchmarks that
// need it to misbehave (reset, stall, count connections, show the raw request line).
// One thread serves each connection; every request goes to the handler, whose result
// says whether the connection stays open for the next request.
class Server {
 public:
  using Handler = std::function<bool(const Request&, Connection&)>;
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string Url(std::string_view target) const;
  int connections() const { return connections_.load(); }
  std::vector<std::string> request_lines() const;

 private:
  void Accept();
  void Serve(int id, int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::map<int, int> open_fds_;  // connection id -> fd, while open
  std::vector<std::thread> workers_;
  std::vector<std::string> request_lines_;
  std::thread acceptor_;
};

// A complete HTTP/1.1 reply with Content-Length.
std::string Reply(int status, std::string_view body, std::string_view extra_headers = "");

// A loopback port on which nothing listens (refuses connections).
int ClosedPort();

}  // namespace snibo::loopback
