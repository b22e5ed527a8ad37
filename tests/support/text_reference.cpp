/*
 * Computes expected values for tests with plain loops over byte search: one finds a 1-based
 * position, one replaces a pattern, one joins lines with CR LF.
 */
#include "text_reference.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "text/code_page.h"

namespace snibo {

int PosFrom(std::string_view sub, std::string_view text, int offset) {
  if (sub.empty() || offset < 1) return 0;
  const auto from = static_cast<std::size_t>(offset - 1);
  // An offset one past the last byte still passes: with four bytes, offset 5 gives `from` 4, an
  // empty range to search.
  if (from > text.size()) return 0;
  const std::size_t hit = FindBytes(text, sub, from);
  return hit == std::string_view::npos ? 0 : static_cast<int>(hit + 1);
}

std::string ReplaceAll(std::string_view text, std::string_view pattern, std::string_view replacement) {
  // Only the bytes before the first NUL are searched; the rest is kept as it is.
  const std::string_view searched = BeforeFirstNul(text);
  std::string result;
  result.reserve(text.size());
  std::string_view rest = searched;
  for (;;) {
    const std::size_t k = FindBytes(rest, pattern);
    if (k == std::string_view::npos) break;
    result.append(rest.substr(0, k));
    result.append(replacement);
    // Steps over the whole match in the source, so inserted text is never searched: "abab" with
    // "ab" made "abab" ends after two rounds.
    rest.remove_prefix(k + pattern.size());
  }
  result.append(rest);
  result.append(text.substr(searched.size()));
  return result;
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

}  // namespace snibo
