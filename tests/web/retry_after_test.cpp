/*
 * Checks how a server's Retry-After value becomes a wait, and how a run of refusals becomes either
 * a next wait or a final failure. Both halves walk tables and compare text, with Shown turning an
 * optional number of seconds into the form the rows spell out. Parsing keeps nothing between rows
 * and is handed its own "now", so results do not depend on the machine's clock. A retry plan does
 * carry state, so each scenario feeds its replies in order to one fresh plan. The test itself
 * sleeps for none of this: the totals in the failure texts are sums of the waits handed out.
 */
#include "web/retry_after.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace snibo {
namespace {

using std::chrono::seconds;
using namespace std::chrono_literals;

// 6 November 1994, 08:49:37 GMT, the date the examples of HTTP use.
constexpr std::chrono::sys_seconds kExampleDate = std::chrono::sys_days{1994y / 11 / 6} + 8h + 49min + 37s;

// The wait as text: "120 s", or "none".
std::string Shown(std::optional<seconds> wait) { return wait ? std::to_string(wait->count()) + " s" : "none"; }

// The expected counts pin down edge rules. A seconds field of 60 counts as the following midnight:
// from 08:49:37 to 24:00:00 is 54623 s, while 61 is refused. With now at 31 December 2026, year 76
// reads as 2076, but 77 would lie 50 years and a day ahead, so it reads as 1977 and the wait is 0
// s. The step from 2070 to 2110 is 14609 days, not 14610, because 2100 is no leap year.
TEST(ParseRetryAfter, ReadsDeltaSecondsAndTheThreeDateForms) {
  // Thirty seconds ahead of the example date, so all three spellings of that date must give the
  // same 30 s.
  const std::chrono::system_clock::time_point before = kExampleDate - 30s;
  struct Row {
    const char* value;
    // Finer than whole seconds, which the rows with 500ms and 1ms need to show the rounding up.
    std::chrono::system_clock::time_point now;
    // As text, a date already past ("0 s", go at once) stays distinct from a value that cannot be
    // read ("none").
    std::string want;
  } rows[] = {
      {"120", before, "120 s"},
      {"0", before, "0 s"},
      {"007", before, "7 s"},
      {" \t5 ", before, "5 s"},
      {"9223372036854775807", before, "9223372036854775807 s"},
      {"Sun, 06 Nov 1994 08:49:37 GMT", before, "30 s"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", before, "30 s"},
      {"Sun Nov  6 08:49:37 1994", before, "30 s"},
      {"Wed Nov 16 08:49:37 1994", before, "864030 s"},
      // A fraction of a second still to come is waited out whole.
      {"Sun, 06 Nov 1994 08:49:37 GMT", before + 500ms, "30 s"},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExampleDate - 1ms, "1 s"},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExampleDate, "0 s"},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExampleDate + 1h, "0 s"},
      {"Sat, 01 Jan 0000 00:00:00 GMT", before, "0 s"},
      {"Fri, 31 Dec 9999 23:59:59 GMT", kExampleDate, "252618189022 s"},
      {"Sun, 06 Nov 1994 23:59:60 GMT", kExampleDate, "54623 s"},
      {"Tue, 29 Feb 2000 00:00:00 GMT", kExampleDate, "167670623 s"},
      // The day name is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", before, "30 s"},
      // Two-digit years: within 50 years after now's, else a century earlier.
      {"Friday, 01-Jan-27 00:00:00 GMT", std::chrono::sys_days{2026y / 12 / 31}, "86400 s"},
      {"Friday, 01-Jan-76 00:00:00 GMT", std::chrono::sys_days{2026y / 12 / 31}, "1546387200 s"},
      {"Friday, 01-Jan-77 00:00:00 GMT", std::chrono::sys_days{2026y / 12 / 31}, "0 s"},
      {"Friday, 01-Jan-10 00:00:00 GMT", std::chrono::sys_days{2070y / 1 / 1}, "1262217600 s"},
      // Junk, signs, fractions, overflow, and dates that do not exist or are not quite HTTP-dates.
      {"", before, "none"},
      {"   ", before, "none"},
      {"-1", before, "none"},
      {"+1", before, "none"},
      {"1.5", before, "none"},
      {"12 s", before, "none"},
      // Too large to hold: longer than any wait, held as the largest.
      {"9223372036854775808", before, "9223372036854775807 s"},
      {"99999999999999999999999", before, "9223372036854775807 s"},
      {" 000099999999999999999999999999999999999999999 ", before, "9223372036854775807 s"},
      {"99999999999999999999999x", before, "none"},
      {"-99999999999999999999999", before, "none"},
      {"soon", before, "none"},
      {"Sun, 06 Nov 1994 08:49:37 UTC", before, "none"},
      {"Sun, 06 Nov 1994 08:49:37 gmt", before, "none"},
      {"Sun, 06 nov 1994 08:49:37 GMT", before, "none"},
      {"Sun, 6 Nov 1994 08:49:37 GMT", before, "none"},
      {"Sun, 06 Nov 94 08:49:37 GMT", before, "none"},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", before, "none"},
      {"Sun, 06 Nov 1994 08:49 GMT", before, "none"},
      {"Sun, 06 Nov 1994 084937 GMT", before, "none"},
      {"Sun,06 Nov 1994 08:49:37 GMT", before, "none"},
      {"Sun, 31 Nov 1994 08:49:37 GMT", before, "none"},
      {"Sun, 29 Feb 1995 08:49:37 GMT", before, "none"},
      {"Sun, 00 Nov 1994 08:49:37 GMT", before, "none"},
      {"Sun, 06 Nov 1994 24:00:00 GMT", before, "none"},
      {"Sun, 06 Nov 1994 08:60:00 GMT", before, "none"},
      {"Sun, 06 Nov 1994 08:49:61 GMT", before, "none"},
      {"Dim, 06 Nov 1994 08:49:37 GMT", before, "none"},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", before, "none"},
      {"Sun, 06-Nov-94 08:49:37 GMT", before, "none"},
      {"Sunday 06-Nov-94 08:49:37 GMT", before, "none"},
      {"Sun Nov 6 08:49:37 1994", before, "none"},
      {"Sun Nov  6 08:49:37 1994 GMT", before, "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(Shown(ParseRetryAfter(row.value, row.now)), row.want);
  }
}

