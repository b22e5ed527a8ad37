#include "rate_limit.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace snibo::short_service {

namespace {

std::chrono::nanoseconds IntervalOf(int per_second) {
  if (per_second <= 0) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(std::chrono::seconds(1)) / std::min(per_second, RateLimit::kMaxPerSecond);
}

}  // namespace

RateLimit::RateLimit(int per_second)
    : interval_(IntervalOf(per_second)),
      burst_(per_second <= 0 ? Clock::duration::zero() : interval_ * (std::min(per_second, kMaxPerSecond) - 1)) {}

int RateLimit::Admit(std::string_view login, Clock::time_point now) {
  if (interval_ == Clock::duration::zero()) return 0;
  const std::lock_guard lock(mutex_);
  auto found = full_at_.find(std::string(login));
  if (found == full_at_.end()) {
    if (full_at_.size() >= kTracked) {
      // A full bucket is what a new login gets anyway: forgetting those changes nothing.
      std::erase_if(full_at_, [now](const auto& entry) { return entry.second <= now; });
      if (full_at_.size() >= kTracked) return 1;
    }
    found = full_at_.emplace(std::string(login), now).first;
  }
  Clock::time_point& full_at = found->second;
  const Clock::time_point from = std::max(full_at, now);
  // Booking one more shortening would take the login more than a burst ahead of
  // now; it may be booked once that is no longer so, a wait above 0 that rounds up
  // to a second or more.
  if (from - now > burst_) {
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(from - burst_ - now).count());
  }
  full_at = from + interval_;
  return 0;
}

}  // namespace snibo::short_service
