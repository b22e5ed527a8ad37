#pragma once

#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_http_server.h"

namespace snibo {

// A stand-in shortening service on an ephemeral loopback port: it answers every
// request with the current reply and keeps each raw request target.
class StandInService {
 public:
  bool Running() const { return server_.Running(); }

  // "http://127.0.0.1:<port>/", the base of requests and short links.
  std::string Base() const { return server_.Url("/"); }

  void SetReply(std::string reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
  }

  // The request with this number (1 for the first) is answered with a 500.
  void FailRequest(int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.insert(number);
  }

  // Requests whose target holds this text (e.g. "shortUrl=b&") are answered with a
  // 500, in whatever order they come.
  void FailTarget(std::string part) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_targets_.push_back(std::move(part));
  }

  std::vector<std::string> Targets() const { return server_.Targets(); }

  // After this the port refuses connections.
  void Stop() { server_.Stop(); }

 private:
  std::mutex mutex_;
  std::string reply_ = "{\"status_code\":200,\"status_txt\":\"OK\"}";
  std::set<int> failing_;
  std::vector<std::string> failing_targets_;
  int answered_ = 0;
  // Last, so that it stops before the state its handler reads goes.
  TestHttpServer server_{[this](httplib::Server& http) {
    http.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> lock(mutex_);
      const bool failing_target = std::any_of(failing_targets_.begin(), failing_targets_.end(),
                                              [&](const std::string& part) { return request.target.find(part) != std::string::npos; });
      if (failing_.count(++answered_) != 0 || failing_target) {
        response.status = 500;
        response.set_content("<html>Internal Server Error</html>", "text/html");
        return;
      }
      response.set_content(reply_, "application/json");
    });
  }};
};

}  // namespace snibo
