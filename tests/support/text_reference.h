#pragma once

// Text operations that only the tests and the reference quote parser use: written
// plainly over the code-page search, to check the program's own against.

#include <string>
#include <string_view>

#include "text/line_list.h"

namespace snibo {

// Position (1-based, 0 for not found) of the first occurrence of `sub` in `text`
// that begins at or after `offset` (1 or more). An empty `sub` is never found.
// Every byte counts, NUL too.
// PosFrom("ab", "xxab", 1) == 3; PosFrom("ab", "xxab", 4) == 0.
int PosFrom(std::string_view sub, std::string_view text, int offset);

// `text` with every occurrence of `pattern` replaced, left to right, never
// overlapping, by the code-page search (nothing at or after a NUL byte is replaced).
// ReplaceAll("aaaa", "aa", "a") == "aa".
std::string ReplaceAll(std::string_view text, std::string_view pattern, std::string_view replacement);

// The whole text of a list: every line followed by CR LF, the last one included.
std::string WholeText(const LineList& lines);

}  // namespace snibo
