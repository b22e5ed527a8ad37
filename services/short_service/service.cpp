#include "service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "client_share.h"
#include "failure_limit.h"
#include "http_server.h"
#include "key_hash.h"
#include "percent_decoding.h"
#include "replies.h"
#include "store.h"

namespace snibo::short_service {

namespace {

using services::Reply;
using services::Request;

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";

// Parameters of a shortening request, all required, in the order they are checked.
constexpr const char* kParameters[] = {"c", "m", "shortUrl", "longUrl", "login", "apiKey"};

Reply Json(int http_status, std::string body) { return {http_status, kJson, std::move(body), {}}; }

Reply WaitReply(int seconds) {
  Reply reply = Json(429, StatusReply(429, "too many wrong keys, try again later"));
  reply.headers.emplace_back("Retry-After", std::to_string(seconds));
  reply.delay = FailureLimit::kWaitReplyDelay;
  return reply;
}

// A login past its rate: nothing was made, and it may try again in `seconds`.
Reply RateReply(int seconds) {
  Reply reply = Json(429, StatusReply(429, "too many shortenings for this login, try again later"));
  reply.headers.emplace_back("Retry-After", std::to_string(seconds));
  return reply;
}

Reply NotFound() { return {404, kHtml, "<!DOCTYPE html>\n<html><body><h1>Not Found</h1></body></html>\n", {}}; }

// A keyword's link.
Reply Redirect(std::string_view long_url) { return {301, "", "", {{"Location", AsciiUrl(long_url)}}}; }

// The keyword of GET /<keyword>: the one path segment, percent-decoded once;
// nothing for a path of more segments.
std::optional<std::string> KeywordOf(std::string_view path) {
  const std::string_view segment = path.substr(1);
  if (segment.find('/') != std::string_view::npos) return std::nullopt;
  return services::DecodePercent(segment);
}

Reply Unavailable() {
  Reply reply = Json(503, StatusReply(503, "the database is out of reach, try again shortly"));
  reply.headers.emplace_back("Retry-After", "1");
  return reply;
}

// The work's reply, or the one for the store's failure that it throws, which is
// told on stderr.
template <typename Work>
auto Guarded(const Work& work) -> decltype(work()) {
  try {
    return work();
  } catch (const StoreUnavailable& e) {
    std::fprintf(stderr, "snibo-short-service: %s\n", e.what());
    return Unavailable();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "snibo-short-service: %s\n", e.what());
    return Json(500, StatusReply(500, "internal error"));
  }
}

}  // namespace

std::variant<Reply, ShortService::Asked> ShortService::Read(const Request& request) {
  std::optional<std::string> values[std::size(kParameters)];
  for (std::size_t i = 0; i < std::size(kParameters); ++i) {
    values[i] = services::QueryValue(request.target, kParameters[i]);
    if (!values[i]) return Json(400, StatusReply(400, "missing parameter"));
  }
  auto& [c, m, short_url, long_url, login, key] = values;
  if (*c != "rest_api" || *m != "shorten") return Json(400, StatusReply(400, "unknown method"));
  return Asked{std::move(*short_url), std::move(*long_url), std::move(*login), std::move(*key)};
}

std::optional<Reply> ShortService::Refused(const Asked& asked) {
  // Every request with a good key counts against its login's rate, whatever the
  // rest of it holds: the service did the work of checking it.
  if (const int wait = rate_.Admit(asked.login, RateLimit::Clock::now()); wait != 0) return RateReply(wait);
  if (!IsWebUrl(asked.long_url)) return Json(200, StatusReply(kCodeRejected, kTextInvalidLongUrl));
  if (!asked.keyword.empty() && !IsUsableKeyword(asked.keyword)) {
    return Json(200, StatusReply(kCodeRejected, kTextInvalidKeyword));
  }
  return std::nullopt;
}

Reply ShortService::Shorten(const Request& request) {
  std::variant<Reply, Asked> read = Read(request);
  if (Reply* reply = std::get_if<Reply>(&read)) return std::move(*reply);
  Asked& asked = std::get<Asked>(read);
  // Nothing about links or accounts is told before the key is right. A wrong key
  // from an address, or for a login, that has failed too often is told to wait; a
  // good key goes through whoever else has guessed (see failure_limit.h).
  if (asked.key.empty() || !store_.CheckKey(asked.login, asked.key)) {
    const auto now = FailureLimit::Clock::now();
    const int wait = std::max(failures_.AddressWait(request.peer, now), failures_.LoginWait(asked.login, now));
    failures_.Failed(request.peer, asked.login, now);
    if (wait != 0) return WaitReply(wait);
    return Json(401, StatusReply(401, "unknown login or wrong key"));
  }
  if (std::optional<Reply> refused = Refused(asked)) return std::move(*refused);
  return Keep(asked);
}

