/*
 * Builds the text of replies and judges the values that go into them. The predicates test
 * keywords, logins and URLs byte by byte, while the renderers turn raw bytes into a form fit for
 * one place each: a JSON string, a path segment, a Location header or HTML text. A value has to go
 * through the renderer of the place where it lands, since none of them covers another's special
 * characters. Nothing here keeps state, so calls depend on their arguments alone.
 */
#include "replies.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "utf8.h"

namespace snibo::short_service {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The byte comes in unsigned so that the shift gives 0 to 15: 0xE9 becomes "%E9", whereas a
// negative char would index before the table.
void AppendEscaped(std::string& out, unsigned char u) {
  out += '%';
  out += kHex[u >> 4];
  out += kHex[u & 0xF];
}

// The cast keeps bytes from 0x80 out of the first test where char is signed, so UTF-8 text does
// not count as control bytes.
bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsPort(std::string_view text) {
  // At most five digits reach the sum, so it stays within 99999 and cannot overflow. Leading zeros
  // count towards the length: "00080" is a port, "000080" is not.
  if (!IsDigits(text) || text.size() > 5) return false;
  int port = 0;
  for (const char c : text) port = port * 10 + (c - '0');
  return port <= 65535;
}

// Only the text is folded, so the prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// The outer object stays open: the caller appends either "}" or more members and then "}". The
// text goes in unescaped.
std::string StatusOpening(int code, std::string_view text) {
  return "{\"status\":{\"code\":" + std::to_string(code) + ",\"text\":\"" + std::string(text) + "\"}";
}

std::string StatusReply(int code, std::string_view text) { return StatusOpening(code, text) + "}"; }

std::string JsonString(std::string_view bytes) {
  std::string out = "\"";
  // The step is taken in the body, because a UTF-8 unit may span several bytes while the other
  // branches consume one.
  for (std::size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      // One U+FFFD for each ill-formed subpart.
      const services::Utf8Unit unit = services::NextUtf8Unit(bytes, i);
      if (unit.well_formed) {
        out.append(bytes.substr(i, unit.size));
      } else {
        out += "\\ufffd";
      }
      i += unit.size;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
    ++i;
  }
  out += '"';
  return out;
}

bool IsWebUrl(std::string_view url) {
  // This covers the path and query too. AsciiUrl passes bytes below 0x80 unchanged, so a line
  // break accepted here would end up in the Location header.
  for (const char c : url) {
    if (IsControl(c) || c == ' ') return false;
  }
  std::size_t rest = 0;
  if (StartsWithNoCase(url, "http://")) {
    rest = 7;
  } else if (StartsWithNoCase(url, "https://")) {
    rest = 8;
  } else {
    return false;
  }
  // Browsers end an http(s) authority at a backslash too, so "http://a\\@b/" goes to
  // host a, and is checked as such.
  std::string_view authority = url.substr(rest);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  // The last "@" ends the user part: "u@v@h" leaves h.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // Colons inside the brackets belong to the address, so a port is looked for only after them:
  // "[::1]:80" gives host "::1" and port "80".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
  } else {
    // Splitting at the last colon leaves any earlier one in the host, where the check below
    // refuses it, as in "a:b:80".
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      has_port = true;
      port = authority.substr(colon + 1);
    }
    if (host.find_first_of("[]:\\<>\"{}|^`") != std::string_view::npos) return false;
  }
  return !host.empty() && (!has_port || IsPort(port));
}

bool IsUsableKeyword(std::string_view keyword) {
  // EncodeSegment leaves dots as they are, so "." and ".." would be resolved away as relative path
  // segments.
  if (keyword.empty() || keyword.size() > 200 || keyword == "." || keyword == "..") return false;
  for (const char c : keyword) {
    if (IsControl(c) || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') return false;
  }
  return true;
}

// Respond answers these paths before it looks for a keyword, so a link stored under one could not
// be followed; Keep reports them as taken instead. A new page path in Respond needs its name here
// as well. The match is case-sensitive.
bool IsReservedKeyword(std::string_view keyword) { return keyword == "api-docs" || keyword == "healthz"; }

// Works on bytes, not characters: "é" in UTF-8 becomes "%C3%A9", which KeywordOf decodes back in
// one pass.
std::string EncodeSegment(std::string_view keyword) {
  std::string out;
  for (const char c : keyword) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string AsciiUrl(std::string_view url) {
  std::string out;
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    // A "%" already in the URL stays, so existing escapes are not encoded twice.
    if (u >= 0x80) {
      AppendEscaped(out, u);
    } else {
      out += c;
    }
  }
  return out;
}

std::string ShortLink(std::string_view base, std::string_view keyword) {
  return std::string(base) + EncodeSegment(keyword);
}

// Both kinds of quote are replaced because the result also stands inside attribute values, as in
// KeyForm.
std::string HtmlText(std::string_view text) {
  std::string out;
  for (const char c : services::ValidUtf8(text)) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      out += "&#39;";
    } else if (IsControl(c)) {
      out += services::kReplacementCharacter;
    } else {
      out += c;
    }
  }
  return out;
}

