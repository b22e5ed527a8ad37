#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace snibo {

// The build's settings (CMake cache variables of the same names), kept in one
// generated source so that changing a host rebuilds only that source. They are the
// defaults of the settings the program runs with (Settings below).
extern const std::string_view QuoteSearchHost;  // host[:port] of the quotation site
extern const std::string_view ShortLinkHost;    // host[:port] of the shortening service
extern const std::string_view SampleLongUrl;    // the long URL the window offers at start

// What the program runs with: the build's values, then the settings file's, then the
// command line's (src/app/run_settings.h reads those two). The names are the keys of
// the settings file.
struct Settings {
  std::string QuoteSearchHost;
  std::string ShortLinkHost;
  std::string SampleLongUrl;
  // How many shortening requests "Shorten All" may have on the way at once.
  int BatchInFlight = 8;
  // No stand-in services are started, whatever the hosts.
  bool NoStandIns = false;
  // PEM certificates trusted for https besides the system's store; empty for none.
  std::string CaFile{};
  // The uids of the local users whose listening sockets count as this user's own
  // (web/listener_owner.h): a proxy that root or www-data runs on 127.0.0.1, say.
  std::vector<unsigned> TrustedLocalUsers{};
};

// The build's values, BatchInFlight 8 and NoStandIns false.
Settings BuildSettings();

// The start of every address of a host setting: its scheme ("http" when it names
// none), "://" and the host and port as written. HostUrl("q:7") == "http://q:7",
// HostUrl("https://q") == "https://q". A text that is no host setting is taken as
// an http host as it stands.
std::string HostUrl(std::string_view host_setting);
// The start long URL that goes with a quotation site, as the build makes its default:
// HostUrl(host) + "/search/love?page=1".
std::string SampleLongUrlFor(std::string_view quote_search_host);
// Where the window sends the user for a key: the shortening host's "/api-docs",
// written without the scheme for http ("127.0.0.1:8702/api-docs") and with it for
// https ("https://links.example.org/api-docs").
std::string ApiDocsAddressFor(std::string_view short_link_host);

// A host setting taken apart. `scheme` is "http" or "https"; `name` is as written in
// an address: a DNS name, an IPv4 address, or an IPv6 address in brackets; `address`
// is the same without brackets (what a socket is bound or connected to); the port is
// the scheme's (80 or 443) when none was given; `authority` is the name and the port
// as written ("[::1]:8702", "host").
struct HostPort {
  std::string scheme = "http";
  std::string name;
  std::string address;
  int port = 80;
  std::string authority;
};

// Reads "[SCHEME://]HOST[:PORT]": SCHEME http or https in any case (http when none is
// given); HOST a DNS name (labels of letters, digits, "-" and "_", 1 to 63 bytes,
// joined by single dots, 253 bytes at most), a dotted IPv4 address, or an IPv6
// address in brackets; PORT 1 to 65535 in decimal. Anything else is refused with what
// is wrong, e.g. ParseHost("ftp://a").problem == "only http:// or https:// may come
// before the host": a blank, another scheme, a path, a user part, a bad port, an IPv6
// address without brackets.
struct HostParse {
  std::optional<HostPort> host;
  std::string problem;  // set when host is not
};
HostParse ParseHost(std::string_view text);

// Whether the host is this machine as the stand-ins serve it: 127.0.0.1, localhost
// (in any case) or [::1].
bool IsLoopbackHost(const HostPort& host);

// A setting that cannot be used; what() is the one line the program prints, e.g.
// "snibo: ShortLinkHost from --short-host is not a host[:port]: \"a b\": it holds a blank".
class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sets the setting `name` (a key of the settings file: QuoteSearchHost, ShortLinkHost,
// SampleLongUrl, BatchInFlight, NoStandIns, CaFile, TrustedLocalUsers) from its text;
// `source` names where the text came from (the file's path, or the option) for the
// error. Host settings go through ParseHost and are stored as given; BatchInFlight is
// a whole number from 1 to 1000000 in decimal; NoStandIns is true/false, yes/no,
// on/off or 1/0 in any case; CaFile is the path of a readable file, or empty for
// none; TrustedLocalUsers is a list of user names (as the user database has them)
// and uids (0 to 4294967294 in decimal), parted by commas, blanks around each
// ignored, empty for none ("root, www-data, 1001"), stored as uids.
// Returns false for a name that is not a setting (nothing is changed); throws
// SettingError for a value that does not fit. SampleLongUrl takes any text.
bool ApplySetting(Settings& settings, std::string_view name, std::string_view value, std::string_view source);

}  // namespace snibo
