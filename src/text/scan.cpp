#include "text/scan.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "text/code_page.h"

namespace snibo {

std::string TextBetween(std::string_view text, std::string_view start, std::string_view end) {
  const std::size_t p = FindBytes(text, start);
  if (p == std::string_view::npos) return {};
  // The end marker is searched from the start marker's second byte on.
  const std::size_t q = FindBytes(text, end, p + 1);
  if (q == std::string_view::npos) return {};
  return std::string(text.substr(p + 1, q - (p + 1)));
}

std::size_t ReplaceAllInPlace(char* data, std::size_t size, std::string_view pattern, std::string_view replacement) {
  if (replacement.size() > pattern.size()) throw std::invalid_argument("ReplaceAllInPlace: replacement longer than pattern");
  // Only the bytes before the first NUL are searched; the rest is kept as it is.
  const std::string_view searched = BeforeFirstNul(std::string_view(data, size));
  // Writing never overtakes reading, so the bytes still to be searched are intact.
  std::size_t read = 0, write = 0;
  for (;;) {
    const std::size_t k = FindBytes(searched.substr(read), pattern);
    if (k == std::string_view::npos) break;
    if (write != read) std::memmove(data + write, data + read, k);
    write += k;
    std::memcpy(data + write, replacement.data(), replacement.size());
    write += replacement.size();
    read += k + pattern.size();
  }
  if (write == read) return size;  // nothing was replaced
  std::memmove(data + write, data + read, size - read);
  return write + (size - read);
}

bool Contains(std::string_view text, std::string_view sub) {
  return CodePageFind(text, sub) != std::string_view::npos;
}

}  // namespace snibo