bool IsUsableLogin(std::string_view login) {
  // The limit counts bytes, while the form's maxlength counts characters: 150 times "é" fits the
  // form but is 300 bytes and is refused here.
  if (login.empty() || login.size() > 200) return false;
  for (const char c : login) {
    if (IsControl(c)) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kPageEnd = "</body></html>\n";

// The title goes in unescaped; callers pass literals.
std::string PageStart(std::string_view title) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
         "</title></head>\n<body>\n";
}

// The form that makes a key: a login and the page's token, posted back here.
std::string KeyForm(std::string_view form_token) {
  // MakeKey reads the fields by the names "login" and "token", so the inputs must keep them.
  return R"(<h2>Get a key</h2>
<form method="post" action="/api-docs">
<p><label>Login <input name="login" maxlength="200" required></label>
<input type="hidden" name="token" value=")" +
         HtmlText(form_token) + R"(">
<button type="submit">Make a key</button></p>
</form>
<p>The form makes an account, and its key, for a new login only: a login that already has an account
gets 409 and keeps its key. The key is shown once, on the next page. To give an existing login a new key,
run <code>snibo-short-service --data FOLDER --new-key LOGIN</code> on this machine.</p>
)";
}

}  // namespace

std::string NewKeyPage(std::string_view login, std::string_view key) {
  // IsUsableLogin lets markup characters through, so a login "<b>" has to be written as
  // "&lt;b&gt;".
  return PageStart("Short links: your key") + "<h1>Your key</h1>\n<p>Login: <code>" + HtmlText(login) +
         "</code></p>\n<p>API key: <code id=\"key\">" + HtmlText(key) +
         "</code></p>\n<p>This is the only time the key is shown; keep it now. A new key for this login "
         "comes only from <code>snibo-short-service --new-key</code>, which replaces it.</p>\n<p><a href=\"/api-docs\">Back to the API</a></p>\n" +
         std::string(kPageEnd);
}

std::string RefusedKeyPage(std::string_view why) {
  return PageStart("Short links: no key") + "<h1>No key made</h1>\n<p>" + HtmlText(why) +
         "</p>\n<p><a href=\"/api-docs\">Back to the form</a></p>\n" + std::string(kPageEnd);
}

std::string ApiDocsPage(std::string_view base, std::string_view form_token) {
  const std::string b = HtmlText(base);
  // The codes and texts listed here are written out by hand and must be changed along with the
  // constants in replies.h. An empty token leaves the form out.
  return PageStart("Short links: API") + R"(<h1>Short links: API</h1>
<h2>Shorten</h2>
<pre>GET )" + b + R"(?c=rest_api&amp;m=shorten&amp;version=2.0.3&amp;format=json&amp;shortUrl=KEYWORD&amp;longUrl=URL&amp;login=LOGIN&amp;apiKey=KEY</pre>
<p>Every value is percent-encoded. <code>version</code> and <code>format</code> are accepted and ignored;
replies are always JSON. An empty <code>shortUrl</code> asks for a random keyword.</p>
<p>Every reply opens with its status, before any data:</p>
<ul>
<li><code>{"status":{"code":200,"text":"OK"},"shorturl":"...","url":{"keyword":"...","long":"..."}}</code>
  &mdash; the link was made.</li>
<li><code>{"status":{"code":1215,"text":"keyword exists"},"shorturl":"...","url":{"keyword":"..."}}</code>
  &mdash; the keyword is taken; nothing was stored.</li>
<li><code>{"status":{"code":400,"text":"invalid long URL"}}</code> &mdash; the long URL is not an
  http or https URL with a host.</li>
<li><code>{"status":{"code":400,"text":"invalid keyword"}}</code> &mdash; the keyword holds a control byte,
  <code>/ \ ? # %</code>, is <code>.</code> or <code>..</code>, or is longer than 200 bytes.</li>
</ul>
<p>These come with HTTP status 200. A wrong login or key is HTTP 401, a missing parameter or another
method HTTP 400. After ten wrong keys in a minute, from one address or against one login, a further
wrong key from that address or for that login gets HTTP 429 with <code>Retry-After</code> until the
minute is over; a good key always goes through.</p>
<h2>Follow a link</h2>
<pre>GET )" + b + R"(KEYWORD</pre>
<p>301 to the long URL, or 404 for an unknown keyword.</p>
)" + (form_token.empty() ? std::string() : KeyForm(form_token)) +
         std::string(kPageEnd);
}

}  // namespace snibo::short_service
