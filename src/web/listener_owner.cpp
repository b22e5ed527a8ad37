#include "web/listener_owner.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace snibo {

namespace {

// A socket's address as the kernel's tables give it: IPv4 addresses in the first
// word, and the port in host order.
struct Endpoint {
  bool ipv6 = false;
  std::array<std::uint32_t, 4> words{};  // as stored in memory (network order bytes)
  int port = 0;
  bool v6only = false;  // a listener that the kernel says takes IPv6 alone
};

bool ParseHexWord(std::string_view hex, std::uint32_t& word) {
  const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), word, 16);
  return error == std::errc() && end == hex.data() + hex.size();
}

// "0100007F:1F90" (tcp) or 32 hexadecimal digits and a port (tcp6). The kernel
// prints each 32-bit word of the address as it lies in memory, read as a number.
bool ParseEndpoint(std::string_view text, bool ipv6, Endpoint& endpoint) {
  const std::size_t colon = text.find(':');
  const std::size_t digits = ipv6 ? 32 : 8;
  if (colon != digits) return false;
  endpoint.ipv6 = ipv6;
  for (std::size_t i = 0; i * 8 < digits; ++i) {
    if (!ParseHexWord(text.substr(i * 8, 8), endpoint.words[i])) return false;
  }
  std::uint32_t port = 0;
  if (!ParseHexWord(text.substr(colon + 1), port) || port > 65535) return false;
  endpoint.port = static_cast<int>(port);
  return true;
}

// The words hold the address's bytes in network order, as inet_ntop reads them.
std::string EndpointText(const Endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(endpoint.ipv6 ? AF_INET6 : AF_INET, endpoint.words.data(), text, sizeof text);
  // Formatted in one go: GCC 12 at -O3 misreads a chain of std::string + as copies
  // that overlap (a false -Wrestrict, GCC bug 105329).
  char joined[INET6_ADDRSTRLEN + sizeof "[]:65535"];
  if (endpoint.ipv6) {
    std::snprintf(joined, sizeof joined, "[%s]:%d", text, endpoint.port);
  } else {
    std::snprintf(joined, sizeof joined, "%s:%d", text, endpoint.port);
  }
  return joined;
}

bool IsLoopbackV4(std::uint32_t word) { return (ntohl(word) >> 24) == 127; }

bool IsLoopbackV6(const Endpoint& e) { return e.words == std::array<std::uint32_t, 4>{0, 0, 0, htonl(1)}; }

bool IsMappedV4(const Endpoint& e) { return e.words[0] == 0 && e.words[1] == 0 && e.words[2] == htonl(0xFFFF); }

bool IsAny(const Endpoint& e) {
  if (!e.ipv6) return e.words[0] == 0;
  return e.words == std::array<std::uint32_t, 4>{};
}

// Whether a connection to `target` lands on a socket listening at `listening`: the
// same address, or a wildcard that takes it: 0.0.0.0 (also as ::ffff:0.0.0.0) takes
// IPv4, and :: takes IPv6 and, unless it is IPv6 only, IPv4 too. The tables of
// /proc do not tell IPv6 only, so there :: is taken to take both.
bool Reaches(const Endpoint& target, const Endpoint& listening) {
  if (target.port != listening.port) return false;
  if (IsAny(listening)) return listening.ipv6 ? target.ipv6 || !listening.v6only : !target.ipv6;
  if (!target.ipv6) {
    if (!listening.ipv6) return listening.words[0] == target.words[0];
    return IsMappedV4(listening) && (listening.words[3] == target.words[0] || listening.words[3] == 0);
  }
  return listening.ipv6 && listening.words == target.words;
}

// Whether the kernel marked an IPv6 socket of its diagnostics as IPv6 only: the
// attributes that follow the message.
bool SaysV6Only(const nlmsghdr* message, const inet_diag_msg* socket) {
  int left = static_cast<int>(message->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *socket));
  for (auto* attribute = reinterpret_cast<const rtattr*>(socket + 1); RTA_OK(attribute, left);
       attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1) {
      return *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
    }
  }
  return false;
}

// Asks the kernel for the TCP sockets of one family listening at the port, and
// calls `seen` with each one's address and owner; false when it could not be asked.
template <typename Seen>
bool AskKernel(int fd, int family, int port, const Seen& seen) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1U << 10;  // TCP_LISTEN
  ask.request.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    auto size = static_cast<std::size_t>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, size);
         message = NLMSG_NEXT(message, size)) {
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      Endpoint listening;
      listening.ipv6 = socket->idiag_family == AF_INET6;
      std::memcpy(listening.words.data(), socket->id.idiag_src, sizeof socket->id.idiag_src);
      listening.port = ntohs(socket->id.idiag_sport);
      listening.v6only = listening.ipv6 && SaysV6Only(message, socket);
      seen(listening, socket->idiag_uid);
    }
  }
}

