#include "text/code_page.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string_view>

namespace snibo {

namespace {
constexpr std::size_t kShortHaystack = 512;
}  // namespace

std::size_t FindBytes(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (needle.empty() || from > haystack.size() || haystack.size() - from < needle.size()) {
    return std::string_view::npos;
  }
  const char* data = haystack.data();
  const std::size_t size = haystack.size();
  // memmem prepares the needle on every call, which outweighs the search itself
  // over a short stretch; there the first byte is looked for and the rest compared.
  if (needle.size() == 1 || size - from < kShortHaystack) {
    const std::size_t last = size - needle.size();  // the last place a match may begin
    for (std::size_t pos = from; pos <= last;) {
      const void* hit = std::memchr(data + pos, needle[0], last - pos + 1);
      if (hit == nullptr) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
      if (std::memcmp(data + at + 1, needle.data() + 1, needle.size() - 1) == 0) return at;
      pos = at + 1;
    }
    return std::string_view::npos;
  }
  const void* hit = memmem(data + from, size - from, needle.data(), needle.size());
  return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - data);
}

std::size_t FindEitherByte(std::string_view text, std::size_t from, char a, char b) {
  const char* bytes = text.data();
  const std::size_t size = text.size();
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes at a time. Vector code for speed, with FindLoneBreak's (line_list.cpp):
  // quote_harvest_bench's 5 000-quote click (figures in bench/README.md).
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  for (; i + 16 <= size; i += 16) {
    __m128i block;
    std::memcpy(&block, bytes + i, sizeof block);
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, va), _mm_cmpeq_epi8(block, vb)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < size; ++i) {
    if (bytes[i] == a || bytes[i] == b) return i;
  }
  return size;
}

std::string_view BeforeFirstNul(std::string_view text) {
  const void* nul = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size());
  return nul == nullptr ? text
                        : text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
}

std::size_t CodePageFind(std::string_view text, std::string_view pattern) {
  return FindBytes(BeforeFirstNul(text), pattern);
}

}  // namespace snibo
