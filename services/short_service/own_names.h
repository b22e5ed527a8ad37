#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace snibo::short_service {

// A host and port as a Host header or an origin names them: the host in lower case
// (an IPv6 address in brackets), the port the scheme's default when none is given.
struct Authority {
  std::string host;
  int port = 0;

  bool operator==(const Authority&) const = default;
};

// Reads "HOST[:PORT]" (blanks around it ignored). HOST is a name or IPv4 address of
// letters, digits, "-", "." and "_", or an IPv6 address in brackets; PORT is 0 to
// 65535. Nothing for anything else: a user part, a path, an empty port.
std::optional<Authority> ParseAuthority(std::string_view text, int default_port);

// The names this service answers to, for telling its own pages from a page of
// another site that reaches it under that site's name (DNS rebinding: a name the
// other site controls, made to resolve to 127.0.0.1, brings its own Host header).
// Its own are the address it listens on, 127.0.0.1, localhost and [::1], each with
// the port it listens on, and the names it is given (--public-name NAME[:PORT]; a
// name without a port is taken with the listening port).
class OwnNames {
 public:
  // Throws std::invalid_argument for a public name that ParseAuthority refuses.
  OwnNames(bool https, std::string_view listen_address, int port, const std::vector<std::string>& public_names = {});

  bool https() const { return https_; }

  // Whether a request's Host header value names this service. A Host without a
  // port names port 443 for a request made over https, else 80: the service's own
  // scheme, or the one a trusted proxy says its client used.
  bool IsOwnHost(std::string_view host_header) const { return IsOwnHost(host_header, https_); }
  bool IsOwnHost(std::string_view host_header, bool https) const;

  // Whether an Origin header value is the origin of the page that the Host header
  // names: the request's scheme (as for IsOwnHost), and the same host and port.
  // "null" is no origin.
  bool IsOrigin(std::string_view origin, std::string_view host_header) const {
    return IsOrigin(origin, host_header, https_);
  }
  bool IsOrigin(std::string_view origin, std::string_view host_header, bool https) const;

 private:
  static int DefaultPort(bool https) { return https ? 443 : 80; }

  bool https_;
  std::vector<Authority> own_;
};

}  // namespace snibo::short_service
