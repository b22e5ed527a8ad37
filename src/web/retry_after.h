#pragma once

// How a batch of shortenings answers a service that says it is busy (HTTP 429 Too
// Many Requests, or 503 while it is unavailable) or a balancer that lost it for a
// moment (502, 504): how long to wait before trying an item again, and when to give
// the item up. How fast to send is web/pacing.h's.
// None of it reads a clock or waits: the caller passes the time and does the waiting.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace snibo {

// The wait a Retry-After header's value asks for, counted from `now`:
//   - delta-seconds, one or more decimal digits and nothing else ("120", "007");
//   - an HTTP-date in GMT, as IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), or in
//     the obsolete RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") or asctime
//     ("Sun Nov  6 08:49:37 1994", a day below 10 after two blanks) forms. The names of days and
//     months are case-sensitive, a day name must be one of the seven but is not
//     checked against the date, the date must exist (no 31 Nov, 29 Feb only in leap
//     years), and the second may be 60. A two-digit year is the one of the hundred
//     years that end 50 years after now's (in 2026, 1977 to 2076). The wait is
//     rounded up to a whole second; a date not after now gives 0.
// Blanks and tabs around the value are ignored. Delta-seconds past what
// std::chrono::seconds holds give seconds::max(), a wait longer than any limit.
// Anything else, a sign or a fraction among them, gives nullopt.
// ParseRetryAfter("120", now) == 120 s.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

// Whether a reply's HTTP status says the service is busy for the rate (429 Too
// Many Requests, or 503, which proxies send for the same): the pace learns from it.
bool IsBusyStatus(int http_status);

// Whether a reply's status is one a batch waits out and sends again: the busy ones,
// and a balancer's 502 and 504 (its upstreams gone for a moment, or too slow).
bool IsWaitedStatus(int http_status);

// The tries of one item against a service that asks it to wait. The item is tried
// once; after each such reply (IsWaitedStatus) the caller asks After() whether to
// try again, and after how long:
//   - the first wait is what the reply's Retry-After said, or 1 s without one;
//   - each later one doubles the wait before it (from at least 1 s, growing no
//     further than kLongestGrowth), or is the reply's Retry-After when that is
//     longer: a service that refuses again after the wait it named is given longer;
//   - the item waits kMostWaiting in all at most: a wait that would take it past
//     that gives up instead, whatever the count of tries.
// A request that the service never processed (Unsent: the connection closed before
// any byte of its reply, an HTTP/2 stream refused) goes again at once up to
// kFreeResends times, then waits as above, within the same budget.
// On giving up it says why, in the words that go into the item's failure details:
// "HTTP 429 after 9 tries (242 s waited); the service asked to wait 2 s", or "...;
// the service named no wait". After it has given up it is not asked again.
class RetryPlan {
 public:
  static constexpr std::chrono::seconds kMostWaiting{300};
  static constexpr std::chrono::seconds kFirstOwnWait{1};
  static constexpr std::chrono::seconds kLongestGrowth{60};
  static constexpr int kFreeResends = 3;

  // What to do after a refusal: wait `wait` and try again, or (no wait) give up
  // with `failure`.
  struct Step {
    std::optional<std::chrono::seconds> wait;
    std::string failure;
  };

  // After a reply with that status, and the wait its Retry-After asked for
  // (ParseRetryAfter's result; nullopt when it had none, or none that could be read).
  Step After(int http_status, std::optional<std::chrono::seconds> retry_after);
  // After a request the service never processed, for `reason` (libcurl's words).
  Step Unsent(const std::string& reason);

 private:
  // The wait after this refusal, given what it asked for; nullopt when it is past
  // the budget.
  std::optional<std::chrono::seconds> Next(std::optional<std::chrono::seconds> asked);
  std::string Tried() const;

  int tries_ = 1;  // the first try is made before any reply
  int free_resends_ = 0;
  std::optional<std::chrono::seconds> last_wait_;
  std::chrono::seconds waited_{0};
};

}  // namespace snibo