Reply ShortService::Keep(Asked& asked) {
  bool added = false;
  if (asked.keyword.empty()) {
    asked.keyword = store_.AddWithRandomKeyword(asked.long_url, asked.login);
    added = true;
  } else if (!IsReservedKeyword(asked.keyword)) {
    added = store_.Add(asked.keyword, asked.long_url, asked.login);
  }
  return Made(asked, added);
}

Reply ShortService::Made(const Asked& asked, bool added) {
  const std::string& keyword = asked.keyword;
  if (added) links_.Put(keyword, asked.long_url);

  // The same login asking again for the same keyword and long URL made the link
  // itself: a retry (a balancer sends a GET that failed or timed out on one
  // instance to another, which finds the link the first attempt made) or a
  // keyword file that names a link twice. It gets its link, as the first time.
  if (!added && !IsReservedKeyword(keyword)) {
    const std::optional<StoredLink> held = store_.FindLink(keyword);
    added = held && held->login == asked.login && held->long_url == asked.long_url;
  }

  const std::string link = JsonString(ShortLink(base_, keyword));
  if (!added) {
    return Json(200, StatusOpening(kCodeKeywordExists, kTextKeywordExists) + ",\"shorturl\":" + link +
                         ",\"url\":{\"keyword\":" + JsonString(keyword) + "}}");
  }
  return Json(200, StatusOpening(kCodeOk, kTextOk) + ",\"shorturl\":" + link + ",\"url\":{\"keyword\":" +
                       JsonString(keyword) + ",\"long\":" + JsonString(asked.long_url) + "}}");
}

Reply ShortService::ShortenAtOnce(const Request& request) {
  std::variant<Reply, Asked> read = Read(request);
  if (Reply* reply = std::get_if<Reply>(&read)) return std::move(*reply);
  auto asked = std::make_shared<Asked>(std::move(std::get<Asked>(read)));
  // A key that only the database can judge, and every wrong one, take Shorten's way.
  if (asked->key.empty() || !store_.KeptKeyMatches(asked->login, asked->key)) {
    return Later(request, &ShortService::Shorten);
  }
  if (std::optional<Reply> refused = Refused(*asked)) return std::move(*refused);
  // The insert goes to the database from here when it can, and the server's thread
  // sees it committed with no other thread woken (bench/pg_shorten_bench).
  std::shared_ptr<Store::Sent> sent;
  if (!asked->keyword.empty() && !IsReservedKeyword(asked->keyword)) {
    sent = store_.Send(asked->keyword, asked->long_url, asked->login);
  }
  if (!sent) return Later([this, asked] { return Keep(*asked); });
  Reply reply;
  reply.awaited = std::make_shared<services::Awaited>(services::Awaited{
      sent->Socket(), sent->Due(), [this, asked, sent] {
        return Guarded([&]() -> std::optional<Reply> {
          const std::optional<bool> added = sent->Poll();
          if (!added) return std::nullopt;
          // Whose the taken keyword is, only the database tells: off this thread.
          if (!*added) return Later([this, asked] { return Made(*asked, false); });
          return Made(*asked, true);
        });
      }});
  return reply;
}

FormTokens::FormTokens() : secret_(RandomBytes(32)), epoch_(Clock::now()) {}

std::string FormTokens::Mac(std::string_view binding, std::string_view issued) const {
  const std::string signed_text = std::string(issued) + std::string(binding);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
           reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), digest, &length) == nullptr) {
    throw std::runtime_error("HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), 12);
}

std::string FormTokens::Issue(std::string_view binding, Clock::time_point now) {
  const auto seconds = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - epoch_).count());
  // Random bytes too, so that two pages of one browser in one second get two tokens.
  const std::string issued = std::string{static_cast<char>(seconds >> 24), static_cast<char>(seconds >> 16),
                                         static_cast<char>(seconds >> 8), static_cast<char>(seconds)} +
                             RandomBytes(8);
  return HexOf(issued + Mac(binding, issued));
}

