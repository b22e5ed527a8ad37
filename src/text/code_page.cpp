#include "text/code_page.h"

#include <cstring>
#include <string_view>

namespace snibo {

LeadBytes LeadBytes::Range(unsigned char first, unsigned char last) {
  LeadBytes table;
  for (unsigned b = first; b <= last; ++b) table.lead_[b] = true;
  table.double_byte_ = first <= last;
  return table;
}

namespace {
LeadBytes& MutableSystemLeadBytes() {
  static LeadBytes table;
  return table;
}
}  // namespace

const LeadBytes& SystemLeadBytes() { return MutableSystemLeadBytes(); }

void SetSystemLeadBytes(const LeadBytes& table) { MutableSystemLeadBytes() = table; }

bool IsTrailByte(std::string_view text, std::size_t index, const LeadBytes& table) {
  if (!table.DoubleByte()) return false;
  std::size_t leads = 0;
  while (index > leads && table.IsLead(static_cast<unsigned char>(text[index - leads - 1]))) ++leads;
  return leads % 2 == 1;
}

std::size_t FindBytes(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (needle.empty() || from > haystack.size() || haystack.size() - from < needle.size()) {
    return std::string_view::npos;
  }
  const void* hit = needle.size() == 1
      ? std::memchr(haystack.data() + from, needle[0], haystack.size() - from)
      : memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  return hit == nullptr ? std::string_view::npos
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
}

std::string_view BeforeFirstNul(std::string_view text) {
  const void* nul = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size());
  return nul == nullptr ? text
                        : text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
}

std::size_t FindCharAligned(std::string_view text, std::string_view pattern, const LeadBytes& table) {
  if (!table.DoubleByte()) return FindBytes(text, pattern);
  // Walk the characters from the start so that each match is judged by where the
  // character boundaries really lie; `next_char` is the next byte that begins one.
  std::size_t next_char = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t hit = FindBytes(text, pattern, from);
    if (hit == std::string_view::npos) return hit;
    while (next_char < hit) {
      next_char += table.IsLead(static_cast<unsigned char>(text[next_char])) ? 2 : 1;
    }
    if (next_char == hit) return hit;
    from = hit + 1;
  }
}

std::size_t CodePageFind(std::string_view text, std::string_view pattern, const LeadBytes& table) {
  return FindCharAligned(BeforeFirstNul(text), pattern, table);
}

}  // namespace snibo
