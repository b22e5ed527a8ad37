// ShortLinkOfReply on any reply: whatever it gives is a link as its header says (http
// or https, printable ASCII alone, at most kMostShortLinkBytes). The first byte picks
// one of two bases; the one with a blank makes no link with any keyword.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "shorten/shorten_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view base = (data[0] & 1) != 0 ? "http://s/" : "http://s /";
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::optional<std::string> link = snibo::ShortLinkOfReply(reply, base);
  if (!link) return 0;
  if (!link->starts_with("http://") && !link->starts_with("https://")) std::abort();
  if (link->size() > snibo::kMostShortLinkBytes) std::abort();
  for (const char c : *link) {
    if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126) std::abort();
  }
  if (base.find(' ') != std::string_view::npos && link->starts_with(base)) std::abort();
  return 0;
}
