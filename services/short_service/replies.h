#pragma once

#include <string>
#include <string_view>

namespace snibo::short_service {

// Snibo reads a shortening reply only from its first braced span: the text after
// the first "{" up to the first "}" after it. "1215" there means the keyword is
// taken, "invalid" a rejected request, anything else success. Every reply therefore
// opens with {"status":{"code":N,"text":"..."}, a span built from the fixed codes and
// texts below only; whatever the user sent comes after it.

inline constexpr int kCodeOk = 200;
inline constexpr int kCodeKeywordExists = 1215;
inline constexpr int kCodeRejected = 400;

inline constexpr std::string_view kTextOk = "OK";
inline constexpr std::string_view kTextKeywordExists = "keyword exists";
inline constexpr std::string_view kTextInvalidLongUrl = "invalid long URL";
inline constexpr std::string_view kTextInvalidKeyword = "invalid keyword";

// The opening of a reply: {"status":{"code":CODE,"text":"TEXT"}. `text` must be one
// of the fixed texts, never user data.
std::string StatusOpening(int code, std::string_view text);

// A reply with nothing after the status: StatusOpening(...) + "}".
std::string StatusReply(int code, std::string_view text);

// The bytes as a JSON string, quotes included. Quotes, backslashes and control
// bytes are escaped; each ill-formed UTF-8 subpart (see utf8.h) becomes one U+FFFD.
std::string JsonString(std::string_view bytes);

// Whether the text is an absolute http or https URL (scheme in any case) with a
// host: a name, an address or a bracketed IPv6 address, an optional user part and
// an optional port from 0 to 65535. Blanks and control bytes are allowed nowhere.
bool IsWebUrl(std::string_view url);

// Whether a keyword can be a short link: 1 to 200 bytes, not "." or "..", and free
// of control bytes and of "/", "\", "?", "#" and "%", which would not survive the
// trip from a short link in a browser back to the service.
bool IsUsableKeyword(std::string_view keyword);

// Keywords taken by the service's own pages.
bool IsReservedKeyword(std::string_view keyword);

// The keyword as one path segment: letters, digits and "-._~" stay, every other
// byte becomes "%XX".
std::string EncodeSegment(std::string_view keyword);

// The URL with bytes from 0x80 written as "%XX", for a Location header.
std::string AsciiUrl(std::string_view url);

// The short link of a keyword: base (ending in "/") followed by the encoded keyword.
std::string ShortLink(std::string_view base, std::string_view keyword);

// The text for an HTML page: well-formed UTF-8, with < > & " ' as references and
// control bytes as U+FFFD.
std::string HtmlText(std::string_view text);

// Whether a login can name an account: 1 to 200 bytes without control bytes.
bool IsUsableLogin(std::string_view login);

// The HTML page at /api-docs; with a form token, it ends with the form that makes a
// key for a new login, which posts the token back.
std::string ApiDocsPage(std::string_view base, std::string_view form_token);

// The page that shows a login its new key, once.
std::string NewKeyPage(std::string_view login, std::string_view key);

// The page that says why no key was made.
std::string RefusedKeyPage(std::string_view why);

}  // namespace snibo::short_service
