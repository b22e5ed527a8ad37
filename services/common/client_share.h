#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace snibo::services {

// The share of the address space one client is taken to hold, as a key: an IPv4
// address as it is ("192.0.2.7"), an IPv4 client of a dual-stack socket
// ("::ffff:192.0.2.7") as that IPv4 address, and an IPv6 address by its /64
// network ("2001:db8:1:2::/64"), which one client usually holds whole. Text that is
// no address is its own key.
std::string ClientShare(std::string_view address);

// Connections open at once per client share (ClientShare), each share held to a
// limit. Safe to call from many threads at once.
class ConnectionShares {
 public:
  explicit ConnectionShares(unsigned per_share) : per_share_(per_share) {}

  // Whether the share has room for one more connection now, without taking it.
  bool HasRoom(const std::string& share) const;
  // Counts a connection of the share; false, counting nothing, when the share is
  // full.
  bool Take(const std::string& share);
  // Gives back a connection that Take counted.
  void Release(const std::string& share);

 private:
  const unsigned per_share_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, unsigned> open_;
};

}  // namespace snibo::services
