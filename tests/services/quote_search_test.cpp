// The quotation site's searches and pages, in process: the bounds on a search (its
// words, its CPU time, a client that goes away) and well-formed UTF-8 on the page
// whatever the keyword's bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "corpus.h"
#include "quote_index.h"
#include "results_page.h"
#include "utf8.h"

namespace snibo {
namespace {

namespace fs = std::filesystem;
using quote_site::Hit;
using quote_site::QuoteIndex;
using quote_site::SearchStopped;

// U+FFFD.
const std::string R = "\xEF\xBF\xBD";

// A budget that only a hung search reaches, for the tests that are not about it.
constexpr std::chrono::seconds kHangBudget{60};

// Every byte of the text is part of a well-formed UTF-8 character; checked here
// without the helper under test. Shortest forms only, no surrogates, up to U+10FFFF.
bool IsWellFormedUtf8(std::string_view text) {
  // The step has no increment in the header: i moves on by a whole character at the end of the
  // body, so it always stands on a lead byte. Empty text skips the loop and counts as well formed.
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    char32_t c = 0;
    if (lead < 0x80) {
      n = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      n = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      n = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      n = 4;
    } else {
      return false;
    }
    // Indexed by the length n, which is at least 1 here, so entry 0 only fills the place. The mask
    // leaves the lead's payload bits: for 0xE2, n is 3 and 0xE2 & 0x0F gives 2.
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    c = lead & kLeadBits[n];
    // A sequence cut off by the end of the text is malformed. The test has to come before the loop
    // below, which would otherwise read past the view.
    if (i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    // The least code point that needs n bytes. C0 AF decodes to 0x2F, which is under 0x80, so the
    // two-byte form is overlong and fails. ED A0 80 decodes to 0xD800 and F4 90 80 80 to 0x110000;
    // the other two conditions refuse those.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Tells whether the text holds a byte below 0x20, or 0x7f, that is not in allowed. The cast
// matters where char is signed: 0xC3 would be negative there and pass for a control byte. C1
// controls, written as two bytes from 0xC2, are not looked for.
bool HasControlByte(std::string_view text, std::string_view allowed) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 || u == 0x7f) && allowed.find(c) == std::string_view::npos) return true;
  }
  return false;
}

// Checks the first unit on its own and the repaired text as a whole. A broken sequence counts as
// one unit for as long as its bytes could still begin a character: E2 82 before "x" is one unit of
// two bytes and one U+FFFD, while C0 AF can begin nothing, so each byte gets its own.
TEST(Utf8, UnitsAndValidText) {
  struct Row {
    const char* name;
    std::string bytes;
    // Bytes taken by the first unit, whether or not it is well formed: 3 for the cut-off F0 9F 98.
    std::size_t first_size;
    bool first_well_formed;
    std::string valid;
  };
  // Texts with a NUL are given their length, since a string built from the bare literal would end
  // at it. A literal is split after a hex escape when a hex digit follows, because "\x80a" would
  // be read as a single escape.
  const Row rows[] = {
      {"ASCII", "a", 1, true, "a"},
      {"NUL is well formed", std::string("\0b", 2), 1, true, std::string("\0b", 2)},
      {"two bytes", "\xC3\xA9x", 2, true, "\xC3\xA9x"},
      {"C1 control, well formed", "\xC2\x80", 2, true, "\xC2\x80"},
      {"three bytes", "\xE2\x82\xAC", 3, true, "\xE2\x82\xAC"},
      {"last before the surrogates", "\xED\x9F\xBF", 3, true, "\xED\x9F\xBF"},
      {"four bytes", "\xF0\x9F\x98\x80", 4, true, "\xF0\x9F\x98\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4, true, "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "\x80" "a", 1, false, R + "a"},
      {"two continuations", "\x80\xBF", 1, false, R + R},
      {"lead at the end", "a\xC3", 1, true, "a" + R},
      {"truncated three, then ASCII", "\xE2\x82x", 2, false, R + "x"},
      {"truncated four at the end", "\xF0\x9F\x98", 3, false, R},
      {"truncated, then a lead", "\xE2\x82\xC3\xA9", 2, false, R + "\xC3\xA9"},
      {"overlong two", "\xC0\xAF", 1, false, R + R},
      {"overlong three", "\xE0\x80\xAF", 1, false, R + R + R},
      {"overlong four", "\xF0\x8F\xBF\xBF", 1, false, R + R + R + R},
      {"surrogate", "\xED\xA0\x80", 1, false, R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 1, false, R + R + R + R},
      {"F5", "\xF5\x80", 1, false, R + R},
      {"FF FE", "\xFF\xFE", 1, false, R + R},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const services::Utf8Unit unit = services::NextUtf8Unit(row.bytes, 0);
    EXPECT_EQ(unit.size, row.first_size);
    EXPECT_EQ(unit.well_formed, row.first_well_formed);
    EXPECT_EQ(services::ValidUtf8(row.bytes), row.valid);
    // This checks the table itself. Together with the comparison above it, it means that what
    // ValidUtf8 returned is well formed by a second, independent reading.
    EXPECT_TRUE(IsWellFormedUtf8(row.valid));
  }
  EXPECT_EQ(services::ValidUtf8(""), "");
}