// Each wait is the larger of the named one and double the last, the doubling alone stopping at 60
// s: after 10 s an unnamed wait is 20 s, a named 45 s beats 40 s, and 90 s is kept whole. The plan
// gives up when the next wait would take the sum past 300 s: 243 + 60 is too much, 240 + 60 just
// fits.
TEST(RetryPlan, WaitsLongerEachTimeWithinFiveMinutesAndGivesUpWithTheDetails) {
  // A refusal: its status and Retry-After (or, status 0, a request never processed);
  // and what the plan says to it, a wait ("2 s") or the failure's details.
  struct Reply {
    int status;
    std::optional<seconds> retry_after;
    // Matched whole, so the count of tries, the seconds waited and the wording are all part of
    // what is checked.
    std::string want;
  };
  struct Row {
    const char* name;
    std::vector<Reply> replies;
  };
  // Immediate resends do not restart the doubling. In the last row, 299 s followed by a fresh 1 s
  // would still fit in 300 s, yet the plan gives up, since the next wait is 60 s. The row with the
  // largest Retry-After also needs the sum with the 10 s already waited not to overflow.
  const Row rows[] = {
      {"no Retry-After: 1 s doubling, to a minute, until five minutes are spent",
       {{503, {}, "1 s"},
        {503, {}, "2 s"},
        {503, {}, "4 s"},
        {503, {}, "8 s"},
        {503, {}, "16 s"},
        {503, {}, "32 s"},
        {503, {}, "60 s"},
        {503, {}, "60 s"},
        {503, {}, "60 s"},
        {503, {}, "HTTP 503 after 10 tries (243 s waited); the service named no wait"}}},
      // A proxy that names 1 s each time but admits a few a minute.
      {"refused again after the named wait: doubling from it",
       {{429, 1s, "1 s"}, {429, 1s, "2 s"}, {429, 1s, "4 s"}, {429, 1s, "8 s"}, {429, 1s, "16 s"}, {429, 1s, "32 s"}}},
      {"a named wait longer than the doubling is kept",
       {{429, 2s, "2 s"}, {429, 10s, "10 s"}, {503, {}, "20 s"}, {429, 45s, "45 s"}, {502, {}, "60 s"},
        {429, 90s, "90 s"}, {429, 2s, "60 s"},
        {429, 2s, "HTTP 429 after 8 tries (287 s waited); the service asked to wait 2 s"}}},
      {"a wait of nothing is doubled from a second", {{429, 0s, "0 s"}, {429, 0s, "2 s"}, {504, 0s, "4 s"}}},
      {"over five minutes gives up at once",
       {{429, 301s, "HTTP 429 after 1 try; the service asked to wait 301 s"}}},
      {"the largest Retry-After there is",
       {{429, 10s, "10 s"},
        {429, seconds::max(),
         "HTTP 429 after 2 tries (10 s waited); the service asked to wait 9223372036854775807 s or more"}}},
      {"five minutes in all",
       {{429, 300s, "300 s"}, {429, 1s, "HTTP 429 after 2 tries (300 s waited); the service asked to wait 1 s"}}},
      {"a wait past five minutes in all gives up before it",
       {{429, 120s, "120 s"},
        {503, 120s, "120 s"},
        {503, 61s, "HTTP 503 after 3 tries (240 s waited); the service asked to wait 61 s"}}},
      {"the longest Retry-After that fits", {{429, 240s, "240 s"}, {429, 60s, "60 s"}}},
      {"a request never processed goes again at once three times, then waits",
       {{0, {}, "0 s"}, {0, {}, "0 s"}, {0, {}, "0 s"}, {0, {}, "1 s"}, {0, {}, "2 s"}, {502, {}, "4 s"}}},
      {"within the same budget",
       {{429, 299s, "299 s"}, {0, {}, "0 s"}, {0, {}, "0 s"}, {0, {}, "0 s"},
        {0, {}, "Connection died, after 5 tries (299 s waited)"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new plan for each scenario, since tries, time waited and the doubling add up within one.
    RetryPlan plan;
    for (const Reply& reply : row.replies) {
      SCOPED_TRACE(reply.want);
      // The text given to Unsent comes back at the head of the failure if the plan gives up there.
      const RetryPlan::Step step =
          reply.status == 0 ? plan.Unsent("Connection died") : plan.After(reply.status, reply.retry_after);
      // Tests whether a wait is present, not its length: a wait of 0 s still means another try.
      EXPECT_EQ(step.wait ? Shown(step.wait) : step.failure, reply.want);
      if (step.wait) {
        EXPECT_EQ(step.failure, "");
      }
    }
  }
}

// The busy statuses are a subset of the waited ones: 502 and 504 are waited out but do not count
// as busy.
TEST(RetryPlan, TheBusyStatusesTeachThePaceAndTheBalancersAreWaitedOutToo) {
  for (const int status : {429, 503}) EXPECT_TRUE(IsBusyStatus(status)) << status;
  for (const int status : {200, 400, 401, 404, 500, 502, 504}) EXPECT_FALSE(IsBusyStatus(status)) << status;
  for (const int status : {429, 502, 503, 504}) EXPECT_TRUE(IsWaitedStatus(status)) << status;
  // 501 and 505 sit just outside 502 to 504, so a range check that is off by one fails here.
  for (const int status : {200, 400, 401, 404, 500, 501, 505}) EXPECT_FALSE(IsWaitedStatus(status)) << status;
}

}  // namespace
}  // namespace snibo
