#include "quotes/quote_parser.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "text/code_page.h"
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

// How often each byte occurs in a sample of the page.
using ByteCounts = std::array<std::uint32_t, 256>;

ByteCounts SampleByteCounts(std::string_view page) {
  constexpr std::size_t kSample = 16 * 1024;
  ByteCounts counts{};
  for (const char c : page.substr(0, kSample)) ++counts[static_cast<unsigned char>(c)];
  return counts;
}

// The next occurrence of one needle in the page, searched within bounds. Chunks
// overlap (every start marker before an end marker opens one), and the searches of
// one chunk begin no earlier than those of the chunk before, so each finder keeps
// what it has learnt: the first occurrence at or after `from_`, or that there is
// none before `searched_to_`. No byte of the page is searched twice for one needle
// while the queries move forward. Every query is given the same page.
class NextFinder {
 public:
  // The needle's byte seen least often at the start of the page is the one memchr
  // looks for; the whole needle is compared only where it stands.
  NextFinder(std::string_view needle, const ByteCounts& counts) : needle_(needle) {
    for (std::size_t i = 1; i < needle_.size(); ++i) {
      if (counts[static_cast<unsigned char>(needle_[i])] < counts[static_cast<unsigned char>(needle_[probe_])]) {
        probe_ = i;
      }
    }
  }

  // The first occurrence at or after `from` that ends at or before `limit`, or npos.
  std::size_t Within(std::string_view page, std::size_t from, std::size_t limit) {
    limit = std::min(limit, page.size());
    if (from >= from_) {
      if (hit_ != npos && from <= hit_) return hit_ + needle_.size() <= limit ? hit_ : npos;
      if (hit_ == npos && limit <= searched_to_) return npos;
    }
    // Resume where the last fruitless search stopped, when that lies ahead.
    std::size_t begin = from;
    if (from >= from_ && hit_ == npos && searched_to_ >= needle_.size()) {
      begin = std::max(from, searched_to_ - needle_.size() + 1);
    }
    from_ = from;
    hit_ = Search(page, begin, limit);
    searched_to_ = limit;
    return hit_;
  }

  std::size_t From(std::string_view page, std::size_t from) { return Within(page, from, page.size()); }

 private:
  // First occurrence in page[begin, limit), or npos.
  std::size_t Search(std::string_view page, std::size_t begin, std::size_t limit) const {
    const std::size_t n = needle_.size();
    if (n == 0 || begin >= limit || limit - begin < n) return npos;
    const char* const data = page.data();
    const char probe = needle_[probe_];
    const char* at = data + begin + probe_;
    const char* const end = data + (limit - n) + probe_ + 1;  // past the last place the probe may stand
    while (at < end) {
      at = static_cast<const char*>(std::memchr(at, probe, static_cast<std::size_t>(end - at)));
      if (at == nullptr) return npos;
      const char* const place = at - probe_;
      if (std::memcmp(place, needle_.data(), n) == 0) return static_cast<std::size_t>(place - data);
      ++at;
    }
    return npos;
  }

  std::string_view needle_;
  std::size_t probe_ = 0;
  std::size_t from_ = npos;  // no search yet
  std::size_t hit_ = npos;
  std::size_t searched_to_ = 0;
};

// Whether `text` holds kBlankRun.size() blanks in a row. Looks at every 35th byte
// first, so most texts are passed over in a few steps.
bool HasBlankRun(std::string_view text) {
  const std::size_t run = kBlankRun.size();
  std::size_t i = run - 1;  // the last byte of the window text[i - run + 1, i]
  while (i < text.size()) {
    if (text[i] != ' ') {
      i += run;
      continue;
    }
    // Count the blanks that end at i; the window is all blanks if there are `run`.
    std::size_t blanks = 1;
    while (blanks < run && text[i - blanks] == ' ') ++blanks;
    if (blanks == run) return true;
    i += run - blanks;  // the next window must end past the byte that broke the run
  }
  return false;
}

