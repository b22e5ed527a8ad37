#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace snibo {

struct TestHttpServerOptions {
  // Off: one request per connection, so that stopping never waits out an idle
  // keep-alive connection. On: httplib's keep-alive, for callers that reuse
  // connections; stopping may then wait up to httplib's keep-alive timeout.
  bool keep_alive = false;
  // Whether a reply is compressed for a client that accepts gzip or deflate, as
  // cpp-httplib does by itself; the project's services never compress.
  bool compress = true;
  // Both set: the server speaks https only, with this PEM certificate and key.
  std::string tls_cert{};
  std::string tls_key{};
};

// A cpp-httplib server on an ephemeral port of 127.0.0.1, serving on a thread of its
// own. Its routes and settings are given to the constructor and never change while it
// serves; the constructor returns once the server listens, and throws
// std::runtime_error if it cannot bind or listen. Every request target that reaches
// it (routed or not) is kept in order of arrival.
class TestHttpServer {
 public:
  // Registers the handlers and any other settings (set_tcp_nodelay, ...). It must not
  // set a pre-routing handler: the server records targets with its own.
  using Setup = std::function<void(httplib::Server&)>;

  using Options = TestHttpServerOptions;

  explicit TestHttpServer(const Setup& setup, Options options = {});
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for a TLS server) followed by `target`
  // ("/search/", "/page?x=1", ...).
  std::string Url(std::string_view target) const;
  // Request targets as they arrived, raw (escapes and query kept).
  std::vector<std::string> Targets() const;
  // Listening; false after Stop().
  bool Running() const { return server_->is_running(); }
  // Stops and joins the serving thread; afterwards the port refuses connections.
  // Calling it again does nothing. Call it from the thread that owns the server.
  void Stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::atomic<bool> listen_returned_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
};

}  // namespace snibo
