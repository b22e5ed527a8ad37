/*
 * Escapes text byte by byte, with a caller's predicate deciding which bytes pass unchanged.
 */
#include "text/percent_encoding.h"

#include <string>
#include <string_view>

namespace snibo {

std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char byte)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed; as unsigned, `byte >> 4` stays within 0 to 15, a valid index into
    // kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (keep(byte)) {
      out += c;
    } else {
      // '&' is 0x26, so its two halves give "%26".
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

bool IsUnreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

std::string PercentEncodeComponent(std::string_view text) { return PercentEncode(text, IsUnreserved); }

}  // namespace snibo
