#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace snibo {

// The three verdicts on a shortening reply, as the grid shows them.
inline constexpr std::string_view kOutcomeShortUrlExists = "ShortURL Exists";
inline constexpr std::string_view kOutcomeInvalidUrl = "Invalid URL";
inline constexpr std::string_view kOutcomeSuccess = "Success";

// The shortening requests for keywords with the same other fields. Url(keyword) is
// `base`, then the fixed query
// "?c=rest_api&m=shorten&version=2.0.3&format=json&shortUrl=" keyword "&longUrl="
// EncodeLongUrl(long_url) "&login=" login "&apiKey=" api_key, where each of the four
// values is encoded by PercentEncodeComponent, so the service reads back the keyword, login and key
// exactly as typed and the long URL exactly as EncodeLongUrl gave it. The long URL is
// encoded once, when the builder is made, which throws what EncodeLongUrl throws.
class ShortenRequestBuilder {
 public:
  ShortenRequestBuilder(std::string_view long_url, std::string_view login, std::string_view api_key,
                        std::string_view base);
  std::string Url(std::string_view keyword) const;

 private:
  std::string head_;  // up to "shortUrl="
  std::string tail_;  // from "&longUrl="
};

// The verdict on a reply, read only from its first braced span (TextBetween(reply,
// "{", "}")): kOutcomeShortUrlExists when the span contains "1215", else kOutcomeInvalidUrl when it
// contains "invalid", else kOutcomeSuccess; both tests case-sensitive. A reply whose span is
// missing or empty (an empty file, an HTML error page) is no verdict: nullopt.
// ClassifyReply("{\"code\":1215}") == "ShortURL Exists"; ClassifyReply("<html>") == nullopt.
std::optional<std::string> ClassifyReply(std::string_view reply);

// The longest short link that a reply may name.
inline constexpr std::size_t kMostShortLinkBytes = 2048;

// The short link a reply names for a link made under a keyword the service chose
// (none was sent): the JSON reply's top-level "shorturl" when it is a link, else
// `base` followed by its "url" object's "keyword" when that is one; nullopt when the
// reply is no JSON object or names neither. A link starts with "http://" or
// "https://", is at most kMostShortLinkBytes long and holds printable ASCII alone
// (bytes 33 to 126): a real link percent-encodes blanks, controls and everything
// beyond ASCII, so a byte outside that range (a bidi mark that shows a link's end
// backwards, say) is not taken.
// ShortLinkOfReply("{\"url\":{\"keyword\":\"k7\"}}", "http://s/") == "http://s/k7".
std::optional<std::string> ShortLinkOfReply(std::string_view reply, std::string_view base);

// What a refusal's body (TransferFailure::reply) says, in one line of at most 200
// bytes (cut at a character's start), or "" when it says nothing readable: of a JSON
// object, its "status" object's "text" (this project's service), else the first of
// the top-level "message", "status_txt", "error_description", "error" and "detail"
// that is a string (or an "error" object's "message"); of an HTML page, its title;
// of anything else, its first line that is not blank. Control bytes are dropped.
// ServiceSaid(R"({"status":{"code":401,"text":"unknown login or wrong key"}})")
//     == "unknown login or wrong key".
std::string ServiceSaid(std::string_view reply);

}  // namespace snibo
