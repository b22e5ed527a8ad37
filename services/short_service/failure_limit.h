#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace snibo::short_service {

// Failed key checks counted per client address and per login, in memory, in
// windows of a minute that start with the first failure. Past kFailures in a
// window, the address (or login) is told to wait until the window is over.
//
// Waiting is for wrong keys only: past the limit, a wrong key from that address or
// for that login gets a "wait" reply, held back kWaitReplyDelay, instead of 401. A
// good key is always checked and goes through. Checking costs one SHA-256 (about a
// microsecond), so refusing unchecked would save nothing, and it would let anyone
// who shares an address with the owner (a NAT, this machine) or guesses at the
// owner's login lock the owner out. What holds a guesser back is the held reply:
// one guess a second per connection, against 2^256 keys.
class FailureLimit {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kFailures = 10;
  static constexpr std::chrono::seconds kWindow{60};
  // How long a "wait" reply is held back: a guesser on a kept-alive connection
  // cannot ask again at once, so its requests cost the service next to nothing.
  static constexpr std::chrono::seconds kWaitReplyDelay{1};
  // Addresses and logins counted at once; past it, new ones go uncounted until
  // windows end, so that a flood of addresses cannot grow the tables without end.
  static constexpr std::size_t kTracked = 65536;

  // Seconds (1 to 60) until a wrong key from the address, or for the login, gets a
  // 401 again, or 0 when it does now. IPv6 addresses count by their /64 network,
  // which one client usually holds whole; an IPv4 client of a dual-stack socket
  // (::ffff:a.b.c.d) counts as its IPv4 address a.b.c.d.
  int AddressWait(std::string_view address, Clock::time_point now);
  int LoginWait(std::string_view login, Clock::time_point now);

  // Counts a failed check by the address against the login.
  void Failed(std::string_view address, std::string_view login, Clock::time_point now);

 private:
  struct Count {
    Clock::time_point start;
    int failures = 0;
  };
  using Table = std::unordered_map<std::string, Count>;

  static int Wait(const Table& table, const std::string& key, Clock::time_point now);
  static void Add(Table& table, const std::string& key, Clock::time_point now);

  std::mutex mutex_;
  Table addresses_;
  Table logins_;
};

}  // namespace snibo::short_service
