#include "quotes/quote_parser.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "text/code_page.h"
#include "text/pump.h"
#include "text/scan.h"

namespace snibo {

namespace {

constexpr std::size_t npos = std::string_view::npos;

constexpr std::string_view kTextOpen = "id=\"text";
constexpr std::string_view kTextClose = "/span>";
constexpr std::string_view kTextInnerOpen = "\">";
constexpr std::string_view kTextInnerClose = "<#";
constexpr std::string_view kFullOpen = "id=\"fulltext";
constexpr std::string_view kFullClose = "#pan>";
constexpr std::string_view kFullInnerOpen = ">";
constexpr std::string_view kFullInnerClose = "<s";
constexpr std::string_view kLineBreak = "<br />";
constexpr std::string_view kBlankRun = "                                   ";  // 35 blanks
static_assert(kBlankRun.size() == 35);

// The next occurrence of one needle in the page at or after a position. Chunks
// overlap (every start marker before an end marker opens one), and the searches of
// one chunk begin no earlier than those of the chunk before, so each finder keeps
// its last answer: a page is searched once per needle, not once per chunk.
class NextFinder {
 public:
  NextFinder(std::string_view page, std::string_view needle) : page_(page), needle_(needle) {}

  std::size_t From(std::size_t from) {
    if (!(searched_ && from >= from_ && from <= hit_)) {
      hit_ = FindBytes(page_, needle_, from);
      from_ = from;
      searched_ = true;
    }
    return hit_;  // npos compares above every position, so "none" is kept too
  }

  // The next occurrence that lies wholly before `limit`, or npos.
  std::size_t Within(std::size_t from, std::size_t limit) {
    const std::size_t hit = From(from);
    return hit != npos && hit + needle_.size() <= limit ? hit : npos;
  }

 private:
  std::string_view page_;
  std::string_view needle_;
  std::size_t from_ = 0;
  std::size_t hit_ = npos;
  bool searched_ = false;
};

// A part of the page picked out by positions; chunks that share their markers
// share their parts, so a repeated part is recognised instead of copied again.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

class QuoteScanner {
 public:
  explicit QuoteScanner(std::string_view page)
      : page_(page),
        text_open_(page, kTextOpen),
        text_close_(page, kTextClose),
        text_inner_open_(page, kTextInnerOpen),
        text_inner_close_(page, kTextInnerClose),
        full_open_(page, kFullOpen),
        full_close_(page, kFullClose),
        full_inner_open_(page, kFullInnerOpen),
        full_inner_close_(page, kFullInnerClose) {}

  // The raw quote of the chunk page[begin, end).
  std::string RawQuote(std::size_t begin, std::size_t end) {
    const Span text = TextPart(begin, end);
    const Span full = FullPart(begin, end);
    if (text == last_text_ && full == last_full_) return last_quote_;
    std::string q;
    q.reserve(text.end - text.begin + full.end - full.begin);
    q.append(page_.substr(text.begin, text.end - text.begin));
    q.append(page_.substr(full.begin, full.end - full.begin));
    q = ReplaceAll(ReplaceAll(q, kLineBreak, " "), kBlankRun, "#");
    last_text_ = text;
    last_full_ = full;
    last_quote_ = q;
    return q;
  }

 private:
  // The text part: between the first "\">" after the first "id=\"text" and the "<"
  // that ends the element's content (the "<" of "</span>" turned into "<#" by the
  // appended "#"), keeping the ">" in front. Empty span when a marker is missing.
  Span TextPart(std::size_t begin, std::size_t end) {
    const std::size_t p = text_open_.Within(begin, end);
    if (p == npos) return {};
    const std::size_t q = text_close_.Within(p + 1, end);
    PumpMessages();
    PumpMessages();
    if (q == npos) return {};
    // t = page[p + 1, q), searched with "#" appended.
    const std::size_t u = text_inner_open_.Within(p + 1, q);
    if (u == npos) return {};
    std::size_t v = text_inner_close_.Within(u + 1, q);
    if (v == npos && q - 1 >= u + 1 && page_[q - 1] == '<') v = q - 1;  // "<" + the appended "#"
    PumpMessages();
    PumpMessages();
    if (v == npos) return {};
    return {u + 1, v};
  }

  // The full part: after the first ">" following the first "id=\"fulltext", up to
  // the next "<s", where the appended "<s#pan>" ends the chunk when nothing earlier does.
  Span FullPart(std::size_t begin, std::size_t end) {
    const std::size_t p = full_open_.Within(begin, end);
    if (p == npos) return {};
    std::size_t f_end = full_close_.Within(p + 1, end);
    const bool to_sentinel = f_end == npos;
    if (to_sentinel) f_end = end;  // f = page[p + 1, end) followed by "<s"
    PumpMessages();
    PumpMessages();
    const std::size_t r = full_inner_open_.Within(p + 1, f_end);
    if (r == npos) return {};
    std::size_t s = full_inner_close_.Within(r + 1, f_end);
    if (s == npos && to_sentinel) s = end;
    PumpMessages();
    PumpMessages();
    if (s == npos) return {};
    return {r + 1, s};
  }

  std::string_view page_;
  NextFinder text_open_, text_close_, text_inner_open_, text_inner_close_;
  NextFinder full_open_, full_close_, full_inner_open_, full_inner_close_;
  Span last_text_, last_full_;
  std::string last_quote_;
};

}  // namespace

LineList ParseQuotes(std::string_view page, std::string_view start_marker, std::string_view end_marker) {
  LineList quotes;
  if (start_marker.empty()) return quotes;
  NextFinder starts(page, start_marker);
  NextFinder ends(page, end_marker);
  QuoteScanner scanner(page);
  for (std::size_t a = starts.From(0); a != npos; a = starts.From(a + 1)) {
    const std::size_t b = ends.From(a + 1);
    PumpMessages();
    if (b != npos) {
      const std::size_t chunk_begin = a + start_marker.size();
      quotes.push_back(b <= chunk_begin ? std::string() : scanner.RawQuote(chunk_begin, b));
    }
    PumpMessages();
  }
  return quotes;
}

std::string CleanQuote(std::string_view raw_quote) {
  return ReplaceAll(ReplaceAll(raw_quote, ">", ""), "# ", "");
}

}  // namespace snibo
