#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace snibo {

// Text is a byte string.

// The bytes after the first byte of the first `start` up to the first `end` found
// from that start's second byte on; empty when either is missing.
// TextBetween("ab{cd}ef", "{", "}") == "cd"; TextBetween("xx[[abc]]", "[[", "]]") == "[abc".
std::string TextBetween(std::string_view text, std::string_view start, std::string_view end);

// The `size` bytes at `text` with every occurrence of `pattern` replaced, left to
// right, never overlapping, by the code-page search (nothing at or after a NUL byte
// is replaced), done in place for a replacement no longer than the pattern (a longer
// one throws std::invalid_argument); returns the new size. Nothing is allocated.
// "aaaa" with "aa" replaced by "a" becomes "aa".
std::size_t ReplaceAllInPlace(char* text, std::size_t size, std::string_view pattern, std::string_view replacement);

// Whether the code-page search finds `sub` in `text`. Contains("abc", "") is false.
bool Contains(std::string_view text, std::string_view sub);

}  // namespace snibo
