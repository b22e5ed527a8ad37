/*
 * Answers a search request with an HTML page of hits. HandleRequest screens the method and hands
 * the rest to Search, which checks the path, then the page number, and only then queries the
 * index. Each refusal leaves through ErrorReply, so errors are HTML pages too. Nothing is kept
 * between requests; what calls share is the index passed in.
 */
#include "site.h"

#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server.h"
#include "percent_decoding.h"
#include "quote_index.h"
#include "results_page.h"

namespace snibo::quote_site {

namespace {

using services::Reply;
using services::Request;

// The closing slash is part of the match, so a bare "/search" gets a 404.
constexpr std::string_view kSearchPrefix = "/search/";

Reply ErrorReply(int status, std::string_view message) {
  return {status, "text/html; charset=utf-8", ErrorPage(status, message), {}};
}

// The page number of a request: 1 when absent, nothing when it is not a decimal
// number from 1 to 2147483647.
std::optional<std::int64_t> PageNumber(const Request& request) {
  const std::optional<std::string> value = services::QueryValue(request.target, "page");
  if (!value) return 1;
  // Ten characters are enough for 2147483647, and ten digits cannot overflow the 64-bit sum below.
  // Leading zeros count towards the ten.
  if (value->empty() || value->size() > 10) return std::nullopt;
  std::int64_t page = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    page = page * 10 + (c - '0');
  }
  if (page < 1 || page > 2147483647) return std::nullopt;
  return page;
}

// GET /search/<keyword>?page=N. The keyword is the one path segment after
// "/search/", percent-decoded once here.
Reply Search(QuoteIndex& index, const Request& request) {
  const std::string_view path = services::TargetPath(request.target);
  if (!path.starts_with(kSearchPrefix)) return ErrorReply(404, "Not Found");
  const std::string_view segment = path.substr(kSearchPrefix.size());
  // Looked for before decoding, so a slash written as %2F stays part of the keyword.
  if (segment.find('/') != std::string_view::npos) return ErrorReply(404, "Not Found");
  const auto page = PageNumber(request);
  if (!page) return ErrorReply(400, "Bad Request: the page must be a number from 1");
  const std::string keyword = services::DecodePercent(segment);
  std::vector<Hit> hits;
  try {
    // One hit more than a page holds is asked for, to learn whether a next page exists without
    // counting all hits. Page 3 skips two pages of hits.
    hits = index.Search(keyword, (*page - 1) * kQuotesPerPage, kQuotesPerPage + 1, request.client_gone);
  } catch (const SearchStopped&) {
    // Past its budget, or its client has gone (and so reads no reply).
    return ErrorReply(503, "Service Unavailable: the search took too long");
  }
  // Exactly a full page means nothing follows; the extra hit is cut off before rendering.
  const bool more = hits.size() > static_cast<std::size_t>(kQuotesPerPage);
  if (more) hits.resize(kQuotesPerPage);
  return {200, "text/html; charset=utf-8", ResultsPage(keyword, *page, hits, more), {}};
}

}  // namespace

Reply HandleRequest(QuoteIndex& index, const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    Reply reply = ErrorReply(405, "Method Not Allowed");
    reply.headers.emplace_back("Allow", "GET, HEAD");
    return reply;
  }
  try {
    return Search(index, request);
  } catch (const std::exception& e) {
    // The cause goes to stderr; the client sees just the plain 500.
    std::cerr << "snibo-quote-site: " << std::string(services::TargetPath(request.target)) << ": " << e.what()
              << std::endl;
    return ErrorReply(500, "Internal Server Error");
  }
}

}  // namespace snibo::quote_site
