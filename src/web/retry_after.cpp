#include "web/retry_after.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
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

// Reads a date from the front of the text, piece by piece; each piece that is not
// there leaves the reader failed, and a failed reader reads nothing more.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && rest_.empty(); }

  // Whether the text goes on with `literal` (taken if so); never fails the reader.
  bool Take(std::string_view literal) {
    if (!ok_ || !rest_.starts_with(literal)) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }
  void Expect(std::string_view literal) { ok_ = Take(literal); }

  // Exactly `count` decimal digits.
  int Digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; ok_ && i < count; ++i) {
      if (rest_.empty() || rest_.front() < '0' || rest_.front() > '9') {
        ok_ = false;
        break;
      }
      value = value * 10 + (rest_.front() - '0');
      rest_.remove_prefix(1);
    }
    return value;
  }

  // The index of the name the text goes on with (no name of a list starts another).
  template <std::size_t N>
  int OneOf(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; ok_ && i < N; ++i) {
      if (Take(names[i])) return static_cast<int>(i);
    }
    ok_ = false;
    return 0;
  }

  // "hh:mm:ss", each in range (a second of 60 for a leap second); as seconds of the day.
  seconds TimeOfDay() {
    const int hour = Digits(2);
    Expect(":");
    const int minute = Digits(2);
    Expect(":");
    const int second = Digits(2);
    if (hour > 23 || minute > 59 || second > 60) ok_ = false;
    return std::chrono::hours(hour) + std::chrono::minutes(minute) + seconds(second);
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

// The moment a date names, when the date exists. In whole seconds: years 0 to 9999
// do not all fit in the clock's own unit.
std::optional<std::chrono::sys_seconds> Moment(int year, int month, int day, seconds time_of_day) {
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + time_of_day;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", read after the day name and its comma.
std::optional<std::chrono::sys_seconds> ImfFixdate(Reader& reader) {
  reader.Expect(" ");
  const int day = reader.Digits(2);
  reader.Expect(" ");
  const int month = reader.OneOf(kMonths) + 1;
  reader.Expect(" ");
  const int year = reader.Digits(4);
  reader.Expect(" ");
  const seconds time = reader.TimeOfDay();
  reader.Expect(" GMT");
  if (!reader.AtEnd()) return std::nullopt;
  return Moment(year, month, day, time);
}

// "Sunday, 06-Nov-94 08:49:37 GMT", read after the day name and its comma.
std::optional<std::chrono::sys_seconds> Rfc850Date(Reader& reader, system_clock::time_point now) {
  reader.Expect(" ");
  const int day = reader.Digits(2);
  reader.Expect("-");
  const int month = reader.OneOf(kMonths) + 1;
  reader.Expect("-");
  const int two_digits = reader.Digits(2);
  reader.Expect(" ");
  const seconds time = reader.TimeOfDay();
  reader.Expect(" GMT");
  if (!reader.AtEnd()) return std::nullopt;
  // Of the years ending in those digits, the one in the hundred years that end 50
  // years after now's.
  const std::chrono::year_month_day today(std::chrono::floor<std::chrono::days>(now));
  const int this_year = static_cast<int>(today.year());
  const int lowest = this_year - 49;
  const int year = lowest + ((two_digits - lowest) % 100 + 100) % 100;
  return Moment(year, month, day, time);
}

// "Sun Nov  6 08:49:37 1994", read after the day name.
std::optional<std::chrono::sys_seconds> AsctimeDate(Reader& reader) {
  reader.Expect(" ");
  const int month = reader.OneOf(kMonths) + 1;
  reader.Expect(" ");
  const int day = reader.Take(" ") ? reader.Digits(1) : reader.Digits(2);
  reader.Expect(" ");
  const seconds time = reader.TimeOfDay();
  reader.Expect(" ");
  const int year = reader.Digits(4);
  if (!reader.AtEnd()) return std::nullopt;
  return Moment(year, month, day, time);
}

std::optional<std::chrono::sys_seconds> HttpDate(std::string_view text, system_clock::time_point now) {
  Reader long_day(text);
  long_day.OneOf(kLongDays);
  if (long_day.Take(",")) return Rfc850Date(long_day, now);
  Reader short_day(text);
  short_day.OneOf(kShortDays);
  if (short_day.Take(",")) return ImfFixdate(short_day);
  return AsctimeDate(short_day);
}

std::optional<seconds> DeltaSeconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMost = std::numeric_limits<seconds::rep>::max();
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value > (kMost - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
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

RetryPlan::Step RetryPlan::After(int http_status, std::optional<seconds> retry_after) {
  seconds wait = kFirstOwnWait;
  if (retry_after) {
    wait = *retry_after;
  } else {
    // Doubled for each earlier reply that named no wait; shifted no further than
    // the longest wait needs.
    wait = std::min(kLongestOwnWait, kFirstOwnWait * (std::int64_t{1} << std::min(own_waits_, 16)));
    ++own_waits_;
  }
  // The wait alone is compared first: added to what was waited, the largest
  // Retry-After would overflow.
  if (tries_ <= kMostRetries && wait <= kMostWaiting && waited_ + wait <= kMostWaiting) {
    ++tries_;
    waited_ += wait;
    return {wait, ""};
  }
  std::string failure = "HTTP " + std::to_string(http_status) + " after " + Plural(tries_, "try", "tries");
  if (waited_ > seconds(0)) failure += " (" + std::to_string(waited_.count()) + " s waited)";
  failure += retry_after ? "; the service asked to wait " + std::to_string(retry_after->count()) + " s"
                         : "; the service named no wait";
  return {std::nullopt, failure};
}

AdaptiveInFlight::AdaptiveInFlight(int maximum) : maximum_(std::max(1, maximum)), limit_(maximum_) {}

void AdaptiveInFlight::TooManyRequests() {
  limit_ = std::max(1, limit_ / 2);
  successes_ = 0;
}

void AdaptiveInFlight::Succeeded() {
  if (limit_ == maximum_) return;
  if (++successes_ < kSuccessesToGrow) return;
  ++limit_;
  successes_ = 0;
}

}  // namespace snibo
