/*
 * Serves HTTP or HTTPS from a background thread and records the target of each request before it
 * is routed. The constructor configures the server, binds the port and only then starts the
 * thread, so Url is usable as soon as it returns. The serving thread and callers of Targets share
 * targets_ under mutex_.
 */
#include "test_http_server.h"

#include <chrono>
#include <stdexcept>

namespace snibo {

TestHttpServer::TestHttpServer(const Setup& setup, Options options) {
  tls_ = !options.tls_cert.empty();
  if (tls_) {
    auto tls = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
    if (!tls->is_valid()) throw std::runtime_error("test HTTP server: cannot use " + options.tls_cert);
    server_ = std::move(tls);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (setup) setup(*server_);
  server_->set_pre_routing_handler([this, compress = options.compress](const httplib::Request& request,
                                                                     httplib::Response&) {
    // Without this header httplib sees a client that accepts no compression, so it sends the reply
    // plain.
    if (!compress) const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
    std::lock_guard lock(mutex_);
    targets_.push_back(request.target);
    // Unhandled lets the request go on to the routes that setup registered.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  if (!options.keep_alive) server_->set_keep_alive_max_count(1);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTP server: cannot bind a port on 127.0.0.1");
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_returned_ = true;
  });
  // httplib's stop() does nothing until the server runs, so a server stopped before
  // that would never be joined: wait here until it listens, or has given up.
  while (!server_->is_running() && !listen_returned_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server_->is_running()) {
    // Joined before the throw: destroying a joinable std::thread ends the program.
    thread_.join();
    throw std::runtime_error("test HTTP server: listening on port " + std::to_string(port_) + " failed");
  }
}

TestHttpServer::~TestHttpServer() { Stop(); }

std::string TestHttpServer::Url(std::string_view target) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(target);
}

std::vector<std::string> TestHttpServer::Targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void TestHttpServer::Stop() {
  server_->stop();
  // After the first Stop the thread is no longer joinable, so the destructor can call it again.
  if (thread_.joinable()) thread_.join();
}

}  // namespace snibo
