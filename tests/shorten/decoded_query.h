#pragma once

#include <string>
#include <utility>
#include <vector>

namespace snibo {

using Query = std::vector<std::pair<std::string, std::string>>;

// A query as a server reads it: split at "&" and each item at its first "=", keys
// and values percent-decoded once ("%" and two hex digits; anything else as it is).
inline Query DecodedQuery(const std::string& query) {
  auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  auto decode = [&hex](const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  Query pairs;
  std::size_t from = 0;
  for (;;) {
    const std::size_t amp = query.find('&', from);
    const std::string item = query.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
    const std::size_t eq = item.find('=');
    pairs.emplace_back(decode(item.substr(0, eq)), eq == std::string::npos ? "" : decode(item.substr(eq + 1)));
    if (amp == std::string::npos) return pairs;
    from = amp + 1;
  }
}

}  // namespace snibo
