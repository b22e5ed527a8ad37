/*
 * Builds small pages from markup pieces, runs them through ParseQuotes and checks the resulting
 * lines against written expectations and, in most tests, against a slower reference parser. Parsed
 * lines are still raw: a text part brings its ">" along and a run of 35 blanks has become "#".
 * CleanQuote then strips ">" and "# ", so parsing has to come before cleaning. Other tests feed
 * the page in blocks through WholeTextStream and expect the same lines as from the whole text. The
 * tests share only the two constant markers, so they can run in any order.
 */
#include "quotes/quote_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace std::string_literals;

#include "quote_lines.h"
#include "quote_parser_reference.h"
#include "text/line_list.h"

namespace snibo {
namespace {

// Held as std::string so that the tables below can join the markers to literals with +.
const std::string kStart(QuoteStartMarker);
const std::string kEnd(QuoteEndMarker);

// Parses with the fast parser and the step-by-step one; both must give the same list.
LineList ParseBoth(const std::string& page, const std::string& start = kStart, const std::string& end = kEnd) {
  LineList fast = ToLines(ParseQuotes(page, start, end));
  // A mismatch here is not fatal: the fast parser's list is still returned, and the caller's own
  // checks run on it.
  EXPECT_EQ(fast, reference::ParseQuotes(page, start, end));
  return fast;
}

// The leading space belongs to the start marker, and no end marker is added. Callers append kEnd
// themselves, which lets them build quotes that share an end or have none.
std::string Quote(const std::string& text_id, const std::string& text) {
  return " <span class=\"q\"><span id=\"text" + text_id + "\">" + text + "</span>";
}

// The first quote joins its two parts: ">Stars are far," from the text part, then the full part up
// to the next "<s". There "<br />" turns into one blank and the 36 blanks into "# ", 35 for the
// "#" and one left over. Cleaning drops the ">" and the "# ", leaving 19 bytes before the CR LF, 2
// for it and 6 for "we go.", 27 in all.
TEST(QuoteParser, WorkedExample) {
  const std::string page =
      "<li> <span class=\"q\"><span id=\"text7\">Stars are far,</span>\r\n"
      "<span id=\"fulltext7\" class=\"full\"> but<br />\r\n" +
      std::string(36, ' ') + "we go.<span class=\"more\">+</span>\r\n"
      "<span class=\"qc\">A. N. Other</span></li>\r\n"
      "<li> <span class=\"q\"><span id=\"text8\">Rain &amp; sun.</span><span class=\"qc\">X</span></li>\r\n";
  const LineList raw = ParseBoth(page);
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0], ">Stars are far, but \r\n# we go.");
  EXPECT_EQ(raw[1], ">Rain &amp; sun.");
  const std::string clean = CleanQuote(raw[0]);
  EXPECT_EQ(clean, "Stars are far, but \r\nwe go.");
  EXPECT_EQ(clean.size(), 27u);
  EXPECT_EQ(CleanQuote(raw[1]), "Rain &amp; sun.");
}

// Each full 35 blanks become one "#" and the remainder stays, so 71 gives "## ". Cleaning takes
// away a "#" only together with a blank right after it: 71 ends as "#", 70 keeps "##", and 69
// loses the "#" and one of its 34 blanks.
TEST(QuoteParser, BlankRuns) {
  struct Row {
    int blanks;
    std::string parsed, cleaned;  // the run as it stands after each step
  } rows[] = {
      {1, " ", " "},
      {34, std::string(34, ' '), std::string(34, ' ')},
      {35, "#", "#"},
      {36, "# ", ""},
      {37, "#  ", " "},
      {69, "#" + std::string(34, ' '), std::string(33, ' ')},
      {70, "##", "##"},
      {71, "## ", "#"},
      {72, "##  ", "# "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.blanks);
    const LineList raw = ParseBoth(Quote("1", "a" + std::string(r.blanks, ' ') + "b") + kEnd);
    // Fatal, because raw[0] below must not be read from an empty list.
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0], ">a" + r.parsed + "b");
    EXPECT_EQ(CleanQuote(raw[0]), "a" + r.cleaned + "b");
  }
}

