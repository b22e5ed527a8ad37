#include "shorten/shorten_request.h"

#include <optional>
#include <string>
#include <string_view>

#include "shorten/encode_long_url.h"
#include "text/scan.h"

namespace snibo {

namespace {

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string QueryComponent(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size() * 3);
  for (const char c : value) {
    if (Unreserved(c)) {
      encoded += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 0x0F];
    }
  }
  return encoded;
}

std::string ShortenRequestUrl(std::string_view keyword, std::string_view long_url, std::string_view login,
                              std::string_view api_key, std::string_view base) {
  // The long URL is encoded first, so that a bad one fails before anything is built.
  const std::string encoded_long_url = EncodeLongUrl(long_url);
  std::string url(base);
  url += "?c=rest_api&m=shorten&version=2.0.3&format=json&shortUrl=";
  url += QueryComponent(keyword);
  url += "&longUrl=";
  url += QueryComponent(encoded_long_url);
  url += "&login=";
  url += QueryComponent(login);
  url += "&apiKey=";
  url += QueryComponent(api_key);
  return url;
}

std::optional<std::string> ClassifyReply(std::string_view reply) {
  const std::string span = TextBetween(reply, "{", "}");
  if (span.empty()) return std::nullopt;
  if (Contains(span, "1215")) return std::string(OutcomeShortUrlExists);
  if (Contains(span, "invalid")) return std::string(OutcomeInvalidUrl);
  return std::string(OutcomeSuccess);
}

}  // namespace snibo
