#pragma once

// How fast a batch sends to a service that limits its rate. None of it reads a clock
// or waits: the caller passes the time and does the waiting (the transfer engine).

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>

namespace snibo {

// What a reply announced of the service's budget for this client, from any of the
// fields services and proxies send:
//   - RateLimit-Policy: 40;w=1  or  "default";q=40;w=1 (a list: the slowest counts);
//   - RateLimit: limit=40, remaining=9, reset=1  or  "default";r=9;t=1;
//   - RateLimit-Limit / -Remaining / -Reset, and X-RateLimit-Limit / -Remaining /
//     -Reset, whose reset may also be a moment in Unix seconds.
// A limit without a window is taken as a limit per second.
struct RateBudget {
  std::optional<double> limit{};      // requests in a window
  std::optional<double> window{};     // seconds
  std::optional<double> remaining{};  // requests left in this window
  std::optional<double> reset{};      // seconds until the window renews

  bool Any() const { return limit || remaining; }
  // Requests a second, when the limit is known.
  std::optional<double> Rate() const;
};

// Reads one header line of a reply ("RateLimit-Policy: 40;w=1\r\n") into `budget`;
// lines of other fields, and values that cannot be read, change nothing. `unix_now`
// is the time in Unix seconds, for a reset given as a moment.
void ReadRateHeader(std::string_view line, RateBudget& budget, double unix_now);

// The pace of one batch's requests. Until the service refuses one or announces a
// budget, nothing is paced: a service without limits is not slowed. Then:
//   - a refusal (429, or a 503, which proxies send for the same) sets the rate to a
//     fifth below what the service admitted before it, which becomes the ceiling:
//     before any pace, the successes of the last second (a burst answered at once
//     tells nothing of a rate); at a pace, the rate of the last kRecent successes
//     (at most the pace in use), which follows a pace that has just grown. Refusals
//     of requests sent before that moment teach nothing more (they went in one
//     wave);
//   - while nothing is refused, successes raise the rate, fourfold a second up to
//     95 % of the ceiling and by 5 % a second beyond it, so that the pace probes
//     upward. Until a second refusal it grows fourfold all the way: what the first
//     one learns counts the service's burst rather than its rate;
//   - an announced limit (RateBudget::Rate) sets the rate at once and caps the
//     probing; an announced budget with nothing left (counting the requests still
//     under way) holds every request until its window renews.
// Requests go out at least one interval (1 / rate) apart.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kBackOff = 0.8;
  static constexpr double kSlowest = 1.0 / 60;  // one a minute
  static constexpr double kFastProbe = 4;     // the rate's growth a second
  static constexpr double kSlowProbe = 1.05;
  static constexpr double kNearCeiling = 0.95;
  static constexpr std::size_t kRecent = 12;  // successes a paced rate is measured over

  // The earliest moment the next request may go; one not after now: at once.
  Clock::time_point NextSend() const { return std::max(next_, held_until_); }
  // Requests a second; nullopt while nothing is paced.
  std::optional<double> Rate() const { return rate_; }

  // A request went out at `now`.
  void Sent(Clock::time_point now);
  // The reply to a request sent at `sent` came at `now` and was not a refusal;
  // `under_way` requests are still out.
  void Admitted(Clock::time_point sent, Clock::time_point now, const RateBudget& budget, std::size_t under_way);
  // The reply was a refusal for the rate (429, 503).
  void Refused(Clock::time_point sent, Clock::time_point now, const RateBudget& budget, std::size_t under_way);

 private:
  void Announced(Clock::time_point now, const RateBudget& budget, std::size_t under_way);
  void SetRate(double rate, Clock::time_point now);

  std::optional<double> rate_;
  std::optional<double> ceiling_;  // the rate at the last refusal, or the announced one
  bool announced_ = false;         // the ceiling is the service's word
  int refusals_ = 0;               // that set the rate
  Clock::time_point next_{};
  Clock::time_point held_until_{};  // a spent budget's window renews
  std::optional<Clock::time_point> cut_at_;  // when a refusal last set the rate
  Clock::time_point grown_at_{};             // when the rate last grew or was set
  std::deque<Clock::time_point> admitted_;   // replies of the last second
};

}  // namespace snibo
