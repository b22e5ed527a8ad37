/*
 * Decides which peers are trusted proxies and rewrites a request's client from the headers such a
 * peer sent. Addresses of both families are parsed into one 16-byte form, so a single prefix
 * comparison serves them all. TrustedProxies::Add fills the network list, Trusts searches it, and
 * ApplyForwarded asks Trusts first about the connecting peer and then about each address it steps
 * back to.
 */
#include "forwarded.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "http_server.h"

namespace snibo::services {

namespace {

// The address as 16 bytes, IPv4 as ::ffff:a.b.c.d; nothing for text that is no
// address. A v4 address is taken only in dotted form (inet_pton), never "1" or "0x7f.1".
std::optional<in6_addr> Parse(std::string_view text, bool* v4 = nullptr) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so text of that length cannot be an address. The
  // copy below supplies the NUL that inet_pton needs and a string_view lacks.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);
  in6_addr v6{};
  in_addr four{};
  if (inet_pton(AF_INET, copy.c_str(), &four) == 1) {
    std::memset(&v6, 0, sizeof v6);
    v6.s6_addr[10] = 0xff;
    v6.s6_addr[11] = 0xff;
    std::memcpy(v6.s6_addr + 12, &four, 4);
    if (v4) *v4 = true;
    return v6;
  }
  if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    if (v4) *v4 = false;
    return v6;
  }
  return std::nullopt;
}

// Compares whole bytes, then the leading bits of the next one. For 108 bits that is 13 bytes and
// mask 0xf0 on byte 13. For 128 bits the early return keeps address[16], past the end, from being
// read.
bool InNetwork(const std::uint8_t* address, const std::uint8_t* network, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(address, network, static_cast<std::size_t>(whole)) != 0) return false;
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
  return (address[whole] & mask) == (network[whole] & mask);
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsHeader(std::string_view name, std::string_view wanted) {
  return name.size() == wanted.size() && strncasecmp(name.data(), wanted.data(), wanted.size()) == 0;
}

}  // namespace

bool TrustedProxies::Add(std::string_view text, std::string* why) {
  const std::size_t slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  bool v4 = false;
  const std::optional<in6_addr> parsed = Parse(address, &v4);
  if (!parsed) {
    *why = "not an IPv4 or IPv6 address: " + std::string(address);
    return false;
  }
  const int most = v4 ? 32 : 128;
  int bits = most;
  if (slash != std::string_view::npos) {
    const std::optional<int> given = ParseWholeNumber(text.substr(slash + 1), 0, most);
    if (!given) {
      *why = "the bits after / go from 0 to " + std::to_string(most) + ": " + std::string(text);
      return false;
    }
    bits = *given;
  }
  Network network{};
  std::memcpy(network.bytes, parsed->s6_addr, 16);
  network.bits = v4 ? bits + 96 : bits;
  // The address must be the network's own: 10.0.0.5/8 names no network.
  for (int bit = network.bits; bit < 128; ++bit) {
    if ((network.bytes[bit / 8] >> (7 - bit % 8)) & 1) {
      *why = std::string(text) + " has bits set past /" + std::to_string(bits) + "; a network is written with them clear";
      return false;
    }
  }
  networks_.push_back(network);
  return true;
}

bool TrustedProxies::Trusts(std::string_view address) const {
  const std::optional<in6_addr> parsed = Parse(address);
  if (!parsed) return false;
  return std::any_of(networks_.begin(), networks_.end(),
                     [&](const Network& n) { return InNetwork(parsed->s6_addr, n.bytes, n.bits); });
}

void ApplyForwarded(Request& request, const TrustedProxies& trusted) {
  if (trusted.empty() || !trusted.Trusts(request.peer)) return;
  // These views point into request.headers, which must stay unchanged until the walk below has
  // copied what it takes.
  std::vector<std::string_view> entries;
  std::optional<std::string_view> proto;
  bool several_protos = false;
  for (const auto& [name, value] : request.headers) {
    if (IsHeader(name, "X-Forwarded-For")) {
      std::string_view list = value;
      while (true) {
        const std::size_t comma = list.find(',');
        entries.push_back(Trimmed(list.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    } else if (IsHeader(name, "X-Forwarded-Proto")) {
      // A second X-Forwarded-Proto header, even one that repeats the first, leaves the scheme
      // unset.
      several_protos = several_protos || proto.has_value();
      proto = Trimmed(value);
    }
  }
  // Each entry taken makes the address that named it a proxy passed on the way.
  std::string client = request.peer;
  std::vector<std::string> proxies;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    // An empty entry, as between two commas, ends the walk as well.
    if (!Parse(*entry)) break;
    proxies.push_back(std::move(client));
    client = std::string(*entry);
    if (!trusted.Trusts(client)) break;
  }
  request.peer = std::move(client);
  request.proxies = std::move(proxies);
  if (proto && !several_protos) {
    if (IsHeader(*proto, "https")) request.forwarded_scheme = "https";
    if (IsHeader(*proto, "http")) request.forwarded_scheme = "http";
  }
}

}  // namespace snibo::services
