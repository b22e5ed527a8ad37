#include "text/line_list.h"

#include <gtest/gtest.h>

#include <string>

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
      // Long lines cross the 16-byte blocks of the line-break search.
      {std::string(40, 'x') + "\r" + std::string(17, 'y'), {std::string(40, 'x'), std::string(17, 'y')},
       std::string(40, 'x') + "\r\n" + std::string(17, 'y') + "\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.bytes));
    EXPECT_EQ(SplitLines(r.bytes), r.lines);
    EXPECT_EQ(WholeText(r.lines), r.whole);
    EXPECT_EQ(WholeTextOfBytes(r.bytes), r.whole);
  }
}

TEST(LineList, WholeTextIsStableWhenReadAgain) {
  const std::string whole = WholeTextOfBytes("one\rtwo\n\rthree\r\nfour");
  EXPECT_EQ(WholeTextOfBytes(whole), whole);
}

}  // namespace
}  // namespace snibo
