#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace snibo {

// An ordered list of texts.
using LineList = std::vector<std::string>;

// Splits bytes into lines: only the bytes before the first NUL count; CR LF, a lone
// CR and a lone LF each end a line (LF CR ends two); a line end at the very end adds
// no empty line; no bytes give no lines. SplitLines("a\nb") == {"a", "b"}.
LineList SplitLines(std::string_view bytes);

// The whole text of a list: every line followed by CR LF, the last one included.
std::string WholeText(const LineList& lines);

// WholeText(SplitLines(bytes)) in one pass, without building the list.
// WholeTextOfBytes("a\n\rb") == "a\r\n\r\nb\r\n".
std::string WholeTextOfBytes(std::string_view bytes);

}  // namespace snibo