bool FormTokens::Take(std::string_view token, std::string_view binding, Clock::time_point now) {
  const std::optional<std::string> bytes = FromHex(token);
  if (!bytes || bytes->size() != 24 || binding.empty()) return false;
  const std::string_view issued = std::string_view(*bytes).substr(0, 12);
  // Compared in constant time: a MAC that matched in part must not tell how much.
  if (!SameBytes(bytes->substr(12), Mac(binding, issued))) return false;
  std::uint32_t seconds = 0;
  for (const char byte : issued.substr(0, 4)) seconds = seconds << 8 | static_cast<unsigned char>(byte);
  const Clock::time_point expires = epoch_ + std::chrono::seconds(seconds) + kLife;
  if (now >= expires) return false;
  const std::lock_guard lock(mutex_);
  std::erase_if(taken_, [now](const auto& entry) { return entry.second <= now; });
  if (taken_.size() >= kTakenKept) return false;
  return taken_.emplace(token, expires).second;
}

std::optional<std::string_view> CookieValue(const Request& request, std::string_view name) {
  for (const auto& [header, value] : request.headers) {
    if (strcasecmp(header.c_str(), "Cookie") != 0) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      while (pair.starts_with(' ')) pair.remove_prefix(1);
      if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
        return pair.substr(name.size() + 1);
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return std::nullopt;
}

bool IsLoopback(std::string_view address) {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

std::optional<std::string_view> HeaderValue(const Request& request, std::string_view name) {
  for (const auto& [header, value] : request.headers) {
    if (header.size() != name.size() || strncasecmp(header.data(), name.data(), name.size()) != 0) continue;
    std::string_view text = value;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  }
  return std::nullopt;
}

bool FromThisMachine(const Request& request) {
  return IsLoopback(request.peer) && std::all_of(request.proxies.begin(), request.proxies.end(),
                                                 [](const std::string& proxy) { return IsLoopback(proxy); });
}

bool ShortService::OverHttps(const Request& request) const {
  return request.forwarded_scheme.empty() ? names_.https() : request.forwarded_scheme == "https";
}

std::optional<std::string_view> ShortService::RefusedSender(const Request& request) const {
  if (!FromThisMachine(request)) return "Keys are made only from this machine.";
  // A page of another site whose name resolves to this machine reaches the service
  // under that name: the browser's Host header gives it away.
  const std::optional<std::string_view> host = HeaderValue(request, "Host");
  if (!host || !names_.IsOwnHost(*host, OverHttps(request))) {
    return "Keys are made only through this service's own address; load the page there.";
  }
  // Browsers name the page that sends a form; one of another origin is refused.
  // A client that names none (a script, curl) is judged by its token alone.
  const std::optional<std::string_view> origin = HeaderValue(request, "Origin");
  const std::optional<std::string_view> site = HeaderValue(request, "Sec-Fetch-Site");
  if ((origin && !names_.IsOrigin(*origin, *host, OverHttps(request))) || (site && (*site == "cross-site" || *site == "same-site"))) {
    return "The form was sent from another site's page.";
  }
  return std::nullopt;
}

Reply ShortService::ApiDocs(const Request& request) {
  // The form is for the person at this machine, on the service's own page; no one
  // else sees it.
  const std::optional<std::string_view> host = HeaderValue(request, "Host");
  if (!FromThisMachine(request) || !host || !names_.IsOwnHost(*host, OverHttps(request))) return {200, kHtml, ApiDocsPage(base_, ""), {}};
  // A HEAD reply has no body, so no one could fill in its form: it gets no token,
  // and HEAD requests cannot be used to push out the tokens of pages shown.
  if (request.method == "HEAD") return {200, kHtml, ApiDocsPage(base_, ""), {{"Cache-Control", "no-store"}}};
  // Nor does a request that says it is no page opened in a window (an image or
  // script of another site's page, a frame, a fetch): no one fills in such a form.
  const std::optional<std::string_view> dest = HeaderValue(request, "Sec-Fetch-Dest");
  const std::optional<std::string_view> mode = HeaderValue(request, "Sec-Fetch-Mode");
  if ((dest && *dest != "document") || (mode && *mode != "navigate")) {
    return {200, kHtml, ApiDocsPage(base_, ""), {{"Cache-Control", "no-store"}}};
  }
  // A browser keeps its binding, so that the forms of all its open pages stay good.
  std::string binding(CookieValue(request, kFormCookie).value_or(""));
  if (binding.size() != 32 || !FromHex(binding)) binding = HexOf(RandomBytes(16));
  std::string cookie = std::string(kFormCookie) + "=" + binding + "; Path=/api-docs; Max-Age=" +
                       std::to_string(std::chrono::seconds(FormTokens::kLife).count()) + "; HttpOnly; SameSite=Strict";
  if (OverHttps(request)) cookie += "; Secure";
  return {200, kHtml, ApiDocsPage(base_, form_tokens_.Issue(binding, FormTokens::Clock::now())),
          {{"Cache-Control", "no-store"}, {"Set-Cookie", std::move(cookie)}}};
}

Reply ShortService::MakeKey(const Request& request) {
  const auto refuse = [](int status, std::string_view why) {
    return Reply{status, kHtml, RefusedKeyPage(why), {{"Cache-Control", "no-store"}}};
  };
  if (const auto why = RefusedSender(request)) return refuse(403, *why);
  // The form's fields come as a query would, in the body.
  const std::string fields = "?" + request.body;
  const std::optional<std::string> token = services::QueryValue(fields, "token");
  const std::string_view binding = CookieValue(request, kFormCookie).value_or("");
  if (!token || !form_tokens_.Take(*token, binding, FormTokens::Clock::now())) {
    return refuse(403, "The form was not this service's, or has been used or has expired. Load the page again.");
  }
  const std::optional<std::string> login = services::QueryValue(fields, "login");
  if (!login || !IsUsableLogin(*login)) return refuse(400, "A login is 1 to 200 bytes without control characters.");
  // A new login only: a key that works is never replaced from a web page.
  const std::optional<std::string> key = store_.AddAccount(*login);
  if (!key) {
    return refuse(409,
                  "That login already has an account, and its key stays as it was. To give it a new key, run "
                  "snibo-short-service --data FOLDER --new-key LOGIN on this machine.");
  }
  return {200, kHtml, NewKeyPage(*login, *key), {{"Cache-Control", "no-store"}}};
}

Reply ShortService::Follow(const Request& request) {
  const std::optional<std::string> keyword = KeywordOf(services::TargetPath(request.target));
  if (!keyword) return NotFound();
  const std::optional<std::string> long_url = store_.Find(*keyword);
  if (!long_url) return NotFound();
  links_.Put(*keyword, *long_url);
  return Redirect(*long_url);
}

Reply ShortService::Health(const Request&) {
  // Asked every few seconds by a balancer: a store that does not answer is what it
  // is asked about, not an error of the service, so nothing is said of it on stderr.
  if (store_.Answers()) return {200, "text/plain; charset=utf-8", "ok\n", {{"Cache-Control", "no-store"}}};
  return {503, "text/plain; charset=utf-8", "the store does not answer\n",
          {{"Cache-Control", "no-store"}, {"Retry-After", "1"}}};
}

Reply ShortService::Later(std::function<Reply()> work) {
  Reply reply;
  reply.then = [work = std::move(work)] { return Guarded(work); };
  return reply;
}

Reply ShortService::Later(const Request& request, Reply (ShortService::*work)(const Request&)) {
  return Later([this, &request, work] { return (this->*work)(request); });
}

Reply ShortService::Respond(const Request& request) {
  const std::string_view path = services::TargetPath(request.target);
  const bool post = request.method == "POST" && path == "/api-docs";
  if (request.method != "GET" && request.method != "HEAD" && !post) {
    return {405, kHtml, "<!DOCTYPE html>\n<html><body><h1>Method Not Allowed</h1></body></html>\n",
            {{"Allow", path == "/api-docs" ? "GET, HEAD, POST" : "GET, HEAD"}}};
  }
  if (post) return Later(request, &ShortService::MakeKey);
  if (path == "/") return ShortenAtOnce(request);
  if (path == "/api-docs") return ApiDocs(request);
  if (path == "/healthz") return Later(request, &ShortService::Health);
  if (!path.starts_with('/')) return NotFound();
  const std::optional<std::string> keyword = KeywordOf(path);
  if (!keyword) return NotFound();
  if (const std::optional<std::string> kept = links_.Find(*keyword)) return Redirect(*kept);
  return Later(request, &ShortService::Follow);
}

Reply ShortService::Handle(const Request& request) {
  Reply reply = Respond(request);
  return reply.then ? reply.then() : reply;
}

std::string LogLine(const Request& request, const Reply& reply) {
  std::string line;
  const auto append = [&line](std::string_view text) {
    for (const char c : text) {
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
  };
  append(request.method);
  line += ' ';
  append(services::TargetPath(request.target));
  if (request.target.find('?') != std::string::npos) line += "?...";
  return line + " " + std::to_string(reply.status) + "\n";
}

}  // namespace snibo::short_service
