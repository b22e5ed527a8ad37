#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace snibo {

// The lead bytes of the system's 8-bit code page. A single-byte code page (UTF-8
// text on this platform among them) has none, and then every match counts.
class LeadBytes {
 public:
  // No lead bytes: a single-byte code page.
  LeadBytes() = default;

  // Every byte from `first` to `last` inclusive is a lead byte, e.g. 0x81..0xFE.
  static LeadBytes Range(unsigned char first, unsigned char last);

  bool DoubleByte() const { return double_byte_; }
  bool IsLead(unsigned char byte) const { return lead_[byte]; }

 private:
  std::array<bool, 256> lead_{};
  bool double_byte_ = false;
};

// The code page in force for the code-page search. Single-byte unless a caller
// (a test) installs a double-byte table.
const LeadBytes& SystemLeadBytes();
void SetSystemLeadBytes(const LeadBytes& table);

// Whether byte `index` of `text` is the second byte of a double-byte character:
// the bytes before it, back to the nearest byte that is not a lead byte (or to
// the start), are an odd number of lead bytes.
bool IsTrailByte(std::string_view text, std::size_t index, const LeadBytes& table);

// Index of the first occurrence of `needle` in `haystack` at or after `from`, or
// npos; plain byte comparison, NUL bytes included. An empty needle is never found.
std::size_t FindBytes(std::string_view haystack, std::string_view needle, std::size_t from = 0);

// The first occurrence of `pattern` in `text` whose first byte begins a character,
// taking byte 0 as the beginning of one; npos when there is none. No NUL handling.
std::size_t FindCharAligned(std::string_view text, std::string_view pattern, const LeadBytes& table);

// Index of the first byte at or after `from` that is `a` or `b`, or text.size().
std::size_t FindEitherByte(std::string_view text, std::size_t from, char a, char b);

// `text` up to (not including) its first NUL byte.
std::string_view BeforeFirstNul(std::string_view text);

// The code-page search: the 0-based index of the first occurrence of `pattern` in
// `text` at or after `from`, or npos. Only the bytes before the first NUL byte of
// `text` are searched; an empty pattern is never found; with a double-byte table an
// occurrence that begins on a second byte does not count.
// CodePageFind("ab\0ab", "ab", 1) == npos.
std::size_t CodePageFind(std::string_view text, std::string_view pattern,
                         const LeadBytes& table = SystemLeadBytes());

}  // namespace snibo