// Every socket listening at the target's port, by the kernel's socket diagnostics:
// asked for listening sockets alone, the kernel walks only its table of listeners,
// never that of the connections, which is large on a busy machine (reading
// /proc/net/tcp walks both, and took most of a batch's time where connections came
// and went). Calls `seen` with each listener's address and owner; false when the
// kernel could not be asked.
template <typename Seen>
bool ForEachListener(int port, const Seen& seen) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  const bool answered = AskKernel(fd, AF_INET, port, seen) && AskKernel(fd, AF_INET6, port, seen);
  ::close(fd);
  return answered;
}

// The same from /proc/net/tcp and tcp6, where the kernel cannot be asked directly.
template <typename Seen>
void ForEachListenerInProc(const Seen& seen) {
  for (const bool ipv6 : {false, true}) {
    std::ifstream table(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned uid = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
      if (state != "0A") continue;  // listening
      Endpoint listening;
      if (ParseEndpoint(local, ipv6, listening)) seen(listening, uid);
    }
  }
}

std::optional<ForeignListener> FindForeign(const Endpoint& target, std::span<const unsigned> trusted) {
  const unsigned self = ::geteuid();
  std::optional<ForeignListener> foreign;
  const auto seen = [&](const Endpoint& listening, unsigned uid) {
    if (foreign || uid == self || std::find(trusted.begin(), trusted.end(), uid) != trusted.end()) return;
    if (Reaches(target, listening)) foreign = ForeignListener{EndpointText(listening), uid};
  };
  if (!ForEachListener(target.port, seen)) {
    foreign.reset();
    ForEachListenerInProc(seen);
  }
  return foreign;
}

// Whether the address is one of an interface of this machine, up or down.
bool IsInterfaceAddress(const Endpoint& target) {
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return false;
  bool found = false;
  for (const ifaddrs* each = interfaces; each != nullptr && !found; each = each->ifa_next) {
    const sockaddr* address = each->ifa_addr;
    if (address == nullptr) continue;
    if (address->sa_family == AF_INET && !target.ipv6) {
      found = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == target.words[0];
    } else if (address->sa_family == AF_INET6 && target.ipv6) {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, target.words.data(),
                          sizeof target.words) == 0;
    }
  }
  ::freeifaddrs(interfaces);
  return found;
}

// Where a connection to `address` lands when it stays on this machine: an address
// mapped into IPv6 lands where the IPv4 one would, and a wildcard one on loopback
// (the kernel connects 0.0.0.0 to 127.0.0.1 and :: to ::1). Nothing when it leaves.
std::optional<Endpoint> LocalTarget(const sockaddr* address) {
  Endpoint target;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    target.words[0] = v4->sin_addr.s_addr;
    target.port = ntohs(v4->sin_port);
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(target.words.data(), &v6->sin6_addr, sizeof v6->sin6_addr);
    target.port = ntohs(v6->sin6_port);
    target.ipv6 = true;
    if (IsMappedV4(target)) target = Endpoint{false, {target.words[3], 0, 0, 0}, target.port};
  } else {
    return std::nullopt;
  }
  if (IsAny(target)) {
    target.words = target.ipv6 ? std::array<std::uint32_t, 4>{0, 0, 0, htonl(1)}
                               : std::array<std::uint32_t, 4>{htonl(INADDR_LOOPBACK), 0, 0, 0};
  }
  const bool loopback = target.ipv6 ? IsLoopbackV6(target) : IsLoopbackV4(target.words[0]);
  if (loopback || IsInterfaceAddress(target)) return target;
  return std::nullopt;
}

}  // namespace

std::optional<ForeignListener> ForeignLocalListener(const sockaddr* address, std::span<const unsigned> trusted) {
  const std::optional<Endpoint> target = LocalTarget(address);
  if (!target) return std::nullopt;
  return FindForeign(*target, trusted);
}

std::optional<SocketAddress> ParseSocketAddress(std::string_view address, int port) {
  const std::string text(address);
  SocketAddress parsed;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&parsed.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&parsed.storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    parsed.length = sizeof *v4;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    parsed.length = sizeof *v6;
  } else {
    return std::nullopt;
  }
  return parsed;
}

}  // namespace snibo
