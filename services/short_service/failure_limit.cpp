/*
 * Counts failures in two tables, by client address and by login, under one mutex. Failed adds to
 * both in one locked step, while the two wait queries just read. A window is fixed by its first
 * failure: later ones raise the count but do not extend it.
 */
#include "failure_limit.h"

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "client_share.h"

namespace snibo::short_service {

int FailureLimit::Wait(const Table& table, const std::string& key, Clock::time_point now) {
  const auto found = table.find(key);
  if (found == table.end() || found->second.failures < kFailures) return 0;
  const auto left = found->second.start + kWindow - now;
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so 0.2 seconds left gives 1, not the 0 that means no wait.
  return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

void FailureLimit::Add(Table& table, const std::string& key, Clock::time_point now) {
  const auto over = [now](const Count& count) { return now - count.start >= kWindow; };
  auto found = table.find(key);
  if (found == table.end()) {
    // The full sweep runs just when the table is full; if no window has ended, the new key goes
    // uncounted.
    if (table.size() >= kTracked) std::erase_if(table, [&](const auto& entry) { return over(entry.second); });
    if (table.size() >= kTracked) return;
    found = table.emplace(key, Count{now, 0}).first;
  } else if (over(found->second)) {
    found->second = Count{now, 0};
  }
  ++found->second.failures;
}

int FailureLimit::AddressWait(std::string_view address, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  return Wait(addresses_, services::ClientShare(address), now);
}

int FailureLimit::LoginWait(std::string_view login, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  return Wait(logins_, std::string(login), now);
}

void FailureLimit::Failed(std::string_view address, std::string_view login, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  Add(addresses_, services::ClientShare(address), now);
  Add(logins_, std::string(login), now);
}

}  // namespace snibo::short_service
