#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "failure_limit.h"
#include "http_server.h"
#include "link_cache.h"
#include "own_names.h"
#include "rate_limit.h"
#include "store.h"

namespace snibo::short_service {

// The one-time tokens of the key forms. A token is bound to the browser that loaded
// the page (the value of its kFormCookie, which the form's POST carries back) and
// signed with a secret of this run, so nothing is kept for the tokens handed out and
// no one's page loads can push out another's token. Only the tokens taken are kept,
// until they expire, so that each is good once.
class FormTokens {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kLife{30};
  // Tokens taken and not yet expired that are kept; while that many are, forms are
  // refused (no one at this machine posts that many in half an hour).
  static constexpr std::size_t kTakenKept = 4096;

  FormTokens();
  // A fresh token for a page shown to the browser whose cookie value is `binding`:
  // 24 bytes as hexadecimal, the moment it was issued, 8 random bytes and a MAC of
  // those and the binding.
  std::string Issue(std::string_view binding, Clock::time_point now);
  // Whether the token was issued for that binding, is still good, and has not been
  // taken before.
  bool Take(std::string_view token, std::string_view binding, Clock::time_point now);

 private:
  std::string Mac(std::string_view binding, std::string_view issued) const;

  const std::string secret_;
  const Clock::time_point epoch_;  // issue times are counted in seconds from here
  std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> taken_;  // until each expires
};

// The cookie that binds a browser's key forms to it: 16 random bytes as hexadecimal,
// kept by the browser for FormTokens::kLife and sent only to /api-docs.
inline constexpr std::string_view kFormCookie = "snibo-form";

// The value of the request's cookie of that name, or nothing.
std::optional<std::string_view> CookieValue(const services::Request& request, std::string_view name);

// Whether a client address is this machine's loopback (127.0.0.0/8, ::1).
bool IsLoopback(std::string_view address);

// Whether the request's client is on this machine: its address is loopback, and
// so is that of every proxy it came through (a proxy on another machine that says
// its client was 127.0.0.1 speaks of its own machine).
bool FromThisMachine(const services::Request& request);

// The value of the request's first header of that name (in any case), blanks
// around it removed; nothing when there is none.
std::optional<std::string_view> HeaderValue(const services::Request& request, std::string_view name);

// The service's requests, as a function from a request to its reply:
//   GET /?c=rest_api&m=shorten&...  makes a short link (see replies.h); with a
//                                   rate per key, a login past it gets 429
//                                   with Retry-After and nothing is made,
//   GET /api-docs                   describes the requests; asked from this
//                                   machine under one of the service's own names,
//                                   it also offers a form that makes a key (not
//                                   for HEAD, which shows no page to fill in),
//   POST /api-docs                  that form: login and the page's token. Taken
//                                   only from this machine, under an own name, from
//                                   the page's own origin (403 otherwise), and for
//                                   a new login only (409 for an existing one),
//   GET /healthz                    200 while the store answers, 503 otherwise,
//                                   for a balancer to take the instance out by,
//   GET /<keyword>                  301 to the long URL stored under the keyword.
// HEAD is answered as GET; other methods get 405. While the store is out of reach,
// what needs it gets 503 with Retry-After; the key page and the redirects of links
// kept in the service's LinkCache never wait for it.
class ShortService {
 public:
  // Links kept for redirects that need no store.
  static constexpr std::size_t kCachedLinks = 100000;

  // `base` is the start of every short link in replies and ends in "/"; `names`
  // are the names the service answers to; `rate_per_key` is the shortenings a
  // second each login may make (see RateLimit), 0 for no limit. The store must
  // outlive the service.
  ShortService(Store& store, std::string base, OwnNames names, int rate_per_key = 0)
      : store_(store), base_(std::move(base)), names_(std::move(names)), rate_(rate_per_key) {}

  // The reply, made at once when it needs nothing of the store; otherwise a reply
  // whose `then` (services::Reply::then) asks the store and makes it, which the
  // server runs on a thread that holds up no other request. Safe to call from many
  // threads at once.
  services::Reply Respond(const services::Request& request);

  // The whole reply: Respond's, with its `then` run here.
  services::Reply Handle(const services::Request& request);

 private:
  // A shortening's parameters.
  struct Asked {
    std::string keyword;
    std::string long_url;
    std::string login;
    std::string key;
  };
  // The parameters, or the reply to a request without them.
  static std::variant<services::Reply, Asked> Read(const services::Request& request);
  // After a good key: the reply when the request is refused before the store is
  // asked (the login's rate, a bad long URL or keyword), counting it against the rate.
  std::optional<services::Reply> Refused(const Asked& asked);
  // Stores the link (a random keyword for an empty one) and makes the reply.
  services::Reply Keep(Asked& asked);
  // The reply once the store has said whether the link was added.
  services::Reply Made(const Asked& asked, bool added);
  // On the server's thread: what needs no database at once, the rest Later.
  services::Reply ShortenAtOnce(const services::Request& request);
  services::Reply Shorten(const services::Request& request);
  services::Reply ApiDocs(const services::Request& request);
  services::Reply MakeKey(const services::Request& request);
  services::Reply Health(const services::Request& request);
  services::Reply Follow(const services::Request& request);

  // A reply whose `then` runs the member on the request, answering 503 while the
  // store is out of reach and 500 when it fails.
  services::Reply Later(const services::Request& request, services::Reply (ShortService::*work)(const services::Request&));
  static services::Reply Later(std::function<services::Reply()> work);

  // Whether the client asked over https: the service's own scheme, or the one a
  // trusted proxy names.
  bool OverHttps(const services::Request& request) const;

  // Why a key form's post is refused because of where it came from, or nothing.
  std::optional<std::string_view> RefusedSender(const services::Request& request) const;

  Store& store_;
  const std::string base_;
  const OwnNames names_;
  FailureLimit failures_;
  RateLimit rate_;
  FormTokens form_tokens_;
  // A link never changes once made, so a kept one stays right.
  LinkCache links_{kCachedLinks};
};

// The request as it may be logged: method and path, never the query (it holds the
// key), with bytes outside printable ASCII written as "\xNN", and the status.
std::string LogLine(const services::Request& request, const services::Reply& reply);

}  // namespace snibo::short_service
