#include "shorten/shorten_request.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "shorten/encode_long_url.h"
#include "text/percent_encoding.h"
#include "text/scan.h"

namespace snibo {

ShortenRequestBuilder::ShortenRequestBuilder(std::string_view long_url, std::string_view login,
                                             std::string_view api_key, std::string_view base) {
  // The long URL is encoded first, so that a bad one fails before anything is built.
  const std::string encoded_long_url = EncodeLongUrl(long_url);
  head_ = std::string(base) + "?c=rest_api&m=shorten&version=2.0.3&format=json&shortUrl=";
  // The long URL is encoded a second time here as a query value: a blank that EncodeLongUrl made
  // "%20" travels as "%2520", and the service's own decoding takes off just the outer layer.
  tail_ = "&longUrl=" + PercentEncodeComponent(encoded_long_url) + "&login=" + PercentEncodeComponent(login) +
          "&apiKey=" + PercentEncodeComponent(api_key);
}

std::string ShortenRequestBuilder::Url(std::string_view keyword) const {
  // An empty keyword leaves "shortUrl=" without a value; ShortLinkOfReply serves that case.
  return head_ + PercentEncodeComponent(keyword) + tail_;
}

std::optional<std::string> ClassifyReply(std::string_view reply) {
  const std::string span = TextBetween(reply, "{", "}");
  if (span.empty()) return std::nullopt;
  if (Contains(span, "1215")) return std::string(kOutcomeShortUrlExists);
  if (Contains(span, "invalid")) return std::string(kOutcomeInvalidUrl);
  return std::string(kOutcomeSuccess);
}

namespace {

// Just enough of JSON to find two string members of a reply: values are skipped
// whole (strings with their escapes, nested objects and arrays), strings decoded.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Reads an object, handing each member's name to `member`, which reads the value
  // itself (or returns false to have it skipped). False on malformed input.
  template <typename Member>
  bool Object(const Member& member) {
    if (!Take('{')) return false;
    if (Take('}')) return true;
    do {
      std::string name;
      if (!String(name) || !Take(':')) return false;
      // A callback that returns false may already have moved the position, so it is put back here
      // and Skip reads the value from its beginning. This lets a "shorturl" holding a number or
      // null be passed over instead of failing the object.
      const std::size_t start = at_;
      if (!member(name, *this)) {
        at_ = start;
        if (!Skip(0)) return false;
      }
    } while (Take(','));
    return Take('}');
  }

