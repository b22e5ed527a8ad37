#include "failure_limit.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace snibo::short_service {

namespace {

std::string AddressKey(std::string_view address) {
  in6_addr v6{};
  const std::string text(address);
  if (address.find(':') == std::string_view::npos || inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char v4[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, v6.s6_addr + 12, v4, sizeof v4);
    return v4;
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  char network[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, &v6, network, sizeof network);
  return std::string(network) + "/64";
}

}  // namespace

int FailureLimit::Wait(const Table& table, const std::string& key, Clock::time_point now) {
  const auto found = table.find(key);
  if (found == table.end() || found->second.failures < kFailures) return 0;
  const auto left = found->second.start + kWindow - now;
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

void FailureLimit::Add(Table& table, const std::string& key, Clock::time_point now) {
  const auto over = [now](const Count& count) { return now - count.start >= kWindow; };
  auto found = table.find(key);
  if (found == table.end()) {
    if (table.size() >= kTracked) std::erase_if(table, [&](const auto& entry) { return over(entry.second); });
    if (table.size() >= kTracked) return;
    found = table.emplace(key, Count{now, 0}).first;
  } else if (over(found->second)) {
    found->second = Count{now, 0};
  }
  ++found->second.failures;
}

int FailureLimit::AddressWait(std::string_view address, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  return Wait(addresses_, AddressKey(address), now);
}

int FailureLimit::LoginWait(std::string_view login, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  return Wait(logins_, std::string(login), now);
}

void FailureLimit::Failed(std::string_view address, std::string_view login, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  Add(addresses_, AddressKey(address), now);
  Add(logins_, std::string(login), now);
}

}  // namespace snibo::short_service