// The keyword goes onto the page in two forms: escaped and repaired in the title and heading,
// percent-encoded byte for byte in the link. Each row checks both, so a repair that leaked into
// the link would fail here.
TEST(QuoteSitePage, ShowsAnyKeywordAsEscapedWellFormedUtf8) {
  struct Row {
    const char* name;
    std::string keyword;
    std::string shown;  // in the title and the heading
  };
  // Line ends and tabs turn into one blank each, so "\r\n" leaves two blanks. The other control
  // bytes turn into U+FFFD, one for one.
  const Row rows[] = {
      {"plain", "love", "love"},
      {"HTML specials", "<b>\"&", "&lt;b&gt;&quot;&amp;"},
      {"UTF-8 kept", "caf\xC3\xA9 \xE2\x80\x94", "caf\xC3\xA9 \xE2\x80\x94"},
      {"NUL", std::string("a\0b", 3), "a" + R + "b"},
      {"other control bytes", "a\x01\x1b[31m\x7f", "a" + R + R + "[31m" + R},
      {"line ends and tabs", "a\r\nb\tc", "a  b c"},
      {"lone 0x80", "a\x80", "a" + R},
      {"truncated sequences", "\xC3 \xE2\x82 \xF0\x9F\x98", R + " " + R + " " + R},
      {"overlongs", "\xC0\xAF\xE0\x80\xAF", R + R + R + R + R},
      {"surrogate", "x\xED\xA0\x80y", "x" + R + R + R + "y"},
      {"past U+10FFFF and FF", "\xF4\x90\x80\x80\xFF", R + R + R + R + R},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The hit list is empty, so odd bytes on the page can only come from the keyword. Page 2 is
    // what makes the link below read page=3.
    const std::string page = quote_site::ResultsPage(row.keyword, 2, {}, true);
    EXPECT_THAT(page, testing::HasSubstr("<title>Quotations about " + row.shown + ", page 2</title>"));
    EXPECT_THAT(page, testing::HasSubstr("<h1>Quotations about " + row.shown + "</h1>"));
    EXPECT_TRUE(IsWellFormedUtf8(page));
    EXPECT_FALSE(HasControlByte(page, "\n"));
    // The links carry the keyword itself, so the next page searches the same bytes.
    EXPECT_THAT(page, testing::HasSubstr("/search/" + quote_site::EncodePathSegment(row.keyword) + "?page=3"));
  }
}

