#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace snibo::short_service {

// Shortenings admitted per login, in memory: at most `per_second` a second on
// average, and as many at once after a second of quiet (a token bucket that holds
// `per_second` tokens and gains them back at `per_second` a second). Each login
// keeps one time point, the moment its bucket is full again, so a login that has
// been quiet for a second costs nothing to forget.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // The highest limit the command line takes; one nanosecond a shortening is still
  // whole at this rate.
  static constexpr int kMaxPerSecond = 1000000;
  // Logins kept at once. Only logins with a good key are counted, so accounts bound
  // them too; past this many, all of them busy within the last second, a further
  // login is told to wait a second for one to be forgotten.
  static constexpr std::size_t kTracked = 65536;

  // 0 (or less) admits everything; above kMaxPerSecond counts as kMaxPerSecond.
  explicit RateLimit(int per_second);

  // 0 when a shortening for the login is admitted now, and counts it; otherwise,
  // without counting it, whole seconds (at least 1) until the login's next one
  // would be. Safe to call from many threads at once.
  int Admit(std::string_view login, Clock::time_point now);

 private:
  const Clock::duration interval_;  // between shortenings at the steady rate
  const Clock::duration burst_;     // how far ahead of now a login may be booked
  std::mutex mutex_;
  // For each login, the moment its bucket is full again (the time one more
  // shortening at the steady rate would be due); one in the past is full.
  std::unordered_map<std::string, Clock::time_point> full_at_;
};

}  // namespace snibo::short_service
