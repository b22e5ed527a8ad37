#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "failure_limit.h"
#include "http_server.h"
#include "link_cache.h"
#include "own_names.h"
#include "rate_limit.h"
#include "store.h"

namespace snibo::short_service {

// The one-time tokens of the key forms handed out, each good for kLife, kept per
// client (an IPv4 address or IPv6 /64, services::ClientShare) so that one client's
// page loads cannot push out another's token: a client keeps its kPerClient newest,
// and when kKept are kept in all, a new one pushes out the oldest token of the
// client that holds the most.
class FormTokens {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kLife{30};
  static constexpr std::size_t kPerClient = 16;
  static constexpr std::size_t kKept = 256;

  // A fresh token for a page asked for by the client address: 16 random bytes as
  // hexadecimal.
  std::string Issue(std::string_view address, Clock::time_point now);
  // Whether the token was handed out and is still good; it is good only once.
  bool Take(std::string_view token, Clock::time_point now);

 private:
  struct Issued {
    std::string token;
    Clock::time_point at;
  };

  std::mutex mutex_;
  std::map<std::string, std::deque<Issued>> by_client_;  // each oldest first, none empty
  std::size_t kept_ = 0;
};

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
  services::Reply Shorten(const services::Request& request);
  services::Reply ApiDocs(const services::Request& request);
  services::Reply MakeKey(const services::Request& request);
  services::Reply Health(const services::Request& request);
  services::Reply Follow(const services::Request& request);

  // A reply whose `then` runs the member on the request, answering 503 while the
  // store is out of reach and 500 when it fails.
  services::Reply Later(const services::Request& request, services::Reply (ShortService::*work)(const services::Request&));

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
