#include "shorten/shorten_request.h"

#include <optional>
#include <string>
#include <string_view>

#include "shorten/encode_long_url.h"
#include "text/percent_encoding.h"
#include "text/scan.h"

namespace snibo {

std::string ShortenRequestUrl(std::string_view keyword, std::string_view long_url, std::string_view login,
                              std::string_view api_key, std::string_view base) {
  // The long URL is encoded first, so that a bad one fails before anything is built.
  const std::string encoded_long_url = EncodeLongUrl(long_url);
  std::string url(base);
  url += "?c=rest_api&m=shorten&version=2.0.3&format=json&shortUrl=";
  url += PercentEncodeComponent(keyword);
  url += "&longUrl=";
  url += PercentEncodeComponent(encoded_long_url);
  url += "&login=";
  url += PercentEncodeComponent(login);
  url += "&apiKey=";
  url += PercentEncodeComponent(api_key);
  return url;
}

std::optional<std::string> ClassifyReply(std::string_view reply) {
  const std::string span = TextBetween(reply, "{", "}");
  if (span.empty()) return std::nullopt;
  if (Contains(span, "1215")) return std::string(kOutcomeShortUrlExists);
  if (Contains(span, "invalid")) return std::string(kOutcomeInvalidUrl);
  return std::string(kOutcomeSuccess);
}

}  // namespace snibo
