// EncodeLongUrl on any bytes: a result or one of its two failures, never anything
// else. The input is the text. The result is also checked against what the encoding
// rules allow:
// - it starts with the protocol (the text before the first "://") and "://";
// - after the authority, every byte is one the rule of its part copies, or "%" and
//   two upper-case hex digits standing for a byte that rule encodes;
// - decoded, that tail is "/" followed by the text after the authority with at
//   most the bookmarks removed: the same when the text holds no "#", and the same
//   up to the first "#" otherwise;
// - no backslash is left, and a plain host never keeps the port "80".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shorten/encode_long_url.h"

namespace {

bool BothRulesEncode(unsigned char b) {
  return b <= 32 || std::string_view("#%*<>[]").find(static_cast<char>(b)) != std::string_view::npos || b >= 129;
}
bool PathRuleEncodes(unsigned char b) { return BothRulesEncode(b) || b == '+' || b == 128; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is never written
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// Checks an encoded tail (path, document, parameters) and returns it decoded.
std::string DecodeTail(std::string_view tail) {
  std::size_t start = tail.find('?');
  if (start == std::string_view::npos) start = tail.find('=');
  std::string decoded;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const bool parameters = start != std::string_view::npos && i >= start;
    const auto byte = static_cast<unsigned char>(tail[i]);
    if (byte == '%') {
      Check(i + 2 < tail.size());
      const int hi = HexValue(tail[i + 1]), lo = HexValue(tail[i + 2]);
      Check(hi >= 0 && lo >= 0);
      const auto value = static_cast<unsigned char>(hi * 16 + lo);
      Check(parameters ? BothRulesEncode(value) : PathRuleEncodes(value));
      decoded += static_cast<char>(value);
      i += 2;
    } else {
      Check(!(parameters ? BothRulesEncode(byte) : PathRuleEncodes(byte)));
      decoded += static_cast<char>(byte);
    }
  }
  return decoded;
}

void CheckResult(std::string_view input, const std::string& result) {
  std::string text(input);
  for (char& c : text) c = c == '\\' ? '/' : c;
  Check(result.find('\\') == std::string::npos);

  const std::size_t separator = text.find("://");
  Check(separator != std::string::npos && separator > 0);
  Check(result.compare(0, separator + 3, text, 0, separator + 3) == 0);

  // The text after the authority, and the result after its own.
  const std::string_view rest = std::string_view(text).substr(separator + 3);
  const std::size_t text_slash = rest.find('/');
  const std::string_view after = text_slash == std::string_view::npos ? "" : rest.substr(text_slash + 1);
  const std::size_t result_slash = result.find('/', separator + 3);
  Check(result_slash != std::string::npos);
  const std::string_view authority = std::string_view(result).substr(separator + 3, result_slash - separator - 3);
  if (!authority.empty() && authority[0] != '[') {
    const std::size_t colon = authority.find(':');
    Check(colon == std::string_view::npos || authority.substr(colon + 1) != "80");
  }

  const std::string decoded = DecodeTail(std::string_view(result).substr(result_slash));
  const std::string whole = "/" + std::string(after);
  const std::size_t hash = whole.find('#');
  if (hash == std::string::npos) {
    Check(decoded == whole);
  } else {
    Check(decoded.compare(0, hash, whole, 0, hash) == 0);
    Check(decoded.size() <= whole.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string result;
  try {
    result = snibo::EncodeLongUrl(text);
  } catch (const std::runtime_error& error) {
    const std::string_view message = error.what();
    Check(message == snibo::kProtocolFieldEmpty || message == snibo::kHostFieldEmpty);
    return 0;
  }
  Check(!result.empty());
  CheckResult(text, result);
  return 0;
}
