#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace snibo::services {

struct Request;

// The proxies a service trusts to tell it who their clients are (--trusted-proxy
// ADDRESS[/BITS], repeatable): a connection from one of them is held only to the
// server's total of connections, not to a client's share, and its request names
// its client in X-Forwarded-For and the scheme in X-Forwarded-Proto. From any other
// peer both headers mean nothing.
class TrustedProxies {
 public:
  // Reads "ADDRESS" or "ADDRESS/BITS": an IPv4 address with BITS 0 to 32, or an IPv6
  // address with BITS 0 to 128; no BITS is the one address. Nothing for anything
  // else, and for an address with bits set past BITS (10.0.0.5/8 is a slip: the
  // network is 10.0.0.0/8), with the reason in *why.
  bool Add(std::string_view text, std::string* why);

  bool empty() const { return networks_.empty(); }

  // Whether the address (as the server shows a peer: "192.0.2.1", "::1",
  // "::ffff:192.0.2.1" for an IPv4 client of a dual-stack socket) is in one of the
  // trusted networks.
  bool Trusts(std::string_view address) const;

 private:
  struct Network {
    // IPv4 as ::ffff:a.b.c.d, so that an IPv4 client of a dual-stack socket is
    // matched as its IPv4 address.
    std::uint8_t bytes[16];
    int bits;
  };
  std::vector<Network> networks_;
};

// Sets the request's client from what its proxies said, when request.peer (the
// address that connected) is a trusted proxy: the client is the rightmost
// X-Forwarded-For entry (all the request's X-Forwarded-For headers read as one
// list, in order) that is not itself a trusted proxy; request.peer becomes it and
// request.proxies the addresses that passed it on, nearest first (the peer, then
// the trusted entries). An entry that is no address ends the walk: the client is
// then the last trusted address reached, as it is when every entry is trusted or
// there is none (a request of the proxy's own: the peer, with no proxies).
// request.forwarded_scheme is X-Forwarded-Proto's when it is exactly "http" or
// "https" (in any case). From a peer that is not trusted nothing changes.
void ApplyForwarded(Request& request, const TrustedProxies& trusted);

}  // namespace snibo::services
