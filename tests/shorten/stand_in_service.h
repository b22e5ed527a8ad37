#pragma once

#include <httplib.h>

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

  std::vector<std::string> Targets() const { return server_.Targets(); }

  // After this the port refuses connections.
  void Stop() { server_.Stop(); }

 private:
  std::mutex mutex_;
  std::string reply_ = "{\"status_code\":200,\"status_txt\":\"OK\"}";
  std::set<int> failing_;
  int answered_ = 0;
  // Last, so that it stops before the state its handler reads goes.
  TestHttpServer server_{[this](httplib::Server& http) {
    http.Get(".*", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failing_.count(++answered_) != 0) {
        response.status = 500;
        response.set_content("<html>Internal Server Error</html>", "text/html");
        return;
      }
      response.set_content(reply_, "application/json");
    });
  }};
};

}  // namespace snibo
