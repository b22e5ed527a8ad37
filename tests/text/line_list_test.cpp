#include "text/line_list.h"

#include <gtest/gtest.h>

#include <string>

#include "text_reference.h"

namespace snibo {
namespace {

using namespace std::string_literals;

TEST(LineList, ReadingRule) {
  struct Row {
    std::string bytes;
    LineList lines;
    std::string whole;
  } rows[] = {
      {"", {}, ""},
      {"a", {"a"}, "a\r\n"},
      {"a\nb", {"a", "b"}, "a\r\nb\r\n"},
      {"a\rb\r\n", {"a", "b"}, "a\r\nb\r\n"},
      {"a\n\rb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
      {"a\r\n\r\n", {"a", ""}, "a\r\n\r\n"},
      {"\r\n", {""}, "\r\n"},
      {"\r", {""}, "\r\n"},
      {"\n", {""}, "\r\n"},
      {"\n\n", {"", ""}, "\r\n\r\n"},
      {"a\0b\r\nc"s, {"a"}, "a\r\n"},
      {"\0abc"s, {}, ""},
      {"a\r\r\nb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.bytes));
    EXPECT_EQ(SplitLines(r.bytes), r.lines);
    EXPECT_EQ(WholeText(r.lines), r.whole);
    EXPECT_EQ(WholeTextOfBytes(r.bytes), r.whole);
  }
}

// Every kind of break, and a NUL, at every position of a line, at the text's start
// and end too.
TEST(LineList, BreaksAtEveryPosition) {
  const struct Break {
    const char* name;
    std::string bytes;
    int line_ends;  // how many lines it ends
  } breaks[] = {{"CR LF", "\r\n", 1}, {"CR", "\r", 1}, {"LF", "\n", 1}, {"LF CR", "\n\r", 2}, {"CR CR LF", "\r\r\n", 2}};
  for (const Break& b : breaks) {
    for (std::size_t at = 0; at <= 40; ++at) {
      SCOPED_TRACE(std::string(b.name) + " at " + std::to_string(at));
      const std::string before(at, 'x');
      const std::string after(40 - at + 3, 'y');
      LineList lines{before};
      for (int i = 1; i < b.line_ends; ++i) lines.emplace_back();
      lines.push_back(after);
      EXPECT_EQ(SplitLines(before + b.bytes + after), lines);
      EXPECT_EQ(WholeTextOfBytes(before + b.bytes + after), WholeText(lines));
    }
  }
  for (std::size_t at = 0; at <= 40; ++at) {
    SCOPED_TRACE("NUL at " + std::to_string(at));
    const std::string bytes = std::string(at, 'x') + "\0y\r\nz"s;
    const LineList lines = at == 0 ? LineList{} : LineList{std::string(at, 'x')};
    EXPECT_EQ(SplitLines(bytes), lines);
    EXPECT_EQ(WholeTextOfBytes(bytes), WholeText(lines));
  }
}

TEST(LineList, ALineLongerThanTheLimitRefusesTheWholeText) {
  constexpr std::size_t kMax = 64 << 10;
  const std::string at_max(kMax, 'k'), past_max(kMax + 1, 'k');
  const struct Row {
    const char* name;
    std::string bytes;
    std::size_t refused_line;  // 0: none
  } rows[] = {
      {"exactly the limit, CR LF after it", "a\r\n" + at_max + "\r\nb\r\n", 0},
      {"exactly the limit, a lone CR after it", at_max + "\r", 0},
      {"exactly the limit at the very end", "a\n" + at_max, 0},
      {"one byte past the limit on line 2", "a\r\n" + past_max + "\r\nb\r\n", 2},
      {"past the limit at the very end", "a\nb\rc\r\n" + past_max, 4},
      {"the first of two long lines", "\n\n" + past_max + "\n" + past_max, 3},
      {"a long line after a NUL does not count", "a\0"s + past_max, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.refused_line == 0) {
      EXPECT_EQ(SplitLines(r.bytes, kMax), SplitLines(r.bytes));
      continue;
    }
    try {
      SplitLines(r.bytes, kMax);
      ADD_FAILURE() << "not refused";
    } catch (const LineTooLong& refused) {
      EXPECT_EQ(refused.line(), r.refused_line);
      EXPECT_EQ(std::string(refused.what()),
                "line " + std::to_string(r.refused_line) + " is longer than 65 536 bytes");
    }
  }
}

TEST(LineList, SplittingInSlicesGivesTheLinesOfTheWholeText) {
  // Every kind of line end, one cut in two by every slice size, empty lines and a
  // last line without its end.
  const std::string text = "alpha\r\nbeta\ngamma\rdelta\n\r\r\n\n\repsilon\r\n\r\nzeta";
  const LineList whole = SplitLines(text);
  for (std::size_t slice = 0; slice <= text.size() + 1; ++slice) {
    SCOPED_TRACE(slice);
    LineList lines;
    std::size_t slices = 0;
    for (std::size_t at = 0; at < text.size() || slices == 0; ++slices) {
      const std::size_t next = SplitLinesSlice(text, at, slice, 100, lines);
      ASSERT_TRUE(next > at || text.empty());
      at = next;
    }
    EXPECT_EQ(lines, whole);
  }
  // A line too long is numbered from the first slice on.
  const std::string long_third = "a\nb\n" + std::string(70, 'x') + "\n";
  LineList lines;
  const std::size_t next = SplitLinesSlice(long_third, 0, 1, 64, lines);
  EXPECT_EQ(next, 2u);
  try {
    SplitLinesSlice(long_third, SplitLinesSlice(long_third, next, 1, 64, lines), 1, 64, lines);
    ADD_FAILURE() << "no LineTooLong";
  } catch (const LineTooLong& refused) {
    EXPECT_EQ(refused.line(), 3u);
  }
}

TEST(LineList, GroupedDigits) {
  const struct Row {
    std::size_t number;
    const char* text;
  } rows[] = {{0, "0"}, {999, "999"}, {1000, "1 000"}, {65536, "65 536"}, {1048576, "1 048 576"}};
  for (const Row& r : rows) EXPECT_EQ(GroupedDigits(r.number), r.text);
}

TEST(LineList, WholeTextIsStableWhenReadAgain) {
  const std::string whole = WholeTextOfBytes("one\rtwo\n\rthree\r\nfour");
  EXPECT_EQ(WholeTextOfBytes(whole), whole);
}

// The text built from blocks must be the text of the bytes joined, wherever they are
// cut (between CR and LF, at and around a NUL, inside a line), and what is appended
// must never change afterwards: each block's result is a prefix of the final text.
TEST(LineList, WholeTextStreamMatchesTheJoinedBytesAtEveryCut) {
  const std::string samples[] = {
      "",
      "a",
      "\r\n",
      "one\r\ntwo\nthree\rfour\n\rfive\r\r\n\n",
      "ab\0cd\r\nef"s,
      "\r\0\n"s,
      "x\r",
      "\n\n\r\r",
      // Breaks of one kind far from the next break of the other kind.
      "0123456789abcde\r\n0123456789abcd\n\r0123456789abcdef\r0123456789abcde\n\r\n",
  };
  for (const std::string& bytes : samples) {
    const std::string want = WholeTextOfBytes(bytes);
    for (std::size_t first = 0; first <= bytes.size(); ++first) {
      for (std::size_t second = first; second <= bytes.size(); ++second) {
        SCOPED_TRACE(::testing::PrintToString(bytes) + " cut at " + std::to_string(first) + " and " +
                     std::to_string(second));
        std::string text = "kept";  // the stream appends after what is there
        WholeTextStream stream(text);
        const std::size_t cuts[] = {0, first, second, bytes.size()};
        for (int i = 0; i < 3; ++i) {
          stream.Append(std::string_view(bytes).substr(cuts[i], cuts[i + 1] - cuts[i]));
          ASSERT_EQ(text, ("kept" + want).substr(0, text.size()));
        }
        stream.Finish();
        EXPECT_EQ(text, "kept" + want);
      }
    }
  }
}

// The page text of a download: long, grown many times over, in blocks of every
// size up to the whole; the text is that of the bytes joined.
TEST(LineList, WholeTextStreamMatchesWholeTextOfBytesForALongText) {
  std::string bytes;
  for (int i = 0; bytes.size() < 400 * 1024; ++i) {
    bytes += "line " + std::to_string(i) + (i % 3 == 0 ? "\r" : i % 3 == 1 ? "\n" : "\r\n");
  }
  const std::string want = WholeTextOfBytes(bytes);
  for (const std::size_t block : {std::size_t{1000}, std::size_t{65536}, bytes.size()}) {
    SCOPED_TRACE(block);
    std::string text;
    WholeTextStream stream(text);
    for (std::size_t at = 0; at < bytes.size(); at += block) stream.Append(std::string_view(bytes).substr(at, block));
    stream.Finish();
    EXPECT_EQ(text, want);
  }
}

TEST(LineList, WholeTextStreamStartsOverAfterReset) {
  std::string text;
  WholeTextStream stream(text);
  stream.Append("a\r");
  stream.Append("b\0c"s);
  stream.Finish();
  text.clear();
  stream.Reset();
  stream.Append("\nd");  // no CR before this LF any more, and no NUL
  stream.Finish();
  EXPECT_EQ(text, "\r\nd\r\n");
}

}  // namespace
}  // namespace snibo
