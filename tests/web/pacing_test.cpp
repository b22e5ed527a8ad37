// The pace of a batch against services that limit their rate, on a simulated clock:
// what the fields of a reply announce, and whole batches against token buckets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "web/pacing.h"

namespace snibo {
namespace {

using namespace std::chrono_literals;
using Clock = Pacer::Clock;
using Seconds = std::chrono::duration<double>;

TEST(ReadRateHeader, ReadsEachFormServicesSend) {
  constexpr double kUnixNow = 1'800'000'000;
  const std::optional<double> none;
  const struct Row {
    std::vector<std::string> lines;
    std::optional<double> limit, window, remaining, reset;
  } rows[] = {
      {{"RateLimit-Policy: 40;w=1\r\n"}, 40, 1, none, none},
      {{"ratelimit-policy: 10;w=1, 1000;w=3600"}, 1000, 3600, none, none},  // the slowest
      {{"RateLimit-Policy: \"burst\";q=100;w=60, \"day\";q=1000;w=86400"}, 1000, 86400, none, none},
      {{"RateLimit: limit=40, remaining=9, reset=1"}, 40, none, 9, 1},
      {{"RateLimit-Policy: \"default\";q=40;w=1", "RateLimit: \"default\";r=0;t=2"}, 40, 1, 0, 2},
      {{"RateLimit-Limit: 40", "RateLimit-Remaining: 3", "RateLimit-Reset: 1"}, 40, none, 3, 1},
      {{"X-RateLimit-Limit: 60", "X-RateLimit-Remaining: 0", "X-RateLimit-Reset: 1800000030"}, 60, none, 0, 30},
      {{"X-RateLimit-Limit: 100, 100;w=60", "x-ratelimit-reset: 5"}, 100, 60, none, 5},
      {{"X-RateLimit-Reset: 1799999990"}, none, none, none, 0},  // a moment passed
      // Values that cannot be read, and other fields, change nothing.
      {{"RateLimit-Limit: -1", "RateLimit-Remaining: many", "X-RateLimit-Limit: 1e999", "Retry-After: 5",
        "RateLimitPolicy: 3", "RateLimit-Policy: ;w=1", "Rate: limit=4"},
       none, none, none, none},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lines.front());
    RateBudget budget;
    for (const std::string& line : r.lines) ReadRateHeader(line, budget, kUnixNow);
    EXPECT_EQ(budget.limit, r.limit);
    EXPECT_EQ(budget.window, r.window);
    EXPECT_EQ(budget.remaining, r.remaining);
    EXPECT_EQ(budget.reset, r.reset);
  }
}

TEST(Pacer, NothingIsPacedUntilARefusalOrABudget) {
  Pacer pacer;
  const Clock::time_point start{};
  for (int i = 0; i < 1000; ++i) {
    const Clock::time_point now = start + i * 1ms;
    EXPECT_LE(pacer.NextSend(), now);
    pacer.Sent(now);
    pacer.Admitted(now, now, {}, 7);
  }
  EXPECT_FALSE(pacer.Rate());
}

TEST(Pacer, AWaveOfRefusalsLowersTheRateOnce) {
  Pacer pacer;
  Clock::time_point now{};
  for (int i = 0; i < 10; ++i) pacer.Admitted(now, now + 1ms, {}, 8);
  now += 2ms;
  pacer.Refused(now - 1ms, now, {}, 7);
  ASSERT_TRUE(pacer.Rate());
  EXPECT_DOUBLE_EQ(*pacer.Rate(), 10 * Pacer::kBackOff);
  // The other requests of the same wave.
  for (int i = 0; i < 7; ++i) pacer.Refused(now - 1ms, now + 1ms, {}, 6 - i);
  EXPECT_DOUBLE_EQ(*pacer.Rate(), 10 * Pacer::kBackOff);
  EXPECT_GE(pacer.NextSend(), now + std::chrono::milliseconds(100));
}

TEST(Pacer, AnAnnouncedBudgetSetsThePaceAndHoldsWhenSpent) {
  Pacer pacer;
  const Clock::time_point now{};
  pacer.Admitted(now, now, {.limit = 40, .window = 1, .remaining = 30, .reset = 1}, 3);
  ASSERT_TRUE(pacer.Rate());
  EXPECT_DOUBLE_EQ(*pacer.Rate(), 40);
  // Probing never passes the service's word.
  for (int i = 0; i < 100; ++i) pacer.Admitted(now, now, {.limit = 40, .window = 1}, 3);
  EXPECT_DOUBLE_EQ(*pacer.Rate(), 40);
  // As many left as are still under way: the next waits for the window to renew.
  pacer.Admitted(now, now, {.remaining = 2, .reset = 3}, 2);
  EXPECT_EQ(pacer.NextSend(), now + 3s);
}

// A service that admits `rate` a second with a burst of `burst` (a token bucket,
// as nginx's limit_req and most services do), a batch of `items` with `in_flight`
// under way over a round trip of `round_trip`; refused items are sent again after
// the Retry-After of 1 s, doubling when refused again.
struct BatchRun {
  double seconds = 0;
  int refusals = 0;
};

BatchRun Simulate(double rate, double burst, bool announces, int items, int in_flight, Seconds round_trip) {
  using Time = Clock::time_point;
  const auto trip = std::chrono::duration_cast<Clock::duration>(round_trip);
  Pacer pacer;
  double tokens = burst;
  Time bucket_time{};
  struct Out {
    Time done, sent;
    int item;
    bool admitted;
    RateBudget budget;
  };
  std::deque<Out> out;  // in order of their replies (the round trip is fixed)
  struct Waiting {
    Time due;
    int item;
  };
  std::vector<Waiting> waiting;
  std::vector<int> refused(static_cast<std::size_t>(items), 0);
  int next_item = 0, ended = 0;
  BatchRun run;
  Time now{};
  while (ended < items) {
    // Send what may go now.
    while (static_cast<int>(out.size()) < in_flight && pacer.NextSend() <= now) {
      auto due = std::find_if(waiting.begin(), waiting.end(), [&](const Waiting& w) { return w.due <= now; });
      int item = -1;
      if (due != waiting.end()) {
        item = due->item;
        waiting.erase(due);
      } else if (next_item < items) {
        item = next_item++;
      } else {
        break;
      }
      pacer.Sent(now);
      const Time arrival = now + trip / 2;
      if (rate > 0) {
        tokens = std::min(burst, tokens + Seconds(arrival - bucket_time).count() * rate);
        bucket_time = arrival;
      }
      const bool admitted = rate <= 0 || tokens >= 1;
      if (admitted && rate > 0) tokens -= 1;
      RateBudget budget;
      if (announces) budget = {rate, 1, std::floor(std::max(tokens, 0.0)), (burst - tokens) / rate};
      out.push_back({now + trip, now, item, admitted, budget});
    }
    // The next moment something happens.
    Time next = Time::max();
    if (!out.empty()) next = out.front().done;
    for (const Waiting& w : waiting) {
      if (w.due > now) next = std::min(next, w.due);
    }
    const bool more = next_item < items ||
                      std::any_of(waiting.begin(), waiting.end(), [&](const Waiting& w) { return w.due <= now; });
    if (static_cast<int>(out.size()) < in_flight && more && pacer.NextSend() > now) {
      next = std::min(next, pacer.NextSend());
    }
    if (next == Time::max()) break;
    now = std::max(now, next);
    while (!out.empty() && out.front().done <= now) {
      const Out reply = out.front();
      out.pop_front();
      if (reply.admitted) {
        pacer.Admitted(reply.sent, now, reply.budget, out.size());
        ++ended;
      } else {
        ++run.refusals;
        pacer.Refused(reply.sent, now, reply.budget, out.size());
        const int tries = refused[static_cast<std::size_t>(reply.item)]++;
        waiting.push_back({now + std::chrono::duration_cast<Clock::duration>(Seconds(std::ldexp(1.0, tries))),
                           reply.item});
      }
    }
  }
  run.seconds = Seconds(now - Time{}).count();
  return run;
}

TEST(Pacer, KeepsToWhatALimitedServiceAdmits) {
  const struct Row {
    const char* name;
    double rate, burst;
    bool announces;
    Seconds round_trip;
    double most_refused;  // of the items
  } rows[] = {
      {"40/s, burst 10, loopback", 40, 10, false, 0.2ms, 0.10},
      {"40/s, burst 10, 50 ms away", 40, 10, false, 50ms, 0.10},
      {"40/s, no burst", 40, 1, false, 0.2ms, 0.10},
      {"10/s, burst 5", 10, 5, false, 1ms, 0.10},
      {"200/s, burst 50", 200, 50, false, 1ms, 0.10},
      {"40/s, burst 10, announced", 40, 10, true, 0.2ms, 0.02},
      {"40/s, burst 10, announced, 50 ms away", 40, 10, true, 50ms, 0.02},
  };
  constexpr int kItems = 300;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const BatchRun run = Simulate(r.rate, r.burst, r.announces, kItems, 8, r.round_trip);
    const double pace = (kItems - r.burst) / r.rate;  // the service's own
    EXPECT_LE(run.seconds, 1.5 * pace + 2) << run.refusals << " refused";
    EXPECT_LT(run.refusals, r.most_refused * kItems) << run.seconds << " s";
  }
}

TEST(Pacer, AnUnlimitedServiceIsNotSlowed) {
  const BatchRun run = Simulate(0, 0, false, 1000, 8, 50ms);
  EXPECT_EQ(run.refusals, 0);
  EXPECT_NEAR(run.seconds, 1000 / 8 * 0.050, 1e-6);
}

}  // namespace
}  // namespace snibo
