#include "web/pacing.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace snibo {

namespace {

using Seconds = std::chrono::duration<double>;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A number of zero or more ("40", "1.5"); nullopt for anything else.
std::optional<double> Number(std::string_view text) {
  text = Trim(text);
  if (text.empty() || !(text.front() >= '0' && text.front() <= '9')) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// One member of a list field: its first item and its key=value parameters, split
// at ";" ("40;w=1", "\"default\";q=40;w=1", "limit=40").
struct Member {
  std::string_view item;
  std::vector<std::pair<std::string_view, std::string_view>> parameters;

  std::optional<double> Parameter(std::string_view key) const {
    for (const auto& [name, value] : parameters) {
      if (SameName(name, key)) return Number(value);
    }
    return std::nullopt;
  }
};

std::vector<Member> Members(std::string_view value) {
  std::vector<Member> members;
  std::size_t at = 0;
  while (at <= value.size()) {
    const std::size_t comma = std::min(value.find(',', at), value.size());
    std::string_view part = value.substr(at, comma - at);
    Member member;
    bool first = true;
    std::size_t from = 0;
    while (from <= part.size()) {
      const std::size_t semicolon = std::min(part.find(';', from), part.size());
      const std::string_view piece = Trim(part.substr(from, semicolon - from));
      if (first) {
        member.item = piece;
        first = false;
      } else if (const std::size_t equals = piece.find('='); equals != std::string_view::npos) {
        member.parameters.emplace_back(Trim(piece.substr(0, equals)), Trim(piece.substr(equals + 1)));
      }
      from = semicolon + 1;
    }
    if (!member.item.empty() || !member.parameters.empty()) members.push_back(std::move(member));
    at = comma + 1;
  }
  return members;
}

// A window's seconds: at least a millisecond, so that a rate is finite.
std::optional<double> Window(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return std::max(*seconds, 0.001);
}

// RateLimit-Policy: the slowest of the policies listed.
void ReadPolicy(std::string_view value, RateBudget& budget) {
  for (const Member& member : Members(value)) {
    std::optional<double> quota = Number(member.item);  // draft 7: "40;w=1"
    if (!quota) quota = member.Parameter("q");          // later drafts: "\"name\";q=40;w=1"
    if (!quota) continue;
    const double window = Window(member.Parameter("w")).value_or(1.0);
    if (!budget.limit || *quota / window < *budget.limit / budget.window.value_or(1.0)) {
      budget.limit = quota;
      budget.window = window;
    }
  }
}

// RateLimit: "limit=40, remaining=9, reset=1" or "\"name\";r=9;t=1".
void ReadRateLimit(std::string_view value, RateBudget& budget) {
  for (const Member& member : Members(value)) {
    if (const std::size_t equals = member.item.find('='); equals != std::string_view::npos) {
      const std::string_view key = Trim(member.item.substr(0, equals));
      const std::optional<double> number = Number(member.item.substr(equals + 1));
      if (!number) continue;
      if (SameName(key, "limit")) budget.limit = number;
      if (SameName(key, "remaining")) budget.remaining = number;
      if (SameName(key, "reset")) budget.reset = number;
      continue;
    }
    if (const auto r = member.Parameter("r")) budget.remaining = std::min(*r, budget.remaining.value_or(*r));
    if (const auto t = member.Parameter("t")) budget.reset = std::max(*t, budget.reset.value_or(*t));
  }
}

}  // namespace

std::optional<double> RateBudget::Rate() const {
  if (!limit) return std::nullopt;
  return *limit / window.value_or(1.0);
}

void ReadRateHeader(std::string_view line, RateBudget& budget, double unix_now) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = Trim(line.substr(0, colon));
  const std::string_view value = Trim(line.substr(colon + 1));
  if (SameName(name, "RateLimit-Policy")) return ReadPolicy(value, budget);
  if (SameName(name, "RateLimit")) return ReadRateLimit(value, budget);
  if (name.size() > 2 && SameName(name.substr(0, 2), "X-")) name.remove_prefix(2);
  if (!SameName(name.substr(0, std::min<std::size_t>(name.size(), 10)), "RateLimit-")) return;
  const std::string_view which = name.substr(10);
  const std::vector<Member> members = Members(value);
  if (members.empty()) return;
  const std::optional<double> number = Number(members.front().item);
  if (!number) return;
  if (SameName(which, "Limit")) {
    budget.limit = number;
    // "100, 100;w=60": the window stands with a policy after the number.
    for (const Member& member : members) {
      if (const auto w = member.Parameter("w")) budget.window = Window(w);
    }
  } else if (SameName(which, "Remaining")) {
    budget.remaining = number;
  } else if (SameName(which, "Reset")) {
    // A moment in Unix seconds (GitHub's and others'), or seconds from now.
    budget.reset = *number > 1e9 ? std::max(0.0, *number - unix_now) : *number;
  }
}