TEST(QuoteParser, EdgeCases) {
  // The full part ends at "<s" or at the chunk's end. "</span>" contains no "<s", so the closing
  // tag stays in the expected lines.
  const std::string full = "<span id=\"fulltext2\" class=\"full\"> and more</span>";
  struct Row {
    std::string name, page;
    LineList raw;
  } rows[] = {
      {"empty page", "", {}},
      {"no start marker", "<span class=\"q\">x</span>" + kEnd, {}},
      {"marker after a line start is not one", "\r\n<span class=\"q\"><span id=\"text1\">x</span>" + kEnd, {}},
      {"marker after a tab is not one", "\t<span class=\"q\"><span id=\"text1\">x</span>" + kEnd, {}},
      {"other case is not a marker", " <SPAN class=\"q\"><span id=\"text1\">x</span>" + kEnd, {}},
      {"start then end", kStart + kEnd, {""}},
      {"chunk without parts", kStart + "just words" + kEnd, {""}},
      {"start without end after it", Quote("1", "one") + kEnd + Quote("2", "two"), {">one"}},
      {"end only before the start", kEnd + Quote("1", "one"), {}},
      {"two starts share one end", Quote("1", "one") + Quote("2", "two") + kEnd, {">one", ">two"}},
      {"full part of the second goes into both",
       Quote("1", "one") + Quote("2", "two") + full + kEnd, {">one and more</span>", ">two and more</span>"}},
      {"text without /span>", kStart + "<span id=\"text1\">open" + kEnd, {""}},
      {"fulltext without >", kStart + "<span id=\"fulltext1\" class" + kEnd, {""}},
      {"full part runs to the chunk end", kStart + "<span id=\"fulltext1\">tail end" + kEnd, {"tail end"}},
      {"full part stops at a tag with <s", kStart + "<span id=\"fulltext1\">tail<strong>x" + kEnd, {"tail"}},
      {"an earlier #pan> cuts the full part before any <s", kStart + "<b id=\"fulltext1\">tail#pan>rest" + kEnd, {""}},
      {"an earlier #pan> after a <s", kStart + "<b id=\"fulltext1\">tail<s#pan>rest" + kEnd, {"tail"}},
      {"text part without \"> keeps nothing", kStart + "<span id=\"text1'>x</span>" + kEnd, {""}},
      {"text content with <# ends early", Quote("1", "a<#b") + kEnd, {">a"}},
      {"other line breaks stay", Quote("1", "a<br>b<br/>c<br />d") + kEnd, {">a<br>b<br/>c d"}},
      {"a line break across the two parts", Quote("1", "a<br") + "<span id=\"fulltext1\"> />b" + kEnd, {">a b"}},
      {"same quote twice", Quote("1", "same") + kEnd + Quote("1", "same") + kEnd, {">same", ">same"}},
      {"entities stay", Quote("1", "&lt;3 &amp;") + kEnd, {">&lt;3 &amp;"}},
      {"overlapping start markers", " <span class=\"q\"> <span class=\"q\">" + kEnd, {"", ""}},
      {"NUL bytes", Quote("1", std::string("a\0>b", 4)) + kEnd, {std::string(">a\0>b", 5)}},
  };
  // An empty list and a list holding one empty line are different results. The first means no
  // start marker had an end after it; the second means a chunk was found but gave no text.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ParseBoth(r.page), r.raw);
  }
}

TEST(QuoteParser, ALongPageKeepsEveryQuoteInOrder) {
  // Dense quotes first and none after, so that the list's room is guessed wrong.
  std::string page;
  for (int i = 0; i < 6000; ++i) page += Quote(std::to_string(i), "q" + std::to_string(i)) + kEnd;
  // The filler holds no marker, so it must add no line to the 6000.
  page += std::string(500000, 'x');
  const LineList raw = ParseBoth(page);
  ASSERT_EQ(raw.size(), 6000u);
  EXPECT_EQ(raw.front(), ">q0");
  EXPECT_EQ(raw.back(), ">q5999");
}

// Markers and parts at every distance from the page's start and end, so that each
// lands on every place of the vectors that look for it, and at the page's last bytes.
TEST(QuoteParser, MarkersAtEveryPlace) {
  const std::string quote = Quote("7", "seven<br />x") + "<span id=\"fulltext7\">more</span>" + kEnd;
  // The 70 offsets go past a full 64-byte stretch. With nothing after the quote, the end marker
  // finishes on the page's last byte.
  for (std::size_t before = 0; before < 70; ++before) {
    for (const std::size_t after : {0, 1, 5, 16, 40}) {
      SCOPED_TRACE(testing::Message() << before << " before, " << after << " after");
      const LineList raw = ParseBoth(std::string(before, '.') + quote + std::string(after, '.'));
      EXPECT_EQ(raw, LineList{">seven xmore</span>"});
    }
  }
}

// An empty marker on either side gives no quotes. In "aaaa" the start "aa" matches at 0, 1 and 2,
// overlaps included. The match at 2 covers the last two bytes, so its end "a" can only be found
// inside the start marker itself; hence three lines.
TEST(QuoteParser, MarkersAreArguments) {
  EXPECT_EQ(ParseBoth("[<span id=\"text1\">x</span>]", "[", "]"), LineList{">x"});
  EXPECT_EQ(ParseBoth("[x]", "", "]"), LineList{});
  EXPECT_EQ(ParseBoth("[x]", "[", ""), LineList{});
  // The parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(ParseBoth("aaaa", "aa", "a"), (LineList{"", "", ""}));
}

