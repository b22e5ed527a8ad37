/*
 * Decides whether a request's Host and Origin headers name this service. ParseAuthority turns a
 * text into a lower-case host and a port, and everything else compares such pairs. The constructor
 * builds the list of own names once, with the listening port as the default; the two checks read
 * headers with the scheme's default port instead. The const checks change nothing.
 */
#include "own_names.h"

#include "command_line.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace snibo::short_service {

namespace {

constexpr std::string_view kBlanks = " \t";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Upper-case letters are missing on purpose: ParseAuthority lowers the host before it asks.
bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool IsAddressByte(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.'; }

}  // namespace

// With default port 80, " LocalHost:8702 " gives localhost and 8702, and "localhost" gives 80.
std::optional<Authority> ParseAuthority(std::string_view text, int default_port) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  std::string host;
  for (const char c : text) host += Lower(c);
  std::string_view rest;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string::npos || close == 1) return std::nullopt;
    for (std::size_t i = 1; i < close; ++i) {
      if (!IsAddressByte(host[i])) return std::nullopt;
    }
    // Taken from text, not host, which is cut short on the next line. Lowering keeps the length,
    // so positions agree.
    rest = std::string_view(text).substr(close + 1);
    host.resize(close + 1);
  } else {
    // An IPv6 address without brackets fails: "::1" has its first colon at 0, which leaves an
    // empty host.
    const std::size_t colon = host.find(':');
    if (colon != std::string::npos) {
      rest = std::string_view(text).substr(colon);
      host.resize(colon);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsNameByte)) return std::nullopt;
  }
  if (rest.empty()) return Authority{host, default_port};
  if (rest[0] != ':') return std::nullopt;
  const std::optional<int> port = services::ParsePort(rest.substr(1));
  if (!port) return std::nullopt;
  return Authority{host, *port};
}

OwnNames::OwnNames(bool https, std::string_view listen_address, int port, const std::vector<std::string>& public_names)
    : https_(https) {
  const std::string listen(listen_address);
  // An IPv6 listening address comes without brackets, but a Host header has them.
  const std::string listen_host = listen.find(':') != std::string::npos ? "[" + listen + "]" : listen;
  for (const std::string& name : {listen_host, std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]")}) {
    if (const auto own = ParseAuthority(name, port)) own_.push_back(*own);
  }
  for (const std::string& name : public_names) {
    const auto own = ParseAuthority(name, port);
    if (!own) throw std::invalid_argument("not a host name with an optional port: " + name);
    own_.push_back(*own);
  }
}

// For a service on port 8702, "localhost:8702" matches, while plain "localhost" over http means
// port 80 and does not.
bool OwnNames::IsOwnHost(std::string_view host_header, bool https) const {
  const std::optional<Authority> named = ParseAuthority(host_header, DefaultPort(https));
  return named && std::find(own_.begin(), own_.end(), *named) != own_.end();
}

bool OwnNames::IsOrigin(std::string_view origin, std::string_view host_header, bool https) const {
  const std::string_view scheme = https ? "https://" : "http://";
  // Something must follow the scheme; "null" ends here too, being shorter than either.
  if (origin.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (Lower(origin[i]) != scheme[i]) return false;
  }
  const std::optional<Authority> from = ParseAuthority(origin.substr(scheme.size()), DefaultPort(https));
  const std::optional<Authority> to = ParseAuthority(host_header, DefaultPort(https));
  return from && to && *from == *to;
}

}  // namespace snibo::short_service