void Pacer::SetRate(double rate, Clock::time_point now) {
  rate_ = std::max(rate, kSlowest);
  // The next request keeps to the new interval from now on, sooner or later.
  const auto interval = std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / *rate_));
  next_ = std::min(next_, now + interval);
}

void Pacer::Sent(Clock::time_point now) {
  if (!rate_) return;
  const auto interval = std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / *rate_));
  // A pause (nothing to send) earns no burst: the interval counts from the later.
  next_ = std::max(next_, now) + interval;
}

void Pacer::Announced(Clock::time_point now, const RateBudget& budget, std::size_t under_way) {
  if (const std::optional<double> rate = budget.Rate()) {
    const bool first = !announced_;
    announced_ = true;
    ceiling_ = *rate;
    // The service's word sets the pace; after a refusal it only caps the probing.
    if (first || !cut_at_ || rate_ > ceiling_) {
      SetRate(*rate, now);
      grown_at_ = now;
    }
  }
  // Nothing left in this window, counting what is still out: wait for the next.
  if (budget.remaining && budget.reset && *budget.remaining <= static_cast<double>(under_way)) {
    held_until_ = std::max(held_until_, now + std::chrono::duration_cast<Clock::duration>(Seconds(*budget.reset)));
  }
}

void Pacer::Admitted(Clock::time_point sent, Clock::time_point now, const RateBudget& budget, std::size_t under_way) {
  admitted_.push_back(now);
  while (!admitted_.empty() && admitted_.front() <= now - std::chrono::seconds(1)) admitted_.pop_front();
  if (budget.Any()) Announced(now, budget, under_way);
  // Probing upward: only replies to requests sent at the current pace count.
  if (!rate_ || !ceiling_ || (cut_at_ && sent < *cut_at_)) return;
  // Fast until near the ceiling, and while the only ceiling is the first refusal's
  // (which counts the service's burst, not its rate); slowly beyond it. The growth
  // goes by time, so that a slow pace climbs as soon as a fast one.
  const bool learnt = announced_ || refusals_ >= 2;
  const double per_second = !learnt || *rate_ < kNearCeiling * *ceiling_ ? kFastProbe : kSlowProbe;
  const double elapsed = std::min(1.0, Seconds(now - grown_at_).count());
  grown_at_ = now;
  const double grown = *rate_ * std::pow(per_second, std::max(elapsed, 0.0));
  // An announced limit is never passed; a learnt ceiling is probed beyond.
  SetRate(announced_ ? std::min(grown, *ceiling_) : grown, now);
}

void Pacer::Refused(Clock::time_point sent, Clock::time_point now, const RateBudget& budget, std::size_t under_way) {
  if (budget.Any()) Announced(now, budget, under_way);
  // The requests that went out before the rate was set are refused in a wave.
  if (cut_at_ && sent < *cut_at_) return;
  while (!admitted_.empty() && admitted_.front() <= now - std::chrono::seconds(1)) admitted_.pop_front();
  // What the service admitted: before any pace, the count of the last second (a
  // burst answered at once tells nothing of the rate); at a pace, the rate of the
  // last few successes, which follows a pace that has just grown.
  double measured = static_cast<double>(admitted_.size());
  if (rate_ && admitted_.size() >= 2) {
    const std::size_t last = std::min<std::size_t>(admitted_.size(), kRecent);
    const double span = Seconds(admitted_.back() - admitted_[admitted_.size() - last]).count();
    if (span > 0) measured = static_cast<double>(last - 1) / span;
  }
  double rate = rate_ ? std::min(*rate_, measured) : measured;
  // Nothing admitted lately: a fifth below the pace, or a request a second to start.
  if (rate <= 0) rate = rate_ ? *rate_ * kBackOff : 1.0;
  if (!announced_) ceiling_ = std::max(rate, kSlowest);
  ++refusals_;
  SetRate(rate * kBackOff, now);
  if (announced_ && ceiling_) rate_ = std::min(*rate_, *ceiling_);
  cut_at_ = now;
  grown_at_ = now;
  // The service's bucket is empty: the next request waits an interval.
  next_ = std::max(next_, now + std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / *rate_)));
}

}  // namespace snibo
