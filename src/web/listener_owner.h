#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace snibo {

// A socket listening on this machine's loopback that another user owns: where it
// listens ("127.0.0.1:8702", "[::]:8702") and that user's uid.
struct ForeignListener {
  std::string listening;
  unsigned uid = 0;
};

// For a connection about to be made to `address` (IPv4 or IPv6): when it is a
// loopback address (127.0.0.0/8, ::1, or 127.x mapped into IPv6), the socket of
// another user than this process's that listens where the connection would land,
// on that address or on a wildcard one, as the kernel's socket diagnostics tell
// (the same as /proc/net/tcp and /proc/net/tcp6 show, which are read where the
// kernel cannot be asked). Nothing when the address is no loopback one, nobody
// listens there, only this user does, or neither can be read.
std::optional<ForeignListener> ForeignLoopbackListener(const sockaddr* address);

// An IPv4 or IPv6 address as text ("127.0.0.1", "::1") and a port as a socket
// address `length` bytes long; nothing for a text that is no address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
std::optional<SocketAddress> ParseSocketAddress(std::string_view address, int port);

}  // namespace snibo
