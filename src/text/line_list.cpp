#include "text/line_list.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/code_page.h"

namespace snibo {

namespace {

// Index of the first CR or LF in bytes[from, size), or size when there is none.
std::size_t NextLineBreak(const char* bytes, std::size_t from, std::size_t size) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= size; i += 16) {
    __m128i block;
    std::memcpy(&block, bytes + i, sizeof block);
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, cr), _mm_cmpeq_epi8(block, lf)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < size; ++i) {
    if (bytes[i] == '\r' || bytes[i] == '\n') return i;
  }
  return size;
}

// Calls emit(line) for every line of `bytes` by the line-list rule.
template <typename Emit>
void ForEachLine(std::string_view bytes, Emit emit) {
  const std::string_view text = BeforeFirstNul(bytes);
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t brk = NextLineBreak(data, pos, size);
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

}  // namespace snibo
