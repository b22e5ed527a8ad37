#pragma once

#include <sys/socket.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace snibo {

// A socket listening on this machine that another user owns: where it listens
// ("127.0.0.1:8702", "[::]:8702") and that user's uid.
struct ForeignListener {
  std::string listening;
  unsigned uid = 0;
};

// For a connection about to be made to `address` (IPv4 or IPv6): when the
// connection stays on this machine, the socket of another user than this process's
// that listens where it would land, on that address or on a wildcard one, as the
// kernel's socket diagnostics tell (the same as /proc/net/tcp and /proc/net/tcp6
// show, which are read where the kernel cannot be asked). A connection stays here
// when it goes to a loopback address (127.0.0.0/8, ::1), to a wildcard address
// (0.0.0.0 or ::, which the kernel sends to loopback), or to an address of any of
// the machine's interfaces; and the same for each of these mapped into IPv6
// (::ffff:127.0.0.1). An IPv6 wildcard listener takes IPv4 connections too unless
// the kernel says it is IPv6 only. Listeners of the users in `trusted` (uids) count
// as this process's own. Nothing when the connection leaves the machine, nobody
// listens there, only this user or trusted ones do, or neither can be read.
std::optional<ForeignListener> ForeignLocalListener(const sockaddr* address, std::span<const unsigned> trusted = {});

// An IPv4 or IPv6 address as text ("127.0.0.1", "::1") and a port as a socket
// address `length` bytes long; nothing for a text that is no address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
std::optional<SocketAddress> ParseSocketAddress(std::string_view address, int port);

}  // namespace snibo
