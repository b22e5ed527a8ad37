#pragma once

#include <string>

#include "failure_limit.h"
#include "http_server.h"
#include "link_store.h"

namespace snibo::short_service {

// The service's requests, as a function from a request to its reply:
//   GET /?c=rest_api&m=shorten&...  makes a short link (see replies.h),
//   GET /api-docs                   describes the requests,
//   GET /<keyword>                  301 to the long URL stored under the keyword.
// HEAD is answered as GET; other methods get 405.
class ShortService {
 public:
  // `base` is the start of every short link in replies and ends in "/". The store
  // must outlive the service.
  ShortService(LinkStore& store, std::string base) : store_(store), base_(std::move(base)) {}

  // Safe to call from many threads at once.
  services::Reply Handle(const services::Request& request);

 private:
  services::Reply Shorten(const services::Request& request);

  LinkStore& store_;
  const std::string base_;
  FailureLimit failures_;
};

// The request as it may be logged: method and path, never the query (it holds the
// key), with bytes outside printable ASCII written as "\xNN", and the status.
std::string LogLine(const services::Request& request, const services::Reply& reply);

}  // namespace snibo::short_service
