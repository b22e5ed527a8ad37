#include "results_page.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/percent_encoding.h"
#include "utf8.h"

namespace snibo::quote_site {

namespace {

constexpr std::size_t kLongQuote = 150;
constexpr std::size_t kTeaser = 100;
constexpr std::size_t npos = std::string_view::npos;

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSeparator(char c) { return c == ' ' || c == '\n'; }
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Appends what text[i] begins when it is not ASCII, or a control byte: a
// well-formed UTF-8 character as it is, an ill-formed subpart or a control byte as
// U+FFFD. Returns the bytes taken, 0 for any other byte.
std::size_t AppendUnusual(std::string& out, std::string_view text, std::size_t i) {
  if (IsControl(text[i])) {
    out += services::kReplacementCharacter;
    return 1;
  }
  if (static_cast<unsigned char>(text[i]) < 0x80) return 0;
  const services::Utf8Unit unit = services::NextUtf8Unit(text, i);
  if (unit.well_formed) {
    out.append(text.substr(i, unit.size));
  } else {
    out += services::kReplacementCharacter;
  }
  return unit.size;
}

// Text outside the quote chunks (titles, attributions): all of HTML's specials, line
// ends and tabs as blanks.
std::string PlainHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\n':
      case '\r':
      case '\t': out += ' '; break;
      default:
        if (const std::size_t taken = AppendUnusual(out, text, i)) {
          i += taken;
          continue;
        }
        out += c;
    }
    ++i;
  }
  return out;
}

}  // namespace

std::size_t FullPartStart(std::string_view text) {
  if (text.size() <= kLongQuote) return npos;
  for (std::size_t i = kTeaser; i > 0; --i) {
    if (IsSeparator(text[i])) return i;
  }
  for (std::size_t i = kTeaser + 1; i < text.size(); ++i) {
    if (IsSeparator(text[i])) return i;
  }
  return npos;
}

std::string QuoteHtml(std::string_view text, std::size_t from, std::size_t to) {
  std::string out;
  out.reserve(to - from + 16);
  for (std::size_t i = from; i < to;) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (c) {
      case '\n': out += "<br />"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += IsAlnum(next) || next == '#' ? "&amp;" : "&"; break;
      case '#': out += IsSeparator(next) ? "&#35;" : "#"; break;
      case '"': out += i >= 3 && text.substr(i - 3, 3) == "id=" ? "&quot;" : "\""; break;
      default:
        // An ill-formed subpart never reaches past `to`: the part ends at a blank or
        // line end, or at the end of the text.
        if (const std::size_t taken = AppendUnusual(out, text, i)) {
          i += taken;
          continue;
        }
        out += c;
    }
    ++i;
  }
  return out;
}

std::string QuoteItem(const Hit& hit) {
  const std::string id = std::to_string(hit.id);
  const std::size_t split = FullPartStart(hit.text);
  const std::size_t text_end = split == npos ? hit.text.size() : split;
  std::string out = "<li> <span class=\"q\"><span id=\"text" + id + "\">";
  out += QuoteHtml(hit.text, 0, text_end);
  out += "</span>";
  if (split != npos) {
    // The continuation is read up to the next tag that begins with "<s"; its own
    // "</span>" would not end it, so the "more" span inside it does.
    out += "<span id=\"fulltext" + id + "\" class=\"full\">";
    out += QuoteHtml(hit.text, split, hit.text.size());
    out += "<span class=\"more\"></span></span>";
  }
  out += "<span class=\"qc\">" + PlainHtml(hit.author) + "</span></span></li>\n";
  return out;
}

std::string ResultsPage(std::string_view keyword, std::int64_t page, const std::vector<Hit>& hits, bool more) {
  const std::string shown = PlainHtml(keyword);
  const std::string link = "/search/" + EncodePathSegment(keyword) + "?page=";
  std::string out =
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<title>Quotations about " + shown + ", page " + std::to_string(page) + "</title>\n"
      "<style>.qc { display: block; font-style: italic; margin-bottom: 1em; }</style>\n"
      "</head>\n"
      "<body>\n"
      "<h1>Quotations about " + shown + "</h1>\n";
  if (hits.empty()) {
    out += "<p class=\"none\">No quotations found.</p>\n";
  } else {
    out += "<ol class=\"quotes\" start=\"" + std::to_string((page - 1) * kQuotesPerPage + 1) + "\">\n";
    for (const Hit& hit : hits) out += QuoteItem(hit);
    out += "</ol>\n";
  }
  out += "<p class=\"pages\">";
  if (page > 1) out += "<a rel=\"prev\" href=\"" + link + std::to_string(page - 1) + "\">Previous</a> ";
  if (more) out += "<a rel=\"next\" href=\"" + link + std::to_string(page + 1) + "\">Next</a>";
  out += "</p>\n</body>\n</html>\n";
  return out;
}

std::string ErrorPage(int status, std::string_view message) {
  const std::string title = std::to_string(status) + " " + PlainHtml(message);
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
         "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n</body>\n</html>\n";
}

std::string EncodePathSegment(std::string_view segment) { return PercentEncodeComponent(segment); }

}  // namespace snibo::quote_site
