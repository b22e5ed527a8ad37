/*
 * Decodes in one left-to-right pass, with one helper both checking and converting the hex digits.
 */
#include "percent_decoding.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace snibo::services {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DecodePercent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape may end the text: for "%41", i + 2 is 2, below 3.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      // The loop's ++i skips the third character; output is never rescanned, so "%2541" gives
      // "%41".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace snibo::services
