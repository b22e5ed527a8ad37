#pragma once

#include <stdexcept>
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

// A line longer than a limit, by its 1-based number: "line 2 is longer than 65 536
// bytes". Its line end does not count in its length.
class LineTooLong : public std::runtime_error {
 public:
  LineTooLong(std::size_t line, std::size_t max_bytes);
  std::size_t line() const { return line_; }

 private:
  std::size_t line_;
};

// SplitLines that throws LineTooLong for the first line of more than `max_line_bytes`.
LineList SplitLines(std::string_view bytes, std::size_t max_line_bytes);

// SplitLines(bytes, max_line_bytes) a slice at a time: appends to `lines` the lines
// of `bytes` from `from` on, ending after the first line end at or past `from` +
// `slice` bytes, and returns where the next slice starts (bytes.size() after the
// last). `bytes` holds no NUL (BeforeFirstNul has cut it); `from` starts a line.
// A line too long is counted from the start of `lines`.
std::size_t SplitLinesSlice(std::string_view bytes, std::size_t from, std::size_t slice, std::size_t max_line_bytes,
                            LineList& lines);

// A whole number with its digits in groups of three, parted by a blank: "65 536".
std::string GroupedDigits(std::size_t number);

// The whole text of SplitLines(bytes), every line followed by CR LF, the last one
// included, in one pass without building the list.
// WholeTextOfBytes("a\n\rb") == "a\r\n\r\nb\r\n".
std::string WholeTextOfBytes(std::string_view bytes);

// WholeTextOfBytes of bytes that arrive in blocks, appended to `text` as they come:
// after Append(b1), ..., Append(bn) and Finish(), what was appended to `text` is
// WholeTextOfBytes(b1 + ... + bn), wherever the blocks were cut (inside CR LF, at a
// NUL). Bytes once appended never change, so a reader may scan the text while it
// grows: a CR at the end of a block is written as CR LF at once, and an LF that
// starts the next block then adds nothing. Only the line that is still open at the
// end waits for Finish to get its CR LF.
// Blocks "a\r" and "\nb\0c", then Finish: text gains "a\r\nb\r\n".
class WholeTextStream {
 public:
  explicit WholeTextStream(std::string& text) : text_(text) {}
  void Append(std::string_view block);
  void Finish();
  // Forgets the blocks taken, for a new text.
  void Reset() { ended_ = after_cr_ = in_line_ = false; }

 private:
  std::string& text_;
  bool ended_ = false;     // a NUL came: nothing after it counts
  bool after_cr_ = false;  // the last byte taken was a CR
  bool in_line_ = false;   // bytes of a line without its CR LF yet were appended
};

}  // namespace snibo
