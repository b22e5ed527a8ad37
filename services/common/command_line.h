#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "forwarded.h"

namespace snibo::services {

// The name a service gives itself in its messages, and what --help prints.
struct CommandLine {
  std::string_view program;
  std::string_view usage;
};

// What every service is told on its command line: where to listen (--listen,
// --port; 0 picks a free port), where to keep its files (--data), and the
// certificate and key that make it serve HTTPS only (--tls-cert, --tls-key, both
// or neither). Untold, a service listens on 127.0.0.1 at its own default port over
// plain HTTP and, without --data, keeps its files in a temporary folder.
struct ServingOptions {
  explicit ServingOptions(int default_port) : port(default_port) {}

  std::string listen = "127.0.0.1";
  int port;
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  // --trusted-proxy ADDRESS[/BITS], repeatable.
  TrustedProxies trusted_proxies;

  bool https() const { return tls_cert.has_value(); }
  const char* scheme() const { return https() ? "https" : "http"; }
};

// A whole number written in decimal, `lowest` to `highest` (at most 9 999 999), with
// nothing else: ParseWholeNumber("8702", 0, 65535) == 8702, and "+1", "" and "65536"
// are nothing there.
std::optional<int> ParseWholeNumber(std::string_view text, int lowest, int highest);

// A port, 0 to 65535: ParseWholeNumber(text, 0, 65535).
std::optional<int> ParsePort(std::string_view text);

// Prints "PROGRAM: MESSAGE" and then the usage to stderr, and exits with status 2.
[[noreturn]] void FailCommandLine(const CommandLine& command_line, std::string_view message);

// Reads argv as "--NAME VALUE" pairs in order: --listen, --port (a decimal number
// from 0 to 65535), --data, --tls-cert, --tls-key and --trusted-proxy (repeatable)
// go into `serving`, a name in `own` goes to take_own
// (which may call FailCommandLine). --help or -h prints the usage to stdout and
// exits with status 0; another name, a name without a value, a bad port or one of
// --tls-cert and --tls-key without the other fails.
void ParseCommandLine(int argc, char** argv, const CommandLine& command_line, ServingOptions& serving,
                      std::initializer_list<std::string_view> own,
                      const std::function<void(std::string_view name, const std::string& value)>& take_own);

}  // namespace snibo::services
