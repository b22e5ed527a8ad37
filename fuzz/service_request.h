#pragma once

// A fuzz input read as an HTTP request for a service's handler: the method up to the
// first line end, the target up to the next, then "Name: value" header lines up to
// an empty line, and the rest is the body. The peer is 127.0.0.1.

#include <stdlib.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "http_server.h"
#include "utf8.h"

namespace snibo::fuzz {

inline services::Request RequestFromBytes(std::string_view bytes) {
  const auto next_line = [&bytes] {
    const std::size_t end = bytes.find('\n');
    const std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    return std::string(line);
  };
  services::Request request;
  request.method = next_line();
  request.target = next_line();
  while (!bytes.empty()) {
    const std::string line = next_line();
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    request.headers.emplace_back(line.substr(0, colon),
                                 colon == std::string::npos ? std::string() : line.substr(colon + 1));
  }
  request.body = std::string(bytes);
  request.peer = "127.0.0.1";
  return request;
}

// A new folder under /tmp, removed with what it holds when the object goes.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name) {
    std::string pattern = "/tmp/" + name + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether the text is well-formed UTF-8 with no control byte but line ends and tabs.
inline bool IsCleanText(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) return false;
  }
  return services::ValidUtf8(text) == text;
}

}  // namespace snibo::fuzz