  // On failure `out` can hold the part decoded so far, so callers read into a local and keep it
  // only on true.
  bool String(std::string& out) {
    if (!Take('"')) return false;
    out.clear();
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
      // refused as control bytes.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = 0;
          if (!Hex4(code)) return false;
          if (code >= 0xD800 && code < 0xDC00) {
            unsigned low = 0;
            // The second half must follow with no blanks between, hence the false arguments.
            if (!Take('\\', false) || !Take('u', false) || !Hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code < 0xE000) {
            return false;
          }
          AppendUtf8(out, code);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

 private:
  static constexpr int kDeepest = 32;

  void Blanks() {
    // At the end of the text the search gives npos; the clamp keeps at_ within the text, which
    // Hex4's subtraction relies on.
    at_ = std::min(text_.find_first_not_of(" \t\n\r", at_), text_.size());
  }

  bool Take(char c, bool blanks_first = true) {
    if (blanks_first) Blanks();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  bool Hex4(unsigned& code) {
    if (text_.size() - at_ < 4) return false;
    const char* const first = text_.data() + at_;
    at_ += 4;
    const auto [end, error] = std::from_chars(first, first + 4, code, 16);
    // Parsing stops at the first character that is no hex digit, so "12G4" ends after two and is
    // refused.
    return error == std::errc() && end == first + 4;
  }

  // A code point below 0x80 is its own byte; any other is a lead byte (0xC0, 0xE0 or
  // 0xF0 with the top bits) and a byte 0x80 | 6 bits for each of 1 to 3 more.
  static void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
      return;
    }
    const int more = code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
    // For 0x20AC, more is 2: the lead is 0xE0 | 0x2 = 0xE2, then 0x82 and 0xAC follow.
    out += static_cast<char>(((0xFFu << (7 - more)) & 0xFFu) | (code >> (6 * more)));
    for (int shift = 6 * (more - 1); shift >= 0; shift -= 6) {
      out += static_cast<char>(0x80 | ((code >> shift) & 0x3F));
    }
  }

  // Passes over one value of any kind.
  bool Skip(int depth) {
    if (depth > kDeepest) return false;
    Blanks();
    if (at_ >= text_.size()) return false;
    std::string ignored;
    switch (text_[at_]) {
      case '"': return String(ignored);
      case '{': return Object([&](const std::string&, JsonReader& reader) { return reader.Skip(depth + 1); });
      case '[':
        ++at_;
        if (Take(']')) return true;
        do {
          if (!Skip(depth + 1)) return false;
        } while (Take(','));
        return Take(']');
      default: {
        const std::size_t start = at_;
        while (at_ < text_.size() && std::string_view(",}] \t\r\n").find(text_[at_]) == std::string_view::npos) ++at_;
        // Numbers, true, false and null are passed over without being checked, but an empty run,
        // as in {"a":,}, fails.
        return at_ > start;
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

bool IsShortLink(const std::string& text) {
  if (!text.starts_with("http://") && !text.starts_with("https://")) return false;
  if (text.size() > kMostShortLinkBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

}  // namespace

std::optional<std::string> ShortLinkOfReply(std::string_view reply, std::string_view base) {
  // Text ahead of the first brace is ignored, and so is whatever follows the object's closing
  // brace.
  const std::size_t open = reply.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::optional<std::string> short_url, keyword;
  JsonReader reader(reply.substr(open));
  const bool whole = reader.Object([&](const std::string& name, JsonReader& member) {
    if (name == "shorturl") {
      std::string value;
      if (!member.String(value)) return false;
      // The first string value wins when the name is repeated.
      if (!short_url) short_url = std::move(value);
      return true;
    }
    if (name == "url") {
      return member.Object([&](const std::string& inner, JsonReader& field) {
        if (inner != "keyword") return false;
        std::string value;
        if (!field.String(value)) return false;
        if (!keyword) keyword = std::move(value);
        return true;
      });
    }
    return false;
  });
  // A reply cut short yields no link, even when a name was read before the break.
  if (!whole) return std::nullopt;
  if (short_url && IsShortLink(*short_url)) return short_url;
  if (keyword && !keyword->empty() && IsShortLink(std::string(base) + *keyword)) return std::string(base) + *keyword;
  return std::nullopt;
}

namespace {

constexpr std::size_t kMostSaidBytes = 200;

// The first line of `text` that holds more than blanks, trimmed, without control
// bytes, cut to kMostSaidBytes at the start of a UTF-8 character.
std::string OneLine(std::string_view text) {
  std::string line;
  for (std::size_t at = 0; at <= text.size() && line.empty();) {
    const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
    for (const char c : text.substr(at, end - at)) {
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) line += c;
    }
    const std::size_t first = line.find_first_not_of(' ');
    line.erase(0, std::min(first, line.size()));
    line.erase(line.find_last_not_of(' ') + 1);
    at = end + 1;
  }
  if (line.size() > kMostSaidBytes) {
    std::size_t cut = kMostSaidBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  return line;
}

// The words of a JSON reply, in the order ServiceSaid names them.
std::string SaidInJson(std::string_view reply) {
  static constexpr std::string_view kNames[] = {"message", "status_txt", "error_description", "error", "detail"};
  std::string status_text;
  std::string found[std::size(kNames)];
  JsonReader reader(reply);
  reader.Object([&](const std::string& name, JsonReader& member) {
    if (name == "status") {
      return member.Object([&](const std::string& inner, JsonReader& field) {
        return inner == "text" && status_text.empty() && field.String(status_text);
      });
    }
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (name != kNames[i]) continue;
      std::string& into = found[i];
      // "error" may be an object with a "message".
      if (name == "error" && member.Object([&](const std::string& inner, JsonReader& field) {
            return inner == "message" && into.empty() && field.String(into);
          })) {
        return true;
      }
      std::string value;
      if (!member.String(value)) return false;
      if (into.empty()) into = std::move(value);
      return true;
    }
    return false;
  });
  if (!OneLine(status_text).empty()) return status_text;
  for (const std::string& value : found) {
    if (!OneLine(value).empty()) return value;
  }
  return {};
}

// The text of an HTML page's <title>, letters of the tag in any case.
std::string HtmlTitle(std::string_view page) {
  std::string lower(page);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const std::size_t open = lower.find("<title");
  if (open == std::string::npos) return {};
  const std::size_t start = lower.find('>', open);
  if (start == std::string::npos) return {};
  const std::size_t end = lower.find("</title", start);
  return std::string(page.substr(start + 1, (end == std::string::npos ? page.size() : end) - start - 1));
}

}  // namespace

std::string ServiceSaid(std::string_view reply) {
  const std::size_t first = reply.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  reply.remove_prefix(first);
  if (reply.front() == '{') return OneLine(SaidInJson(reply));
  if (reply.front() == '<') return OneLine(HtmlTitle(reply));
  return OneLine(reply);
}

}  // namespace snibo
