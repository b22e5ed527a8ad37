/*
 * Turns a caption into a signed 64-bit integer, whatever the locale.
 */
#include "text/decimal.h"

#include <charconv>
#include <stdexcept>

namespace snibo {

std::int64_t DecimalValue(const std::string& caption) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(caption.data(), caption.data() + caption.size(), value);
  // Parsing stops at the first non-digit, so only the end check rejects "12x"; an empty caption,
  // "+5" and overflow set `error`.
  if (error != std::errc() || end != caption.data() + caption.size()) {
    throw std::runtime_error("'" + caption + "' is not a valid integer value");
  }
  return value;
}

}  // namespace snibo
