#include "text/code_page.h"

#include <gtest/gtest.h>

#include <string>

#include "text/scan.h"

namespace snibo {
namespace {

// A double-byte code page in the manner of Shift JIS: bytes 0x81 to 0x9F lead.
class DoubleByteCodePage : public ::testing::Test {
 protected:
  void SetUp() override { SetSystemLeadBytes(LeadBytes::Range(0x81, 0x9F)); }
  void TearDown() override { SetSystemLeadBytes(LeadBytes()); }
};

TEST(CodePage, SingleByteCountsEveryMatch) {
  EXPECT_FALSE(SystemLeadBytes().DoubleByte());
  EXPECT_EQ(CodePageFind("\x81\x5C", "\x5C"), 1u);
  EXPECT_EQ(ReplaceAll("\x81>", ">", ""), "\x81");
}

TEST_F(DoubleByteCodePage, SkipsMatchesOnSecondBytes) {
  struct Row {
    std::string text, pattern;
    std::size_t want;
  } rows[] = {
      {"\x81>", ">", std::string::npos},         // ">" is the second byte of a character
      {"\x81>>", ">", 2},                        // the next one begins a character
      {"\x81\x81>", ">", 2},                     // two lead bytes: the first pair is a character
      {"\x81\x81\x81>", ">", std::string::npos}, // three: ">" completes the second character
      {"a\x81>b>", ">", 4},
      {">\x81>", ">", 0},
      {"\x81" "ab", "ab", std::string::npos},    // "a" is a second byte, so "ab" starts inside
      {"\x81" "abab", "ab", 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.text));
    EXPECT_EQ(CodePageFind(r.text, r.pattern), r.want);
  }
}

TEST_F(DoubleByteCodePage, TrailByteRuleCountsLeadBytesBack) {
  const std::string text = "a\x81\x81\x81" "bc";
  const LeadBytes& table = SystemLeadBytes();
  EXPECT_FALSE(IsTrailByte(text, 0, table));
  EXPECT_FALSE(IsTrailByte(text, 1, table));
  EXPECT_TRUE(IsTrailByte(text, 2, table));
  EXPECT_FALSE(IsTrailByte(text, 3, table));
  EXPECT_TRUE(IsTrailByte(text, 4, table));  // three lead bytes before it
  EXPECT_FALSE(IsTrailByte(text, 5, table));
}

TEST_F(DoubleByteCodePage, ReplaceAllAndContainsFollowTheRule) {
  EXPECT_EQ(ReplaceAll("\x81>a>", ">", ""), "\x81>a");
  EXPECT_FALSE(Contains("\x81>", ">"));
  EXPECT_TRUE(Contains("\x81>>", ">"));
}

TEST_F(DoubleByteCodePage, AgreesWithBackwardCountOnEveryShortText) {
  // Every text of up to 6 bytes over {lead, '>', 'a'}: the forward walk of the
  // search must pick the same match as the backward-count rule.
  const char alphabet[] = {'\x81', '>', 'a'};
  for (int length = 0; length <= 6; ++length) {
    int total = 1;
    for (int i = 0; i < length; ++i) total *= 3;
    for (int code = 0; code < total; ++code) {
      std::string text;
      for (int i = 0, c = code; i < length; ++i, c /= 3) text += alphabet[c % 3];
      std::size_t want = std::string::npos;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '>' && !IsTrailByte(text, i, SystemLeadBytes())) {
          want = i;
          break;
        }
      }
      SCOPED_TRACE(::testing::PrintToString(text));
      EXPECT_EQ(CodePageFind(text, ">"), want);
    }
  }
}

}  // namespace
}  // namespace snibo
