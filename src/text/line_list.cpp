#include "text/line_list.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "text/code_page.h"

namespace snibo {

namespace {

// Calls emit(line) for every line of `bytes` by the line-list rule.
template <typename Emit>
void ForEachLine(std::string_view bytes, Emit emit) {
  const std::string_view text = BeforeFirstNul(bytes);
  const char* data = text.data();
  const std::size_t size = text.size();
  EitherByteFinder breaks(text, '\r', '\n');
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t brk = breaks.Next(pos);
    emit(text.substr(pos, brk - pos));
    pos = brk;
    if (pos < size && data[pos] == '\r') ++pos;
    if (pos < size && data[pos] == '\n') ++pos;
  }
}

// The first lone line break in bytes[from, size): an LF without a CR before it (at
// bytes[0], none counts), or a CR without an LF after it (a CR at the end counts);
// size when there is none. `breaks` finds the line breaks of `bytes`.
std::size_t FindLoneBreak(std::string_view bytes, EitherByteFinder& breaks, std::size_t from) {
  const std::size_t size = bytes.size();
  for (std::size_t i = breaks.Next(from); i < size; i = breaks.Next(i + 1)) {
    const bool lone = bytes[i] == '\n' ? i == 0 || bytes[i - 1] != '\r' : i + 1 == size || bytes[i + 1] != '\n';
    if (lone) return i;
  }
  return size;
}

}  // namespace

LineList SplitLines(std::string_view bytes) {
  LineList lines;
  ForEachLine(bytes, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::string GroupedDigits(std::size_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ' ');
  return digits;
}

LineTooLong::LineTooLong(std::size_t line, std::size_t max_bytes)
    : std::runtime_error("line " + std::to_string(line) + " is longer than " + GroupedDigits(max_bytes) + " bytes"),
      line_(line) {}

LineList SplitLines(std::string_view bytes, std::size_t max_line_bytes) {
  LineList lines;
  ForEachLine(bytes, [&](std::string_view line) {
    if (line.size() > max_line_bytes) throw LineTooLong(lines.size() + 1, max_line_bytes);
    lines.emplace_back(line);
  });
  return lines;
}

std::size_t SplitLinesSlice(std::string_view bytes, std::size_t from, std::size_t slice, std::size_t max_line_bytes,
                            LineList& lines) {
  std::size_t end = bytes.size();
  if (slice < end - from) {
    end = std::min(bytes.find_first_of("\r\n", from + slice), bytes.size());  // one line away at most
    if (end < bytes.size()) ++end;
    if (end < bytes.size() && bytes[end - 1] == '\r' && bytes[end] == '\n') ++end;
  }
  ForEachLine(bytes.substr(from, end - from), [&](std::string_view line) {
    if (line.size() > max_line_bytes) throw LineTooLong(lines.size() + 1, max_line_bytes);
    lines.emplace_back(line);
  });
  return end;
}

std::string WholeTextOfBytes(std::string_view bytes) {
  std::string text;
  // Every line end grows by at most one byte (a lone CR or LF becomes CR LF), and
  // the last line may gain two; a first guess that rarely needs to grow.
  text.reserve(bytes.size() + bytes.size() / 16 + 2);
  ForEachLine(bytes, [&](std::string_view line) {
    text.append(line);
    text.append("\r\n");
  });
  return text;
}

void WholeTextStream::Append(std::string_view block) {
  if (ended_) return;
  const std::string_view bytes = BeforeFirstNul(block);
  if (bytes.size() < block.size()) ended_ = true;
  if (bytes.empty()) return;
  const std::size_t size = bytes.size();
  const std::size_t start = after_cr_ && bytes[0] == '\n' ? 1 : 0;  // the LF of a CR LF cut in two
  after_cr_ = false;
  // A CR LF stands in the text as it came; only a lone CR or LF is written as CR LF,
  // so that a page with CR LF line ends is appended in a few long runs.
  std::size_t run = start;  // the first byte not appended yet
  EitherByteFinder breaks(bytes, '\r', '\n');
  for (std::size_t brk = FindLoneBreak(bytes, breaks, start); brk < size; brk = FindLoneBreak(bytes, breaks, run)) {
    text_.append(bytes.data() + run, brk - run);
    text_.append("\r\n");
    run = brk + 1;
    if (bytes[brk] == '\r' && run == size) after_cr_ = true;
  }
  text_.append(bytes.data() + run, size - run);
  // The text now ends inside a line unless its last byte ended one: an LF left in
  // place belongs to a CR LF, and a CR at the end was written as a CR LF.
  if (run < size) {
    in_line_ = bytes[size - 1] != '\n';
  } else if (size > start) {
    in_line_ = false;
  }
}

void WholeTextStream::Finish() {
  if (in_line_) text_.append("\r\n");
  in_line_ = false;
}

}  // namespace snibo