// Text and attribution differ in one point: a line end in the text becomes "<br />", while the tab
// in the attribution becomes a blank. Bytes that are not UTF-8 are replaced one at a time, not
// read as Latin-1.
TEST(QuoteSitePage, ShowsQuotationBytesAsWellFormedUtf8) {
  struct Row {
    const char* name;
    Hit hit;
    std::string text;    // the text part, as written
    std::string author;  // the attribution, as written
  };
  const Row rows[] = {
      {"UTF-8 kept", {1, "caf\xC3\xA9", "Jos\xC3\xA9"}, "caf\xC3\xA9", "Jos\xC3\xA9"},
      {"Latin-1 bytes", {2, "caf\xE9 na\xEFve", "Jos\xE9"}, "caf" + R + " na" + R + "ve", "Jos" + R},
      {"control bytes", {3, std::string("a\0b\x01", 4), "x\ty\x7f"}, "a" + R + "b" + R, "x y" + R},
      {"line end kept as a break", {4, "a\nb\xED\xA0\x80", ""}, "a<br />b" + R + R + R, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string item = quote_site::QuoteItem(row.hit);
    const std::string id = std::to_string(row.hit.id);
    // The closing tag is part of the substring, so a byte too many at either end of the text
    // fails. The last row has no author and still expects the attribution's span, empty.
    EXPECT_THAT(item, testing::HasSubstr("<span id=\"text" + id + "\">" + row.text + "</span>"));
    EXPECT_THAT(item, testing::HasSubstr("<span class=\"qc\">" + row.author + "</span>"));
    EXPECT_TRUE(IsWellFormedUtf8(item));
    EXPECT_FALSE(HasControlByte(item, "\n"));
  }
}

// Binary mode keeps line ends and odd bytes as given, and truncation discards what an earlier run
// left. The stream closes on return, so the bytes are written out before the caller indexes the
// file.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string Word(std::string_view stem, int n) { return std::string(stem) + std::to_string(n); }

// kwcap1 .. kwcap40, one a quotation, in that order; then 3000 quotations that hold
// "kwmany", enough for a search to run through SQLite's progress handler.
constexpr int kCapWords = 40;
constexpr int kManyQuotes = 3000;

// Each quotation ends with a line that holds only "%". The order is part of the contract:
// quotations with equal scores come back in corpus order, and the tests below compare whole lists.
std::string SmallCorpus() {
  std::string corpus;
  for (int i = 1; i <= kCapWords; ++i) corpus += Word("kwcap", i) + "\n%\n";
  corpus += "Caf\xC3\xA9 kwaccent\n%\n";
  for (int i = 0; i < kManyQuotes; ++i) corpus += "kwmany " + Word("kwfill", i) + "\n%\n";
  return corpus;
}

// One index serves all the tests of the suite, built once because it holds over 3000 quotations.
// The tests only search it, so their order does not matter.
class QuoteSearchTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    WriteFile("search-corpus.txt", SmallCorpus());
    // A database left by an earlier run goes first, so the index comes from the corpus just
    // written. The corpus file has to exist before PrepareIndex reads it.
    fs::remove("search.db");
    quote_site::PrepareIndex("search.db", {"search-corpus.txt"});
    index_ = new QuoteIndex("search.db", kHangBudget);
  }
  static void TearDownTestSuite() {
    delete index_;
    index_ = nullptr;
  }

  static std::vector<std::string> Texts(const std::vector<Hit>& hits) {
    std::vector<std::string> texts;
    for (const Hit& hit : hits) texts.push_back(hit.text);
    return texts;
  }
  // The default limit is well above the 16 quotations that the longest expected list holds, so a
  // list that is too long shows up instead of being cut to fit.
  static std::vector<std::string> Search(std::string_view keyword, int limit = 100) {
    return Texts(index_->Search(keyword, 0, limit));
  }

  static QuoteIndex* index_;
};

QuoteIndex* QuoteSearchTest::index_ = nullptr;

// kwcapFROM .. kwcapTO joined by blanks.
std::string CapWords(int from, int to) {
  // The blank goes before each word except the first, so the result has none at its ends. A range
  // with from above to gives an empty string.
  std::string out;
  for (int i = from; i <= to; ++i) out += (out.empty() ? "" : " ") + Word("kwcap", i);
  return out;
}

// The expected counterpart of CapWords: the same range as a list, to compare with what Words or
// Search returns.
std::vector<std::string> CapWordList(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(Word("kwcap", i));
  return out;
}

