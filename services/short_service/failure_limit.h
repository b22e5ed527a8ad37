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
// The address is what holds a guesser back: its requests are refused before any
// key is hashed. The login's count never holds up a good key, which may come from
// another address while someone else guesses at the same login; it only turns that
// login's further failures into "wait" replies.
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

  // Seconds (1 to 60) until the address may try again, or 0 when it may now. IPv6
  // addresses count by their /64 network, which one client usually holds whole.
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
