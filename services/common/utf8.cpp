#include "utf8.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace snibo::services {

Utf8Unit NextUtf8Unit(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  // The range of the byte after the lead; the bytes after that are 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // else overlong
    if (lead == 0xED) high = 0x9F;  // else a surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // else overlong
    if (lead == 0xF4) high = 0x8F;  // else past U+10FFFF
  } else {
    return {1, false};  // a continuation byte, C0, C1 or F5..FF
  }
  std::size_t k = 1;
  for (; k < length && i + k < text.size(); ++k) {
    const unsigned char c = at(i + k);
    if (k == 1 ? c < low || c > high : c < 0x80 || c > 0xBF) break;
  }
  return {k, k == length};
}

std::string ValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Unit unit = NextUtf8Unit(bytes, i);
    if (unit.well_formed) {
      out.append(bytes.substr(i, unit.size));
    } else {
      out += kReplacementCharacter;
    }
    i += unit.size;
  }
  return out;
}

}  // namespace snibo::services