std::string Repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(QuoteSearchTest, WordsAreDistinctFoldedAndCapped) {
  // The rows below have 16 written into them. A change of the cap stops the build here, before the
  // rows fail for a less obvious reason.
  static_assert(quote_site::kMaxSearchWords == 16);
  struct Row {
    const char* name;
    std::string keyword;
    std::vector<std::string> words;
  };
  // In the row of repeats, 900 spellings of kwcap1 fold to one word and take one place, so kwcap2
  // to kwcap16 still fit and the rest is dropped. Were repeats counted, the cap would be used up
  // by the first 16.
  const Row rows[] = {
      {"none", " *%\x01 ", {}},
      {"operators are words", "love OR war* NOT \"x\"", {"love", "or", "war", "not", "x"}},
      {"case and diacritics folded, repeats once", "Caf\xC3\xA9 CAFE cafe caf\xC3\xA9s", {"cafe", "cafes"}},
      {"a dozen words fit", CapWords(1, 12), CapWordList(1, 12)},
      {"the cap's worth fits", CapWords(1, 16), CapWordList(1, 16)},
      {"past the cap dropped", CapWords(1, 40), CapWordList(1, 16)},
      {"repeats do not count", Repeated("KWCAP1 kwcap1 Kwcap1 ", 300) + CapWords(2, 40), CapWordList(1, 16)},
      {"non-ASCII separators split words", "kwcap1\xE2\x80\x94kwcap2\xC2\xA0kwcap3", CapWordList(1, 3)},
      {"digits", "2024 007", {"2024", "007"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(index_->Words(row.keyword), row.words);
  }
}

// Each kwcap word stands in one quotation, so the quotations found show which words were searched.
// With kwcap25 to kwcap40 put first, those 16 fill the cap and kwcap1 to kwcap24 find nothing:
// position in the keyword decides, not the number.
TEST_F(QuoteSearchTest, AKeywordOverTheCapIsAnsweredWithTheWordsThatFit) {
  struct Row {
    const char* name;
    std::string keyword;
    std::vector<std::string> found;
  };
  // Each kwcap quotation holds one word, so they score alike and come in corpus order.
  const Row rows[] = {
      {"within the cap", CapWords(1, 16), CapWordList(1, 16)},
      {"over the cap", CapWords(1, 40), CapWordList(1, 16)},
      {"over the cap, backwards", CapWords(25, 40) + " " + CapWords(1, 24), CapWordList(25, 40)},
      {"repeats in any case count once", Repeated("KWCAP3 kwcap3 ", 400) + "kwcap40", {"kwcap3", "kwcap40"}},
      {"800 distinct words", CapWords(1, 40) + " " + [] {
         // 760 words that no quotation holds, which with the 40 before them make 800 distinct
         // ones. They come last, so the cap is full before the first of them.
         std::string more;
         for (int i = 0; i < 760; ++i) more += " kwabsent" + std::to_string(i);
         return more;
       }(),
       CapWordList(1, 16)},
      {"accent folded", "CAFE", {"Caf\xC3\xA9 kwaccent"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Search(row.keyword), row.found);
  }
}

TEST_F(QuoteSearchTest, AClientThatGoesStopsTheSearch) {
  struct Row {
    const char* name;
    int answers_before_gone;  // calls that return false before the first true
  };
  const Row rows[] = {{"gone before the search", 0}, {"gone while the query runs", 1}, {"gone later on", 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int calls = 0;
    // With 0 the first call already answers true; with 3 the calls give false three times and true
    // on the fourth. The last row therefore needs a query long enough to ask four times, which the
    // 3000 kwmany quotations provide.
    const std::function<bool()> client_gone = [&] { return ++calls > row.answers_before_gone; };
    try {
      index_->Search("kwmany kwfill7", 0, 20, client_gone);
      ADD_FAILURE() << "the search ran to its end";
    } catch (const SearchStopped& stopped) {
      EXPECT_FALSE(stopped.budget_spent());
    }
    // Exactly one call answers true: once told that the client has gone, the search does not ask
    // again.
    EXPECT_EQ(calls, row.answers_before_gone + 1);
  }
  // The connection of a stopped search serves the next one as any other.
  EXPECT_THAT(Search("kwmany kwfill7", 2), testing::ElementsAre("kwmany kwfill7", "kwmany kwfill0"));
  // Being asked about a client that stays must not change the result, so the same search with and
  // without the callback is compared.
  const std::function<bool()> staying = [] { return false; };
  EXPECT_EQ(Texts(index_->Search("kwmany kwfill7", 0, 2, staying)), Search("kwmany kwfill7", 2));
}

TEST_F(QuoteSearchTest, ASearchPastItsBudgetStops) {
  // A second index on the same database, with a budget that a search cannot keep. The second round
  // searches after a stop and must stop again for the same reason.
  QuoteIndex tight("search.db", std::chrono::nanoseconds(1));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    try {
      tight.Search("kwmany", 0, 20);
      ADD_FAILURE() << "the search ran to its end";
    } catch (const SearchStopped& stopped) {
      EXPECT_TRUE(stopped.budget_spent());
    }
  }
  // Nothing to search is no search at all.
  EXPECT_THAT(tight.Search("*", 0, 20), testing::IsEmpty());
}

// Against Debian's fortunes: the worst keywords are answered, with the words that fit.
TEST(QuoteSearchFortunes, CostlyKeywordsAreAnsweredWithTheWordsThatFit) {
  const fs::path folder = "/usr/share/games/fortunes";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "fortunes not installed";
  fs::remove("fortunes.db");
  quote_site::PrepareIndex("fortunes.db", quote_site::FortuneFiles(folder));
  QuoteIndex index("fortunes.db", kHangBudget);
  // 800 distinct words of the fortunes, in the order they first appear: Words reads
  // at most kMaxSearchWords of them at a time, so it is given one text word at a time.
  std::string text;
  {
    std::ifstream in(folder / "fortunes", std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> distinct;
  std::string eight_hundred;
  for (std::size_t from = 0; from < text.size() && distinct.size() < 800;) {
    // The last word has no separator after it, and find_first_of then gives npos. Clamped to the
    // size, the piece ends with the text and blank + 1 ends the loop; npos + 1 would wrap to 0 and
    // start over.
    const std::size_t blank = std::min(text.find_first_of(" \n", from), text.size());
    for (const std::string& w : index.Words(text.substr(from, blank - from))) {
      // The count is tested again here because one piece can give several words, as
      // "kwcap1\xE2\x80\x94kwcap2" does, and could otherwise run past 800.
      if (distinct.size() < 800 && std::find(distinct.begin(), distinct.end(), w) == distinct.end()) {
        distinct.push_back(w);
        eight_hundred += w + ' ';
      }
    }
    from = blank + 1;
  }
  // Fatal, since the loop below indexes the first 16 entries and the row of 800 words would not be
  // what its name says.
  ASSERT_EQ(distinct.size(), 800u);
  std::string first_sixteen;
  for (std::size_t i = 0; i < 16; ++i) first_sixteen += distinct[i] + ' ';

  // Each keyword is compared with a short one that should mean the same, so no ids of the
  // installed fortunes have to be written down here.
  struct Row {
    const char* name;
    std::string keyword;
    std::string same_as;  // the keyword of the words that fit
  };
  // The second row has 18 words, so "not" and "with" fall past the cap. In the third, 267 rounds
  // of three spellings make 801 words that fold to one. The fourth has no blank at all, yet splits
  // at its dashes.
  const Row rows[] = {
      {"800 distinct words", eight_hundred, first_sixteen},
      {"the most frequent words", "the a to is of and it in you that i s for be t are not with",
       "the a to is of and it in you that i s for be t are"},
      {"one frequent word 800 times in any case", Repeated("the THE The ", 267), "the"},
      {"one word of frequent words", Repeated("the\xE2\x80\x94", 400), "the"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<Hit> hits = index.Search(row.keyword, 0, 21);
    EXPECT_EQ(hits.size(), 21u);
    const std::vector<Hit> same = index.Search(row.same_as, 0, 21);
    // Fatal, because the loop below uses the same index for both lists. Ids are compared place by
    // place, so the ranking has to agree and not only the set.
    ASSERT_EQ(hits.size(), same.size());
    for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].id, same[i].id) << "place " << i;
  }
}

}  // namespace
}  // namespace snibo
