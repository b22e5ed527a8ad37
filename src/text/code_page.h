#pragma once

#include <cstddef>
#include <string_view>

namespace snibo {

// Byte searches over the program's texts, which are UTF-8 whatever the locale: every
// byte is compared as it is and every match counts.

// Index of the first occurrence of `needle` in `haystack` at or after `from`, or
// npos; plain byte comparison, NUL bytes included. An empty needle is never found.
std::size_t FindBytes(std::string_view haystack, std::string_view needle, std::size_t from = 0);

// The places of two bytes in a text, found front to back: memchr looks for each byte,
// and its place is kept until a search passes it, so the text is read about once for
// each byte however many searches ask. The text must outlive the finder.
class EitherByteFinder {
 public:
  EitherByteFinder(std::string_view text, char a, char b);
  // The first place at or after `from` that holds `a` or `b`, or the text's size;
  // `from` never goes back from one call to the next.
  std::size_t Next(std::size_t from);

 private:
  std::size_t Find(char byte, std::size_t from) const;  // memchr from `from`, or size
  std::string_view text_;
  char a_, b_;
  std::size_t at_a_, at_b_;  // the first place of each at or after the last `from`
};

// `text` up to (not including) its first NUL byte.
std::string_view BeforeFirstNul(std::string_view text);

// The code-page search: the 0-based index of the first occurrence of `pattern` in
// `text`, or npos. Only the bytes before the first NUL byte of `text` are searched;
// an empty pattern is never found; otherwise it is FindBytes.
// CodePageFind("\x81\\", "\\") == 1; CodePageFind(std::string_view("xa\0ab", 5), "ab") == npos.
std::size_t CodePageFind(std::string_view text, std::string_view pattern);

}  // namespace snibo
