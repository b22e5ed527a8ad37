#pragma once

#include <httplib.h>

#include <string>

#include "link_store.h"

namespace snibo::short_service {

// Puts the service's requests on the server:
//   GET /?c=rest_api&m=shorten&...  makes a short link (see replies.h),
//   GET /api-docs                   describes the requests,
//   GET /<keyword>                  301 to the long URL stored under the keyword.
// `base` is the start of every short link in replies and ends in "/". The store
// must outlive the server.
void AddRoutes(httplib::Server& server, LinkStore& store, std::string base);

// The request as it may be logged: method and path, never the query (it holds the
// key), with bytes outside printable ASCII written as "\xNN".
std::string LogLine(const httplib::Request& req, const httplib::Response& res);

}  // namespace snibo::short_service
