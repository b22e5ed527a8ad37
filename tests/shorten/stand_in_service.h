#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace snibo {

// A stand-in shortening service on an ephemeral loopback port: it answers every
// request with the current reply and keeps each raw request target.
class StandInService {
 public:
  StandInService() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> lock(mutex_);
      targets_.push_back(request.target);
      if (failing_.count(static_cast<int>(targets_.size())) != 0) {
        response.status = 500;
        response.set_content("<html>Internal Server Error</html>", "text/html");
        return;
      }
      response.set_content(reply_, "application/json");
    });
    server_.set_keep_alive_max_count(1);  // so that stopping need not wait for idle connections
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~StandInService() { Stop(); }

  bool Running() const { return port_ > 0; }

  // "http://127.0.0.1:<port>/", the base of requests and short links.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  void SetReply(std::string reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
  }

  // The request with this number (1 for the first) is answered with a 500.
  void FailRequest(int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.insert(number);
  }

  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
  }

  // After this the port refuses connections.
  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string reply_ = "{\"status_code\":200,\"status_txt\":\"OK\"}";
  std::vector<std::string> targets_;
  std::set<int> failing_;
};

}  // namespace snibo
