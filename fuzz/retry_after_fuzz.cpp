// ParseRetryAfter on any value, against a plain reading of delta-seconds (digits
// alone, the number held up to seconds::max() and no further), and the plan that
// waits it out: whatever the value, an item waits at most kMostWaiting in all, and
// every wait after the first is at least twice kFirstOwnWait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "web/retry_after.h"

namespace {

using std::chrono::seconds;

std::optional<seconds> ExpectedDelta(std::string_view digits) {
  const std::string most = std::to_string(seconds::max().count());
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.size() > most.size() || (digits.size() == most.size() && digits > most)) return seconds::max();
  return seconds(digits.empty() ? 0 : std::stoll(std::string(digits)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  // A fixed moment: 2026-06-01, so that two-digit years are read the same each run.
  const std::chrono::system_clock::time_point now = std::chrono::sys_days{std::chrono::year(2026) / 6 / 1};
  const std::optional<seconds> wait = snibo::ParseRetryAfter(value, now);

  std::string_view trimmed = value;
  trimmed.remove_prefix(std::min(trimmed.find_first_not_of(" \t"), trimmed.size()));
  trimmed = trimmed.substr(0, trimmed.find_last_not_of(" \t") + 1);
  const bool digits_alone = !trimmed.empty() && trimmed.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits_alone) {
    if (wait != ExpectedDelta(trimmed)) std::abort();
  } else if (wait) {
    // A date: its letters are the only way to it, and years end at 9999.
    if (trimmed.empty() || trimmed.front() < 'A' || trimmed.front() > 'Z') std::abort();
    if (*wait < seconds(0) || *wait > seconds(253402300800)) std::abort();
  }

  snibo::RetryPlan plan;
  seconds waited{0};
  for (int reply = 0; reply < 10; ++reply) {
    const snibo::RetryPlan::Step step = plan.After(429, wait);
    if (!step.wait) {
      if (step.failure.empty()) std::abort();
      break;
    }
    if (*step.wait < seconds(0)) std::abort();
    if (reply > 0 && *step.wait < 2 * snibo::RetryPlan::kFirstOwnWait) std::abort();
    waited += *step.wait;
  }
  if (waited > snibo::RetryPlan::kMostWaiting) std::abort();
  return 0;
}
