#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace snibo::services {

// U+FFFD REPLACEMENT CHARACTER, in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// What begins at text[i]: a well-formed UTF-8 character (1 to 4 bytes: no overlong
// form, no surrogate, nothing past U+10FFFF), or else the maximal ill-formed subpart
// there (a lead byte and as many of the continuation bytes it needs as follow it,
// so 1 to 3 bytes), which stands for one U+FFFD as in Unicode's "substitution of
// maximal subparts" (what browsers' decoders do).
struct Utf8Unit {
  std::size_t size = 0;
  bool well_formed = false;
};

// The unit at text[i], i < text.size().
// NextUtf8Unit("\xC3\xA9", 0) == {2, true}; NextUtf8Unit("\xE2\x82x", 0) == {2, false}.
Utf8Unit NextUtf8Unit(std::string_view text, std::size_t i);

// The bytes as well-formed UTF-8: each ill-formed subpart becomes U+FFFD, every
// other byte stays.
std::string ValidUtf8(std::string_view bytes);

}  // namespace snibo::services
