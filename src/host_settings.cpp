// The settings the program runs with, apart from where they are read: the build's
// values, the host rule, and the checks of each setting's text.
#include <arpa/inet.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

namespace snibo {

namespace {

// A DNS name: labels of letters, digits, "-" and "_", joined by single dots.
bool IsHostName(std::string_view name) {
  // 253 for the name and 63 for a label are the DNS length limits.
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty label comes from a leading, doubled or trailing dot, so "a..b" and "a." are both
    // refused. After a trailing dot `start` equals the size, which substr accepts and answers with
    // an empty view.
    if (label.empty() || label.size() > 63) return false;
    if (!std::all_of(label.begin(), label.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_'; })) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Whether the text is an address of the family (AF_INET or AF_INET6).
bool IsAddress(int family, std::string_view text) {
  in6_addr parsed{};  // room for either
  // inet_pton needs a terminated string, hence the copy. It returns 1 only for a well-formed
  // address, 0 for other text and -1 for an unknown family.
  return inet_pton(family, std::string(text).c_str(), &parsed) == 1;
}

// All digits, and looks like an IPv4 address: then it must be one.
bool LooksNumeric(std::string_view name) {
  // "1.2.3" and "8702" count as numeric and then fail as IPv4 addresses, although IsHostName would
  // accept them. An empty name would also give true; ParseHost refuses it beforehand.
  return std::all_of(name.begin(), name.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// The value as it is quoted in a message: control bytes as \xNN, so that the
// message stays one line.
std::string Quoted(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string quoted = "\"";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // A line feed, 0x0A, becomes \x0A from its high half 0 and low half 10. Bytes from 0x80 up
    // pass unchanged, which keeps UTF-8 text readable.
    if (byte < ' ' || byte == 0x7F) {
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xF];
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// Throws SettingError in every case. ApplySetting relies on this: it goes on after a call as if
// the value were good, with no return of its own.
[[noreturn]] void Refuse(std::string_view name, std::string_view source, std::string_view kind,
                         std::string_view value, std::string_view problem) {
  std::string message = "snibo: " + std::string(name) + " from " + std::string(source) + " is not " +
                        std::string(kind) + ": " + Quoted(value);
  if (!problem.empty()) message += ": " + std::string(problem);
  throw SettingError(message);
}

// A uid as TrustedLocalUsers names it: decimal digits, or a user's name; nullopt for
// a name the user database does not know. (uid_t)-1 is no user's.
std::optional<unsigned> UidOf(const std::string& user, std::string& problem) {
  if (!user.empty() && std::all_of(user.begin(), user.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned uid = 0;
    const auto [end, error] = std::from_chars(user.data(), user.data() + user.size(), uid);
    if (error == std::errc() && end == user.data() + user.size() && uid != static_cast<unsigned>(-1)) return uid;
    problem = "the uid " + user + " is past 4294967294";
    return std::nullopt;
  }
  if (user.find('\0') != std::string::npos) {
    problem = "a user's name holds no NUL byte";
    return std::nullopt;
  }
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  while (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (std::size_t{1} << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found != nullptr) return static_cast<unsigned>(found->pw_uid);
  problem = "there is no user \"" + user + "\"";
  return std::nullopt;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The cast matters because tolower is undefined for negative values, which a plain char can hold
  // for bytes from 0x80 up.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

Settings BuildSettings() {
  Settings settings;
  settings.QuoteSearchHost = std::string(snibo::QuoteSearchHost);
  settings.ShortLinkHost = std::string(snibo::ShortLinkHost);
  settings.SampleLongUrl = std::string(snibo::SampleLongUrl);
  return settings;
}

std::string HostUrl(std::string_view host_setting) {
  const HostParse parsed = ParseHost(host_setting);
  if (!parsed.host) return "http://" + std::string(host_setting);
  return parsed.host->scheme + "://" + parsed.host->authority;
}

std::string SampleLongUrlFor(std::string_view quote_search_host) {
  return HostUrl(quote_search_host) + "/search/love?page=1";
}

std::string ApiDocsAddressFor(std::string_view short_link_host) {
  const std::string url = HostUrl(short_link_host);
  constexpr std::string_view kPlain = "http://";
  return (url.starts_with(kPlain) ? url.substr(kPlain.size()) : url) + "/api-docs";
}

HostParse ParseHost(std::string_view text) {
  const auto refused = [](std::string problem) { return HostParse{std::nullopt, std::move(problem)}; };
  if (text.empty()) return refused("it is empty");
  HostPort host;
  if (const std::size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    host.scheme = Lower(text.substr(0, scheme_end));
    if (host.scheme != "http" && host.scheme != "https") return refused("only http:// or https:// may come before the host");
    text.remove_prefix(scheme_end + 3);
    if (text.empty()) return refused("it has no host after its scheme");
  }
  // Set before the port is read, so that a port written in the text replaces it.
  if (host.scheme == "https") host.port = 443;
  // Taking the bytes as unsigned keeps those from 0x80 up from counting as negative and so as
  // control characters. Refusing NUL here also means IsAddress later sees the whole text.
  if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; })) {
    return refused("it holds a blank or a control character");
  }
  // Even a lone trailing slash counts as a path, so "localhost/" is refused.
  if (text.find_first_of("/?#") != std::string_view::npos) return refused("it holds a path");
  if (text.find('@') != std::string_view::npos) return refused("it holds a user part");

  host.authority = std::string(text);
  std::optional<std::string_view> port_text;  // after a ":"
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return refused("its IPv6 address has no closing \"]\"");
    // The name keeps its brackets and the address loses them: "[::1]:8702" has its "]" at 4,
    // giving name "[::1]", address "::1" and rest ":8702".
    host.name = std::string(text.substr(0, close + 1));
    host.address = std::string(text.substr(1, close - 1));
    if (!IsAddress(AF_INET6, host.address)) return refused("\"" + host.name + "\" is not an IPv6 address");
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return refused("only \":PORT\" may follow the \"]\"");
      port_text = rest.substr(1);
    }
  } else {
    const std::size_t colon = text.find(':');
    // More than one colon can't be host:port, and without brackets it would be unclear where the
    // address ends.
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      return refused("an IPv6 address goes in brackets, as [::1]:8702");
    }
    host.name = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) port_text = text.substr(colon + 1);
    if (host.name.empty()) return refused("the host before the port is empty");
    if (LooksNumeric(host.name) ? !IsAddress(AF_INET, host.name) : !IsHostName(host.name)) {
      return refused("\"" + host.name + "\" is not a host name or an IPv4 address");
    }
    host.address = host.name;
  }
  if (port_text) {
    int port = 0;
    // Five digits at most keep the value within an int, so from_chars can't overflow; 65536 then
    // fails the range check. "localhost:" has a port text that is empty and is refused, unlike
    // "localhost", which has none.
    const bool digits = !port_text->empty() && port_text->size() <= 5 &&
                        std::all_of(port_text->begin(), port_text->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) std::from_chars(port_text->data(), port_text->data() + port_text->size(), port);
    if (!digits || port < 1 || port > 65535) return refused("the port is not a number from 1 to 65535");
    host.port = port;
  }
  return HostParse{std::move(host), {}};
}

bool IsLoopbackHost(const HostPort& host) {
  return host.name == "127.0.0.1" || Lower(host.name) == "localhost" || host.name == "[::1]";
}

bool ApplySetting(Settings& settings, std::string_view name, std::string_view value, std::string_view source) {
  if (name == "QuoteSearchHost" || name == "ShortLinkHost") {
    const HostParse parsed = ParseHost(value);
    if (!parsed.host) Refuse(name, source, "a host[:port]", value, parsed.problem);
    (name == "QuoteSearchHost" ? settings.QuoteSearchHost : settings.ShortLinkHost) = std::string(value);
    return true;
  }
  if (name == "SampleLongUrl") {
    settings.SampleLongUrl = std::string(value);
    return true;
  }
  if (name == "BatchInFlight") {
    constexpr int kMost = 1'000'000;
    int count = 0;
    const char* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, count);
    const bool digits = !value.empty() && value.front() != '-' && value.front() != '+';
    if (!digits || error != std::errc() || stop != end || count < 1 || count > kMost) {
      Refuse(name, source, "a whole number from 1 to 1000000", value, "");
    }
    settings.BatchInFlight = count;
    return true;
  }
  if (name == "CaFile") {
    if (!value.empty()) {
      const std::string path(value);
      struct stat status {};
      if (::stat(path.c_str(), &status) != 0 || ::access(path.c_str(), R_OK) != 0) {
        Refuse(name, source, "a readable file", value, std::strerror(errno));
      }
      if (!S_ISREG(status.st_mode)) Refuse(name, source, "a readable file", value, "it is not a file");
    }
    settings.CaFile = std::string(value);
    return true;
  }
  if (name == "TrustedLocalUsers") {
    std::vector<unsigned> uids;
    for (std::size_t start = 0; start <= value.size();) {
      const std::size_t comma = std::min(value.find(',', start), value.size());
      std::string_view user = value.substr(start, comma - start);
      start = comma + 1;
      while (!user.empty() && (user.front() == ' ' || user.front() == '\t')) user.remove_prefix(1);
      while (!user.empty() && (user.back() == ' ' || user.back() == '\t')) user.remove_suffix(1);
      if (user.empty()) continue;
      std::string problem;
      const std::optional<unsigned> uid = UidOf(std::string(user), problem);
      if (!uid) Refuse(name, source, "a list of user names or uids", value, problem);
      if (std::find(uids.begin(), uids.end(), *uid) == uids.end()) uids.push_back(*uid);
    }
    settings.TrustedLocalUsers = std::move(uids);
    return true;
  }
  if (name == "NoStandIns") {
    const std::string lower = Lower(value);
    if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") {
      settings.NoStandIns = true;
    } else if (lower == "false" || lower == "no" || lower == "off" || lower == "0") {
      settings.NoStandIns = false;
    } else {
      Refuse(name, source, "true or false", value, "");
    }
    return true;
  }
  return false;
}

}  // namespace snibo
