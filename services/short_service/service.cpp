#include "service.h"

#include <httplib.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "link_store.h"
#include "percent_decoding.h"
#include "replies.h"

namespace snibo::short_service {

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";

// Parameters of a shortening request, all required, in the order they are checked.
constexpr const char* kParameters[] = {"c", "m", "shortUrl", "longUrl", "login", "apiKey"};

void Reply(httplib::Response& res, int http_status, const std::string& body) {
  res.status = http_status;
  res.set_content(body, kJson);
}

void Shorten(LinkStore& store, const std::string& base, const httplib::Request& req, httplib::Response& res) {
  for (const char* name : kParameters) {
    if (!req.has_param(name)) return Reply(res, 400, StatusReply(400, "missing parameter"));
  }
  if (req.get_param_value("c") != "rest_api" || req.get_param_value("m") != "shorten") {
    return Reply(res, 400, StatusReply(400, "unknown method"));
  }
  // Nothing about links or accounts is told before the key is right.
  const std::string login = req.get_param_value("login");
  const std::string key = req.get_param_value("apiKey");
  if (key.empty() || !store.CheckKey(login, key)) {
    return Reply(res, 401, StatusReply(401, "unknown login or wrong key"));
  }

  const std::string long_url = req.get_param_value("longUrl");
  if (!IsWebUrl(long_url)) return Reply(res, 200, StatusReply(kCodeRejected, kTextInvalidLongUrl));

  std::string keyword = req.get_param_value("shortUrl");
  bool added = false;
  if (keyword.empty()) {
    keyword = store.AddWithRandomKeyword(long_url, login);
    added = true;
  } else if (!IsUsableKeyword(keyword)) {
    return Reply(res, 200, StatusReply(kCodeRejected, kTextInvalidKeyword));
  } else if (!IsReservedKeyword(keyword)) {
    added = store.Add(keyword, long_url, login);
  }

  const std::string link = JsonString(ShortLink(base, keyword));
  if (!added) {
    return Reply(res, 200,
                 StatusOpening(kCodeKeywordExists, kTextKeywordExists) + ",\"shorturl\":" + link +
                     ",\"url\":{\"keyword\":" + JsonString(keyword) + "}}");
  }
  Reply(res, 200,
        StatusOpening(kCodeOk, kTextOk) + ",\"shorturl\":" + link + ",\"url\":{\"keyword\":" + JsonString(keyword) +
            ",\"long\":" + JsonString(long_url) + "}}");
}

void NotFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("<!DOCTYPE html>\n<html><body><h1>Not Found</h1></body></html>\n", kHtml);
}

// GET /<keyword>: the keyword is the one path segment, percent-decoded once here
// (httplib's own decoded path would not tell an encoded "/" from a real one).
void Follow(LinkStore& store, std::string_view path, httplib::Response& res) {
  const std::string_view segment = path.substr(1);
  if (segment.find('/') != std::string_view::npos) return NotFound(res);
  const std::optional<std::string> long_url = store.Find(services::DecodePercent(segment));
  if (!long_url) return NotFound(res);
  res.status = 301;
  res.set_header("Location", AsciiUrl(*long_url));
}

void Route(LinkStore& store, const std::string& base, const httplib::Request& req, httplib::Response& res) {
  std::string_view path = req.target;
  path = path.substr(0, path.find('?'));
  if (path == "/") return Shorten(store, base, req, res);
  if (path == "/api-docs") return res.set_content(ApiDocsPage(base), kHtml);
  if (!path.starts_with('/')) return NotFound(res);
  Follow(store, path, res);
}

}  // namespace

void AddRoutes(httplib::Server& server, LinkStore& store, std::string base) {
  server.Get(".*", [&store, base = std::move(base)](const httplib::Request& req, httplib::Response& res) {
    try {
      Route(store, base, req, res);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "snibo-short-service: %s\n", e.what());
      res.status = 500;
      res.set_content(StatusReply(500, "internal error"), kJson);
    }
  });
}

std::string LogLine(const httplib::Request& req, const httplib::Response& res) {
  std::string_view path = req.target;
  path = path.substr(0, path.find('?'));
  std::string line = req.method + " ";
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u >= 0x7f || c == '\\') {
      static constexpr char kHex[] = "0123456789abcdef";
      line += "\\x";
      line += kHex[u >> 4];
      line += kHex[u & 0xF];
    } else {
      line += c;
    }
  }
  if (req.target.find('?') != std::string::npos) line += "?...";
  return line + " " + std::to_string(res.status) + "\n";
}

}  // namespace snibo::short_service
