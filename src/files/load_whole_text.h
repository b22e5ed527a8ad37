#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

class FileBytes;

// LoadLines a slice at a time, for a window that answers between two slices: the
// file is opened when it is made (throwing as LoadWholeText); each Next reads some
// more of it, or, once all is read, appends the lines of about `slice_bytes` more
// of it to `lines`, throwing as LoadLines does; false once every line is in.
class LineLoader {
 public:
  LineLoader(const std::string& file_name, std::size_t max_line_bytes);
  ~LineLoader();
  LineLoader(const LineLoader&) = delete;
  LineLoader& operator=(const LineLoader&) = delete;
  bool Next(LineList& lines, std::size_t slice_bytes);

 private:
  std::unique_ptr<FileBytes> file_;
  bool read_ = false;
  std::size_t line_feeds_ = 0;  // in what has been read
  std::string_view text_;       // once read: the bytes before the first NUL
  std::size_t at_ = 0;
  std::size_t max_line_bytes_;
};

}  // namespace snibo
