#include "text/code_page.h"

#include <algorithm>
#include <cstring>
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

EitherByteFinder::EitherByteFinder(std::string_view text, char a, char b)
    : text_(text), a_(a), b_(b), at_a_(Find(a, 0)), at_b_(Find(b, 0)) {}

std::size_t EitherByteFinder::Next(std::size_t from) {
  if (at_a_ < from) at_a_ = Find(a_, from);
  if (at_b_ < from) at_b_ = Find(b_, from);
  return std::min(at_a_, at_b_);
}

std::size_t EitherByteFinder::Find(char byte, std::size_t from) const {
  if (from >= text_.size()) return text_.size();
  const void* hit = std::memchr(text_.data() + from, byte, text_.size() - from);
  return hit == nullptr ? text_.size() : static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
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
