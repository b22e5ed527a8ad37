/*
 * Turns a client's address into a key and counts open connections per key under one mutex; each
 * successful Take needs one Release.
 */
#include "client_share.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace snibo::services {

std::string ClientShare(std::string_view address) {
  in6_addr v6{};
  const std::string text(address);
  if (address.find(':') == std::string_view::npos || inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char v4[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, v6.s6_addr + 12, v4, sizeof v4);
    return v4;
  }
  // Zeroes the low 64 bits: 2001:db8:1:2::5 and 2001:db8:1:2::9 both become 2001:db8:1:2::/64.
  std::memset(v6.s6_addr + 8, 0, 8);
  char network[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, &v6, network, sizeof network);
  return std::string(network) + "/64";
}

bool ConnectionShares::HasRoom(const std::string& share) const {
  const std::lock_guard lock(mutex_);
  const auto found = open_.find(share);
  return found == open_.end() || found->second < per_share_;
}

bool ConnectionShares::Take(const std::string& share) {
  const std::lock_guard lock(mutex_);
  // A new share starts at 0; one lock over check and count stops two threads taking the last
  // place.
  unsigned& open = open_[share];
  if (open >= per_share_) return false;
  ++open;
  return true;
}

void ConnectionShares::Release(const std::string& share) {
  const std::lock_guard lock(mutex_);
  const auto found = open_.find(share);
  if (found == open_.end()) return;
  // Erasing at zero keeps the map from growing with each client ever seen.
  if (--found->second == 0) open_.erase(found);
}

}  // namespace snibo::services
