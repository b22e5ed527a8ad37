#include "text/code_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "text_reference.h"

namespace snibo {
namespace {

TEST(CodePage, SingleByteCountsEveryMatch) {
  EXPECT_EQ(CodePageFind("\x81\x5C", "\x5C"), 1u);
  EXPECT_EQ(ReplaceAll("\x81>", ">", ""), "\x81");
  EXPECT_EQ(CodePageFind(std::string_view("xa\0ab", 5), "ab"), std::string_view::npos);
}

// Each byte's place is kept between searches: asked from every place in turn, the
// finder gives what a search from that place gives, whichever byte comes first and
// however far the other one is.
TEST(CodePage, EitherByteFinderGivesTheNextOfEitherFromEveryPlace) {
  const std::string texts[] = {"", "ab", "xxaxxbbxa", std::string(40, 'a') + "b", "b" + std::string(40, 'x') + "a",
                               std::string("a\0b", 3)};
  for (const std::string& text : texts) {
    EitherByteFinder finder(text, 'a', 'b');
    for (std::size_t from = 0; from <= text.size(); ++from) {
      SCOPED_TRACE(::testing::PrintToString(text) + " from " + std::to_string(from));
      EXPECT_EQ(finder.Next(from), std::min(text.find_first_of("ab", from), text.size()));
    }
  }
  // Places skipped over in one step.
  EitherByteFinder finder("a..b..a..b", 'a', 'b');
  EXPECT_EQ(finder.Next(0), 0u);
  EXPECT_EQ(finder.Next(4), 6u);
  EXPECT_EQ(finder.Next(10), 10u);
}

}  // namespace
}  // namespace snibo
