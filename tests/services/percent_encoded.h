#pragma once

#include <string>
#include <string_view>

namespace snibo {

// A path segment or query value as Snibo sends it: letters, digits and "-._~"
// stay, every other byte becomes "%XX" (upper-case hex). Written out here rather
// than taken from the program, so a fault in its encoding cannot hide in the tests.
inline std::string PercentEncoded(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

}  // namespace snibo
