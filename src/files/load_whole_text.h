#pragma once

#include <cstddef>
#include <string>

#include "text/line_list.h"

namespace snibo {

// The file's whole text by the line-list rule: every line followed by CR LF.
// Throws std::runtime_error("Cannot open file \"<full path>\". <reason>") when the
// file cannot be opened.
std::string LoadWholeText(const std::string& file_name);

// The file's lines by the same rule (a keyword file, say); throws as LoadWholeText,
// and throws LineTooLong, naming the first such line, for a file with a line of more
// than `max_line_bytes`.
LineList LoadLines(const std::string& file_name, std::size_t max_line_bytes);

}  // namespace snibo
