/*
 * Turns argv into a ServingOptions plus calls to a service's own option handler. ParseCommandLine
 * walks the arguments in pairs, checks each name before it takes the value after it, and sends bad
 * input to FailCommandLine, which ends the process. Numbers go through ParseWholeNumber, which
 * reports failure as an empty optional.
 */
#include "command_line.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace snibo::services {

std::optional<int> ParseWholeNumber(std::string_view text, int lowest, int highest) {
  // Seven digits at most keep the sum below 10 000 000, so the int cannot overflow. Leading zeros
  // count too: "00000080" is refused for its length.
  if (text.empty() || text.size() > 7) return std::nullopt;
  int number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number >= lowest && number <= highest ? std::optional<int>(number) : std::nullopt;
}

std::optional<int> ParsePort(std::string_view text) { return ParseWholeNumber(text, 0, 65535); }

void FailCommandLine(const CommandLine& command_line, std::string_view message) {
  std::cerr << command_line.program << ": " << message << "\n" << command_line.usage;
  std::exit(2);
}

void ParseCommandLine(int argc, char** argv, const CommandLine& command_line, ServingOptions& serving,
                      std::initializer_list<std::string_view> own,
                      const std::function<void(std::string_view name, const std::string& value)>& take_own) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << command_line.usage;
      std::exit(0);
    }
    const bool is_own = std::find(own.begin(), own.end(), arg) != own.end();
    if (arg != "--listen" && arg != "--port" && arg != "--data" && arg != "--tls-cert" && arg != "--tls-key" &&
        arg != "--trusted-proxy" && !is_own) {
      FailCommandLine(command_line, "unknown option " + std::string(arg));
    }
    if (i + 1 >= argc) FailCommandLine(command_line, std::string(arg) + " needs a value");
    // The next argument is the value whatever it looks like: "--data --port" makes "--port" the
    // data folder.
    const std::string value = argv[++i];
    if (is_own) {
      take_own(arg, value);
    } else if (arg == "--listen") {
      serving.listen = value;
    } else if (arg == "--port") {
      const auto port = ParsePort(value);
      if (!port) FailCommandLine(command_line, "bad port " + value);
      serving.port = *port;
    } else if (arg == "--tls-cert") {
      serving.tls_cert = value;
    } else if (arg == "--tls-key") {
      serving.tls_key = value;
    } else if (arg == "--trusted-proxy") {
      std::string why;
      if (!serving.trusted_proxies.Add(value, &why)) FailCommandLine(command_line, "--trusted-proxy " + why);
    } else {
      // Only --data gets here, because the name check above has ended the process for unknown
      // names.
      serving.data = value;
    }
  }
  // Checked after the loop because the two options may come in either order.
  if (serving.tls_cert.has_value() != serving.tls_key.has_value()) {
    FailCommandLine(command_line, "--tls-cert and --tls-key go together");
  }
}

}  // namespace snibo::services
