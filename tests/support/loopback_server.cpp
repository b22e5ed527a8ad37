/*
 * Serves HTTP on a loopback port with one accepting thread and one more thread per connection, so
 * a handler can stall or abort one connection while others go on. Accept lists each descriptor in
 * open_fds_ under mutex_ and starts Serve, which cuts the incoming bytes into requests, records
 * their first lines and calls the handler. The destructor depends on that order: it joins the
 * acceptor first, so no connection can be added while it wakes those still listed and joins the
 * workers.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace snibo::loopback {

namespace {

int ListenOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on loopback");
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

bool Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE; SIGPIPE would by default end
    // the process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void Connection::Reset() {
  // Lingering for zero seconds makes close drop unsent data and send RST.
  const linger abort_on_close{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  // Close and erase share one lock, so the destructor cannot shut down a number already closed and
  // perhaps reused.
  const std::lock_guard<std::mutex> lock(mutex_);
  ::close(fd_);
  open_fds_.erase(id_);
  reset_ = true;
}

void Connection::WaitUntilClosed() {
  char byte;
  for (;;) {
    const ssize_t got = ::recv(fd_, &byte, 1, 0);
    if (got == 0 || (got < 0 && errno != EINTR)) return;
  }
}

Server::Server(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ListenOnLoopback(&port_);
  acceptor_ = std::thread([this] { Accept(); });
}

Server::~Server() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // This only wakes a worker blocked in recv; closing the descriptor stays with Serve.
    for (const auto& [id, fd] : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& worker : workers_) worker.join();
}

std::string Server::Url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

std::vector<std::string> Server::request_lines() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return request_lines_;
}

void Server::Accept() {
  for (int id = 0;; ++id) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++connections_;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_[id] = fd;
    workers_.emplace_back([this, id, fd] { Serve(id, fd); });
  }
}

void Server::Serve(int id, int fd) {
  Connection connection(fd, mutex_, open_fds_, id);
  std::string buffer;
  bool keep_open = true;
  while (keep_open && !stopping_) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        keep_open = false;
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    if (!keep_open) break;
    Request request{buffer.substr(0, buffer.find("\r\n"))};
    // Bytes after the blank line stay for the next round: with "GET /a HTTP/1.1\r\nHost:
    // x\r\n\r\nGET", end is 24, 28 bytes go and "GET" remains.
    buffer.erase(0, end + 4);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      request_lines_.push_back(request.line);
    }
    keep_open = handler_(request, connection) && !connection.reset_;
  }
  // Reset has already closed the descriptor, so a second close could hit an unrelated one.
  if (connection.reset_) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  ::close(fd);
  open_fds_.erase(id);
}

std::string Reply(int status, std::string_view body, std::string_view extra_headers) {
  // Each extra header must bring its own CR LF, because the last one added here is the blank line
  // before the body.
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n" + std::string(extra_headers) + "\r\n";
  reply.append(body);
  return reply;
}

int ClosedPort() {
  int port = 0;
  ::close(ListenOnLoopback(&port));
  return port;
}

}  // namespace snibo::loopback
