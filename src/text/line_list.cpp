#include "text/line_list.h"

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
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t brk = FindEitherByte(text, pos, '\r', '\n');
    emit(text.substr(pos, brk - pos));
    pos = brk;
    if (pos < size && data[pos] == '\r') ++pos;
    if (pos < size && data[pos] == '\n') ++pos;
  }
}

}  // namespace

LineList SplitLines(std::string_view bytes) {
  LineList lines;
  ForEachLine(bytes, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::string WholeText(const LineList& lines) {
  std::size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 2;
  std::string text;
  text.reserve(size);
  for (const std::string& line : lines) {
    text.append(line);
    text.append("\r\n");
  }
  return text;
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

template <typename Text>
void BasicWholeTextStream<Text>::Append(std::string_view block) {
  if (ended_) return;
  const std::string_view bytes = BeforeFirstNul(block);
  if (bytes.size() < block.size()) ended_ = true;
  if (bytes.empty()) return;
  const std::size_t size = bytes.size();
  std::size_t pos = after_cr_ && bytes[0] == '\n' ? 1 : 0;  // the LF of a CR LF cut in two
  after_cr_ = false;
  while (pos < size) {
    const std::size_t brk = FindEitherByte(bytes, pos, '\r', '\n');
    text_.append(bytes.data() + pos, brk - pos);
    if (brk == size) {
      in_line_ = true;
      return;
    }
    text_.append("\r\n");
    in_line_ = false;
    pos = brk + 1;
    if (bytes[brk] == '\r') {
      if (pos == size) after_cr_ = true;
      else if (bytes[pos] == '\n') ++pos;
    }
  }
}

template <typename Text>
void BasicWholeTextStream<Text>::Finish() {
  if (in_line_) text_.append("\r\n");
  in_line_ = false;
}

template class BasicWholeTextStream<std::string>;
template class BasicWholeTextStream<PageText>;

}  // namespace snibo
