/*
 * Checks the text search helpers with tables of inputs and expected results, a row for each edge
 * case: empty operands, NUL bytes, overlapping matches, offsets past the end. The replacement rows
 * run twice, once through the plain reference function and once through the in-place one, so the
 * two must agree.
 */
#include "text/scan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "text_reference.h"

namespace snibo {
namespace {

using namespace std::string_literals;

TEST(PosFrom, Table) {
  struct Row {
    std::string sub, text;
    int offset, want;
  } rows[] = {
      {"ab", "xxab", 1, 3},
      {"ab", "xxab", 3, 3},
      {"ab", "xxab", 4, 0},
      {"ab", "", 1, 0},
      {"", "xxab", 1, 0},
      {"", "xxab", 2, 0},
      {"abc", "ab", 1, 0},
      {"ab", "xxab", 99, 0},
      {"\0b"s, "a\0b"s, 1, 2},  // NUL bytes are ordinary bytes here
      {"aa", "aaaa", 2, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sub + " in " + r.text + " from " + std::to_string(r.offset));
    EXPECT_EQ(PosFrom(r.sub, r.text, r.offset), r.want);
  }
}

// The result begins one byte after the first byte of the start mark, however long that mark is:
// "[[" in "xx[[abc]]" gives "[abc". The end mark is looked for from the same place, so "xabz"
// between "ab" and "b" is empty.
TEST(TextBetween, Table) {
  struct Row {
    std::string text, start, end, want;
  } rows[] = {
      {"ab{cd}ef", "{", "}", "cd"},
      {"xx[[abc]]", "[[", "]]", "[abc"},
      {"id=\"text7\">Hi</span>", "id=\"text", "/span>", "d=\"text7\">Hi<"},
      {"", "{", "}", ""},
      {"abc", "{", "}", ""},
      {"}x{abc", "{", "}", ""},
      {"a{b{c}", "{", "}", "b{c"},
      {"xabz", "ab", "b", ""},
      {"{}", "{", "}", ""},
      {"a{b}c{d}", "{", "}", "b"},
      {"{a\0b}"s, "{", "}", "a\0b"s},
      {"{abc", "{", "", ""},
      {"abc", "", "}", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text + " between " + r.start + " and " + r.end);
    EXPECT_EQ(TextBetween(r.text, r.start, r.end), r.want);
  }
}

TEST(ReplaceAll, Table) {
  struct Row {
    std::string text, pattern, replacement, want;
  } rows[] = {
      {"abc", "", "x", "abc"},
      {"", "a", "x", ""},
      {"a>>b", ">", "", "ab"},
      {"a>b\0c>d"s, ">", "", "ab\0c>d"s},
      {"\0>"s, ">", "", "\0>"s},
      {"aaaa", "aa", "a", "aa"},
      {"x## y", "# ", "", "x#y"},
      {"abab", "ab", "abab", "abababab"},
      {"Hello", "l", "L", "HeLLo"},
      {"abc", "abc", "", ""},
      {"a<br /><br />b<br /", "<br />", " ", "a  b<br /"},
      {"x<br\0 /><br />"s, "<br />", " ", "x<br\0 /><br />"s},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text + " / " + r.pattern + " -> " + r.replacement);
    EXPECT_EQ(ReplaceAll(r.text, r.pattern, r.replacement), r.want);
    // In place, behind bytes that must stay as they are (a pattern there included).
    std::string text = r.pattern + "<kept>" + r.text;
    // 6 is the length of "<kept>". The prefix also holds the pattern, so work done before `from`
    // would show in the final comparison.
    const std::size_t from = r.pattern.size() + 6;
    // The buffer cannot grow in place, so a longer replacement must be refused by an exception,
    // even where the pattern does not occur.
    if (r.replacement.size() > r.pattern.size()) {
      EXPECT_THROW(ReplaceAllInPlace(text.data() + from, text.size() - from, r.pattern, r.replacement),
                   std::invalid_argument);
      continue;
    }
    // The call returns the new length of the part behind the prefix; the leftover tail is cut off
    // here.
    text.resize(from + ReplaceAllInPlace(text.data() + from, text.size() - from, r.pattern, r.replacement));
    EXPECT_EQ(text, r.pattern + "<kept>" + r.want);
  }
}

// Case matters, an empty `sub` is never contained, and the search stops at the first NUL.
TEST(Contains, Table) {
  struct Row {
    std::string text, sub;
    bool want;
  } rows[] = {
      {"abc", "", false},        {"", "a", false},          {"Invalid", "invalid", false},
      {"x invalid", "invalid", true}, {"a\0b"s, "b", false}, {"\0b"s, "b", false},
      {"12151", "1215", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text + " has " + r.sub);
    EXPECT_EQ(Contains(r.text, r.sub), r.want);
  }
}

}  // namespace
}  // namespace snibo
