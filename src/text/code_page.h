#pragma once

#include <cstddef>
#include <string_view>

namespace snibo {

// Byte searches over the program's texts, which are UTF-8 whatever the locale: every
// byte is compared as it is and every match counts.

// Index of the first occurrence of `needle` in `haystack` at or after `from`, or
// npos; plain byte comparison, NUL bytes included. An empty needle is never found.
std::size_t FindBytes(std::string_view haystack, std::string_view needle, std::size_t from = 0);

// Index of the first byte at or after `from` that is `a` or `b`, or text.size().
std::size_t FindEitherByte(std::string_view text, std::size_t from, char a, char b);

// `text` up to (not including) its first NUL byte.
std::string_view BeforeFirstNul(std::string_view text);

// The code-page search: the 0-based index of the first occurrence of `pattern` in
// `text`, or npos. Only the bytes before the first NUL byte of `text` are searched;
// an empty pattern is never found; otherwise it is FindBytes.
// CodePageFind("\x81\\", "\\") == 1; CodePageFind(std::string_view("xa\0ab", 5), "ab") == npos.
std::size_t CodePageFind(std::string_view text, std::string_view pattern);

}  // namespace snibo
