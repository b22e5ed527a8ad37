#include "text/code_page.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace snibo
