#include "web/retry_after.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace snibo {

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The fields of a date as one of the three forms writes them.
struct DateFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Reads the whole of `text` as `form` says, or nullopt. In a form, 'a' stands for a
// day name of kShortDays, 'A' for one of kLongDays and 'b' for a month of kMonths
// (no name of a list starts another); 'd', 'y', 'h', 'i', 's' each for one decimal
// digit of the day, year, hour, minute or second; '_' for a blank or a digit of the
// day; any other byte for itself. A two-digit year is read as written.
std::optional<DateFields> ReadDate(std::string_view text, std::string_view form) {
  DateFields date;
  for (const char want : form) {
    if (want == 'a' || want == 'A' || want == 'b') {
      using Names = std::span<const std::string_view>;
      const Names names = want == 'a' ? Names(kShortDays) : want == 'A' ? Names(kLongDays) : Names(kMonths);
      const auto name =
          std::find_if(names.begin(), names.end(), [&](std::string_view n) { return text.starts_with(n); });
      if (name == names.end()) return std::nullopt;
      if (want == 'b') date.month = static_cast<int>(name - names.begin()) + 1;
      text.remove_prefix(name->size());
      continue;
    }
    if (text.empty()) return std::nullopt;
    const char got = text.front();
    text.remove_prefix(1);
    int* const field = want == 'd' || want == '_' ? &date.day
                       : want == 'y'                ? &date.year
                       : want == 'h'                ? &date.hour
                       : want == 'i'                ? &date.minute
                       : want == 's'                ? &date.second
                                                    : nullptr;
    if (field == nullptr) {
      if (got != want) return std::nullopt;
      continue;
    }
    if (want == '_' && got == ' ') continue;
    if (got < '0' || got > '9') return std::nullopt;
    *field = *field * 10 + (got - '0');
  }
  if (!text.empty()) return std::nullopt;
  return date;
}

// The moment an HTTP-date names, when it is one and the date exists. In whole
// seconds: years 0 to 9999 do not all fit in the clock's own unit.
std::optional<std::chrono::sys_seconds> HttpDate(std::string_view text, system_clock::time_point now) {
  std::optional<DateFields> date = ReadDate(text, "a, dd b yyyy hh:ii:ss GMT");  // IMF-fixdate
  if (!date) date = ReadDate(text, "a b _d hh:ii:ss yyyy");                       // asctime
  if (!date) {
    date = ReadDate(text, "A, dd-b-yy hh:ii:ss GMT");  // RFC 850
    if (!date) return std::nullopt;
    // Of the years ending in those digits, the one in the hundred years that end 50
    // years after now's.
    const std::chrono::year_month_day today(std::chrono::floor<std::chrono::days>(now));
    const int lowest = static_cast<int>(today.year()) - 49;
    date->year = lowest + ((date->year - lowest) % 100 + 100) % 100;
  }
  // A second of 60 is a leap second.
  if (date->hour > 23 || date->minute > 59 || date->second > 60) return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year(date->year),
                                        std::chrono::month(static_cast<unsigned>(date->month)),
                                        std::chrono::day(static_cast<unsigned>(date->day))};
  if (!day.ok()) return std::nullopt;
  return std::chrono::sys_days(day) + std::chrono::hours(date->hour) + std::chrono::minutes(date->minute) +
         seconds(date->second);
}

// A number too large to hold asks for longer than any wait there is: it is held as
// the largest one, which every limit refuses.
std::optional<seconds> DeltaSeconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMost = std::numeric_limits<seconds::rep>::max();
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    value = value > (kMost - digit) / 10 ? kMost : value * 10 + digit;
  }
  return seconds(value);
}

std::string Plural(std::int64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::optional<seconds> ParseRetryAfter(std::string_view value, system_clock::time_point now) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (!value.empty() && value.front() >= '0' && value.front() <= '9') return DeltaSeconds(value);
  const std::optional<std::chrono::sys_seconds> date = HttpDate(value, now);
  if (!date) return std::nullopt;
  // The date is a whole second, so the wait rounded up is the date less now's
  // whole seconds, and none for a date not after now.
  return std::max(seconds(0), *date - std::chrono::floor<seconds>(now));
}

bool IsBusyStatus(int http_status) { return http_status == 429 || http_status == 503; }

bool IsWaitedStatus(int http_status) { return IsBusyStatus(http_status) || http_status == 502 || http_status == 504; }

std::optional<seconds> RetryPlan::Next(std::optional<seconds> asked) {
  seconds wait = asked.value_or(kFirstOwnWait);
  if (last_wait_) wait = std::max(wait, std::min(kLongestGrowth, std::max(*last_wait_, kFirstOwnWait) * 2));
  // The wait alone is compared first: added to what was waited, the largest
  // Retry-After would overflow.
  if (wait > kMostWaiting || waited_ + wait > kMostWaiting) return std::nullopt;
  ++tries_;
  waited_ += wait;
  last_wait_ = wait;
  return wait;
}

std::string RetryPlan::Tried() const {
  std::string tried = "after " + Plural(tries_, "try", "tries");
  if (waited_ > seconds(0)) tried += " (" + std::to_string(waited_.count()) + " s waited)";
  return tried;
}

RetryPlan::Step RetryPlan::After(int http_status, std::optional<seconds> retry_after) {
  if (const std::optional<seconds> wait = Next(retry_after)) return {wait, ""};
  std::string failure = "HTTP " + std::to_string(http_status) + " " + Tried();
  if (!retry_after) {
    failure += "; the service named no wait";
  } else {
    // The largest wait stands for every number too large to read as well.
    failure += "; the service asked to wait " + std::to_string(retry_after->count()) + " s" +
               (*retry_after == seconds::max() ? " or more" : "");
  }
  return {std::nullopt, failure};
}

RetryPlan::Step RetryPlan::Unsent(const std::string& reason) {
  if (free_resends_ < kFreeResends) {
    ++free_resends_;
    ++tries_;
    return {seconds(0), ""};
  }
  if (const std::optional<seconds> wait = Next(std::nullopt)) return {wait, ""};
  return {std::nullopt, reason + ", " + Tried()};
}

}  // namespace snibo