// Parses `bytes` as the window does once they have downloaded: cut into blocks of the
// given sizes (the last size repeating), each block turned into page text by the
// line-list rule as it comes, the whole text parsed at the end.
LineList ParseOfBlocks(const std::string& bytes, const std::vector<std::size_t>& sizes,
                       const std::string& start = kStart, const std::string& end = kEnd) {
  std::string page;
  // The stream writes into page, which therefore has to be declared first and is parsed only after
  // Finish.
  WholeTextStream text(page);
  std::size_t at = 0;
  for (std::size_t i = 0; at < bytes.size(); ++i) {
    // sizes must not be empty, since its last entry is used for all later blocks. A size of 0
    // counts as 1, or the loop would never advance.
    const std::size_t size = std::max<std::size_t>(1, sizes[std::min(i, sizes.size() - 1)]);
    text.Append(std::string_view(bytes).substr(at, size));
    at += size;
  }
  text.Finish();
  return ToLines(ParseQuotes(page, start, end));
}

// Page bytes as they come from the site (lone LF, CR LF, a NUL late on), so that
// cuts fall inside markers, between CR and LF and at the NUL.
TEST(QuoteParser, TheTextOfBlocksGivesWhatTheWholeTextGives) {
  const std::string pages[] = {
      "<li> <span class=\"q\"><span id=\"text7\">Stars are far,</span>\n"
      "<span id=\"fulltext7\" class=\"full\"> but<br />\r\n" +
          std::string(36, ' ') + "we go.<span class=\"more\">+</span>\r"
          "<span class=\"qc\">A. N. Other</span></li>\n"
          "<li> <span class=\"q\"><span id=\"text8\">Rain\r\n&amp; sun.</span><span class=\"qc\">X</span></li>\r\n",
      Quote("1", "one") + Quote("2", "two") + "<span id=\"fulltext2\">more\r\n</span>" + kEnd + kStart,
      kStart + kStart + kEnd + Quote("3", "a\r\nb") + "\0" + kEnd + Quote("4", "hidden") + kEnd,
      " <span class=\"q\"> <span class=\"q\">\r\n<span class=\"qc\">",
  };
  for (const std::string& bytes : pages) {
    const std::string text = WholeTextOfBytes(bytes);
    // The expectation comes from the reference parser on the text converted in one go, so the
    // block runs below test both the conversion and the fast parser.
    const LineList want = reference::ParseQuotes(text, kStart, kEnd);
    EXPECT_EQ(ToLines(ParseQuotes(text, kStart, kEnd)), want);
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + ::testing::PrintToString(bytes));
      // The second size is larger than what remains, and substr shortens it, so this is exactly
      // two blocks. Being fatal, it stops at the first bad cut instead of printing the page for
      // each one.
      ASSERT_EQ(ParseOfBlocks(bytes, {cut, bytes.size()}), want);
    }
    for (std::size_t size : {1, 2, 3, 5, 16, 17, 18}) {
      SCOPED_TRACE("blocks of " + std::to_string(size) + " of " + ::testing::PrintToString(bytes));
      ASSERT_EQ(ParseOfBlocks(bytes, {size}), want);
    }
  }
  EXPECT_EQ(ParseOfBlocks("aaaa", {1}, "aa", "a"), (LineList{"", "", ""}));
}

// The texts lie end to end with no separator, so the empty second one shows only in the lines, not
// in text(). Text added through open_text() becomes a line with Close().
TEST(QuoteParser, QuoteListKeepsTextsInOneBuffer) {
  QuoteList list;
  list.Append("ab");
  list.Append("");
  list.open_text() += "c";
  list.Close();
  EXPECT_EQ(ToLines(list), (LineList{"ab", "", "c"}));
  EXPECT_EQ(list.text(), "abc");
  QuoteList clean;
  // Every ">" goes, also the one inside the text, and "# " takes just one of the two blanks: "a >
  // b#  c" ends as "a  b c". The quote without text stays as an empty line.
  CleanQuotes(ParseQuotes(Quote("1", "a > b#  c") + kEnd + kStart + kEnd, kStart, kEnd), clean);
  EXPECT_EQ(ToLines(clean), (LineList{"a  b c", ""}));
  list.Clear();
  EXPECT_TRUE(list.empty());
}

// Cleaning leaves everything from the first NUL on as it was, so "x>\0>" loses only its first ">".
// Rows with a NUL need the s suffix, or the string would end there.
TEST(CleanQuote, Table) {
  struct Row {
    std::string raw, want;
  } rows[] = {
      {">a > b", "a  b"},
      {"a# b", "ab"},
      {"a#b", "a#b"},
      {"a## b", "a#b"},
      {"", ""},
      {"x>\0>"s, "x\0>"s},
      {"##  ", "# "},  // a removal never joins the bytes around it into a new match
      {"# # ", ""},
      {"#> b", "b"},   // the ">" goes first, then "# " matches
      {"a#\0 b"s, "a#\0 b"s},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(CleanQuote(r.raw), r.want);
    EXPECT_EQ(CleanQuote(r.raw), reference::CleanQuote(r.raw));
  }
}

}  // namespace
}  // namespace snibo