// A part of the page picked out by positions; chunks that share their markers
// share their parts, so a repeated part is recognised instead of copied again.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

class QuoteScanner {
 public:
  explicit QuoteScanner(const ByteCounts& counts)
      : text_open_(kTextOpen, counts),
        text_close_(kTextClose, counts),
        text_inner_open_(kTextInnerOpen, counts),
        text_inner_close_(kTextInnerClose, counts),
        full_open_(kFullOpen, counts),
        full_close_(kFullClose, counts),
        full_inner_open_(kFullInnerOpen, counts),
        full_inner_close_(kFullInnerClose, counts),
        line_breaks_(kLineBreak, counts) {}

  // Appends the raw quote of the chunk page[begin, end) to `quotes`.
  void AppendRawQuote(std::string_view page, std::size_t begin, std::size_t end, QuoteList& quotes) {
    // A chunk inside one that had neither part and that ends at the same end marker
    // has none either: its raw quote is empty, and its searches would find nothing.
    if (end == bare_end_ && begin >= bare_begin_) {
      quotes.Close();
      last_text_ = last_full_ = Span{};
      last_ = quotes.size() - 1;
      return;
    }
    page_ = page;
    const Span text = TextPart(begin, end);
    const Span full = FullPart(begin, end);
    if (text_open_.Within(page_, begin, end) == npos && full_open_.Within(page_, begin, end) == npos) {
      bare_begin_ = begin;
      bare_end_ = end;
    }
    std::string& buffer = quotes.open_text();
    const std::size_t q = buffer.size();
    if (last_ < quotes.size() && text == last_text_ && full == last_full_) {
      const QuoteText same = quotes[last_];
      buffer.append(buffer, static_cast<std::size_t>(same.data() - buffer.data()), same.size());
      quotes.Close();
      last_ = quotes.size() - 1;
      return;
    }
    buffer.append(page_.substr(text.begin, text.end - text.begin));
    buffer.append(page_.substr(full.begin, full.end - full.begin));
    // Most quotes hold neither a line break nor a long run of blanks; only those
    // that may are rewritten. A line break lies in one of the parts on the page, or
    // across the place where they meet in the quote.
    const std::size_t joint = q + (text.end - text.begin);
    const std::size_t near_joint = joint - std::min(joint - q, kLineBreak.size() - 1);
    if (line_breaks_.Within(page_, text.begin, text.end) != npos ||
        line_breaks_.Within(page_, full.begin, full.end) != npos ||
        std::string_view(buffer).substr(near_joint, 2 * (kLineBreak.size() - 1)).find(kLineBreak) != npos) {
      buffer.resize(q + ReplaceAllInPlace(buffer.data() + q, buffer.size() - q, kLineBreak, " "));
    }
    if (HasBlankRun(std::string_view(buffer).substr(q))) {
      buffer.resize(q + ReplaceAllInPlace(buffer.data() + q, buffer.size() - q, kBlankRun, "#"));
    }
    quotes.Close();
    last_text_ = text;
    last_full_ = full;
    last_ = quotes.size() - 1;
  }

 private:
  // The text part: between the first "\">" after the first "id=\"text" and the "<"
  // that ends the element's content (the "<" of "</span>" turned into "<#" by the
  // appended "#"), keeping the ">" in front. Empty span when a marker is missing.
  Span TextPart(std::size_t begin, std::size_t end) {
    const std::size_t p = text_open_.Within(page_, begin, end);
    if (p == npos) return {};
    const std::size_t q = text_close_.Within(page_, p + 1, end);
    if (q == npos) return {};
    // t = page[p + 1, q), searched with "#" appended.
    const std::size_t u = text_inner_open_.Within(page_, p + 1, q);
    if (u == npos) return {};
    std::size_t v = text_inner_close_.Within(page_, u + 1, q);
    if (v == npos && q - 1 >= u + 1 && page_[q - 1] == '<') v = q - 1;  // "<" + the appended "#"
    if (v == npos) return {};
    return {u + 1, v};
  }

