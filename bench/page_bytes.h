#pragma once

// Bytes shaped like a results page, for the benchmarks of retrieval and reading back.

#include <cstddef>
#include <string>

namespace snibo::bench {

// Page-like bytes: lines of varying length, ended by CR LF, LF or a lone CR.
inline std::string PageBytes(std::size_t size) {
  std::string bytes;
  bytes.reserve(size + 256);
  const std::string words =
      "<li class=\"r\"> <span class=\"q\">the quick brown fox jumps over the lazy dog while stars are far</span> ";
  for (std::size_t k = 0; bytes.size() < size; ++k) {
    bytes.append(words, 0, 20 + k % (words.size() - 20));
    bytes += k % 5 == 0 ? "\n" : k % 7 == 0 ? "\r" : "\r\n";
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace snibo::bench
