// ClassifyReply on any reply, against a plain reading of the rule, every byte
// counting: the span runs from after the first "{" to the next "}"; a missing or
// empty span is no verdict; otherwise "1215" before "invalid", both searched only
// up to the span's first NUL byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "shorten/shorten_request.h"

namespace {

std::optional<std::string> Expected(std::string_view reply) {
  const std::size_t open = reply.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = reply.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) return std::nullopt;
  std::string_view span = reply.substr(open + 1, close - open - 1);
  span = span.substr(0, span.find('\0'));
  if (span.find("1215") != std::string_view::npos) return std::string(snibo::kOutcomeShortUrlExists);
  if (span.find("invalid") != std::string_view::npos) return std::string(snibo::kOutcomeInvalidUrl);
  return std::string(snibo::kOutcomeSuccess);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  if (snibo::ClassifyReply(reply) != Expected(reply)) std::abort();
  return 0;
}