  // The full part: after the first ">" following the first "id=\"fulltext", up to
  // the next "<s", where the appended "<s#pan>" ends the chunk when nothing earlier does.
  Span FullPart(std::size_t begin, std::size_t end) {
    const std::size_t p = full_open_.Within(page_, begin, end);
    if (p == npos) return {};
    std::size_t f_end = full_close_.Within(page_, p + 1, end);
    const bool to_sentinel = f_end == npos;
    if (to_sentinel) f_end = end;  // f = page[p + 1, end) followed by "<s"
    const std::size_t r = full_inner_open_.Within(page_, p + 1, f_end);
    if (r == npos) return {};
    std::size_t s = full_inner_close_.Within(page_, r + 1, f_end);
    if (s == npos && to_sentinel) s = end;
    if (s == npos) return {};
    return {r + 1, s};
  }

  std::string_view page_;
  NextFinder text_open_, text_close_, text_inner_open_, text_inner_close_;
  NextFinder full_open_, full_close_, full_inner_open_, full_inner_close_;
  NextFinder line_breaks_;
  // The parts of the last quote made here and its place in the list (npos: none
  // yet): a chunk with the same parts gives the same quote, copied, not built again.
  Span last_text_, last_full_;
  std::size_t last_ = npos;
  // The last chunk page[bare_begin_, bare_end_) in which neither part's opening
  // marker occurs (npos: none yet).
  std::size_t bare_begin_ = npos, bare_end_ = npos;
};

}  // namespace

QuoteList ParseQuotes(std::string_view page, std::string_view start_marker, std::string_view end_marker) {
  QuoteList quotes;
  if (start_marker.empty()) return quotes;
  // Quotes are parts of the page, so the page's size is room enough as a rule.
  quotes.Reserve(page.size(), 0);
  const ByteCounts counts = SampleByteCounts(page);
  NextFinder starts(start_marker, counts), ends(end_marker, counts);
  QuoteScanner scanner(counts);
  for (std::size_t a = starts.From(page, 0); a != npos; a = starts.From(page, a + 1)) {
    const std::size_t b = ends.From(page, a + 1);
    if (b == npos) break;  // no later start marker has an end marker after it either
    const std::size_t chunk_begin = a + start_marker.size();
    if (b <= chunk_begin) {
      quotes.Close();  // an empty quote
    } else {
      scanner.AppendRawQuote(page, chunk_begin, b, quotes);
    }
  }
  return quotes;
}

void AppendCleanQuote(std::string_view raw_quote, std::string& clean) {
  // Both removals in one pass over the bytes before the first NUL. "# " cannot
  // overlap itself, so the second removal takes every "#" that is followed by a
  // blank once the ">" are gone, and nothing that its own removals bring together.
  const std::string_view searched = BeforeFirstNul(raw_quote);
  EitherByteFinder marks(searched, '>', '#');
  std::size_t pos = 0;
  while (pos < searched.size()) {
    const std::size_t k = marks.Next(pos);
    clean.append(searched.substr(pos, k - pos));
    if (k == searched.size()) break;
    pos = k + 1;
    if (searched[k] == '>') continue;
    std::size_t next = pos;  // the byte that follows the "#" once the ">" are gone
    while (next < searched.size() && searched[next] == '>') ++next;
    if (next < searched.size() && searched[next] == ' ') {
      pos = next + 1;
    } else {
      clean += '#';
    }
  }
  clean.append(raw_quote.substr(searched.size()));
}

void CleanQuotes(const QuoteList& raw, QuoteList& clean) {
  clean.Clear();
  clean.open_text().reserve(raw.text().size());
  AppendCleanQuotes(raw, clean);
}

void AppendCleanQuotes(const QuoteList& raw, QuoteList& clean) {
  for (const QuoteText quote : raw) {
    AppendCleanQuote(quote, clean.open_text());
    clean.Close();
  }
}

}  // namespace snibo
