/*
 * Checks reading text files in two ways: LoadWholeText, which returns one string with CR LF line
 * ends, and LineLoader, which must collect the same lines as LoadLines. The fixture gives each
 * test its own folder. Tests of relative names change the process's working folder and must
 * restore it before they finish.
 */
#include "files/load_whole_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "files/scratch.h"

namespace snibo {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class LoadWholeTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // current_path is absolute, so dir_ stays valid while a test has another working folder.
    dir_ = fs::current_path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what a run that ended before TearDown may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // The message that LoadWholeText(name) fails with.
  static std::string FailureOf(const std::string& name) {
    try {
      LoadWholeText(name);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "(no failure)";
  }

  fs::path dir_;
};

TEST_F(LoadWholeTextTest, ReadsByTheLineListRule) {
  // CR, LF and CR LF each end one line, so "a\n\rb" holds three lines, the middle one empty. A
  // last line without an end gets one, while a NUL with nothing before it yields no line.
  const struct Row {
    const char* name;
    std::string bytes, text;
  } rows[] = {
      {"empty file", "", ""},
      {"no line end", "a", "a\r\n"},
      {"LF", "a\nb", "a\r\nb\r\n"},
      {"CR, then CR LF", "a\rb\r\n", "a\r\nb\r\n"},
      {"LF CR ends two lines", "a\n\rb", "a\r\n\r\nb\r\n"},
      {"trailing empty line stays", "a\r\n\r\n", "a\r\n\r\n"},
      {"CR LF alone", "\r\n", "\r\n"},
      {"lone CR", "\r", "\r\n"},
      {"NUL ends the text", "a\0b\r\nc"s, "a\r\n"},
      {"NUL first", "\0abc\r\n"s, ""},
      {"bytes above 127 unchanged", "caf\xC3\xA9\x80\xFF", "caf\xC3\xA9\x80\xFF\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Write(dir_ / kQuotePageScratch, row.bytes);
    EXPECT_EQ(LoadWholeText((dir_ / kQuotePageScratch).string()), row.text);
  }
}

TEST_F(LoadWholeTextTest, ReadsALargeFileWhole) {
  std::string bytes;
  std::string expected;
  // Runs until 3 MiB. Empty lines come only where i is a multiple of 300; they end in LF and
  // follow a CR LF. A lone CR therefore never meets an LF, which would merge two line ends into
  // one.
  for (int i = 0; bytes.size() < (3u << 20); ++i) {
    const std::string line = std::string(static_cast<std::size_t>(i % 300), static_cast<char>('a' + i % 26));
    bytes += line + (i % 3 == 0 ? "\n" : i % 3 == 1 ? "\r" : "\r\n");
    expected += line + "\r\n";
  }
  Write(dir_ / "big", bytes);
  EXPECT_TRUE(LoadWholeText((dir_ / "big").string()) == expected);
}

TEST_F(LoadWholeTextTest, RelativeNamesResolveAgainstTheCurrentDirectory) {
  Write(dir_ / kShortenReplyScratch, "reply");
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  std::string text;
  // Catches any exception, so the working folder is restored even when loading fails.
  EXPECT_NO_THROW(text = LoadWholeText(kShortenReplyScratch));
  fs::current_path(before);
  EXPECT_EQ(text, "reply\r\n");
}

TEST_F(LoadWholeTextTest, AFileThatCannotBeOpenedFailsWithItsFullPath) {
  const std::string full = dir_.string();
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  fs::create_directory("folder");
  const std::string missing = FailureOf("Mxae");
  // The message must show the name with "." and "folder/.." resolved.
  const std::string dotted = FailureOf("./folder/../gone");
  const std::string folder = FailureOf("folder");
  fs::current_path(before);

  EXPECT_EQ(missing, "Cannot open file \"" + full + "/Mxae\". No such file or directory");
  EXPECT_EQ(dotted, "Cannot open file \"" + full + "/gone\". No such file or directory");
  EXPECT_EQ(folder, "Cannot open file \"" + full + "/folder\". Is a directory");
}

TEST_F(LoadWholeTextTest, LoadingInSlicesGivesTheLinesOfLoadLines) {
  // Lines of every ending, past several slices and reads, then a NUL.
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += "kw" + std::to_string(i) + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r");
  bytes += "last"s + '\0' + "ignored\n";
  const fs::path file = dir_ / "keywords.txt";
  Write(file, bytes);
  const LineList whole = LoadLines(file.string(), 100);
  // 5000 numbered lines plus "last"; the text after the NUL doesn't count.
  ASSERT_EQ(whole.size(), 5001u);
  for (const std::size_t slice : {std::size_t{1}, std::size_t{100}, std::size_t{4096}, bytes.size()}) {
    SCOPED_TRACE(slice);
    LineLoader loader(file.string(), 100);
    LineList lines;
    // Next adds to `lines` across calls and returns false at the end, so the body stays empty.
    while (loader.Next(lines, slice)) {
    }
    EXPECT_EQ(lines, whole);
  }
  // The same failures as LoadLines: opening, and a line too long, by its number.
  EXPECT_THROW(LineLoader((dir_ / "missing").string(), 100), std::runtime_error);
  Write(file, "a\nb\n" + std::string(200, 'x') + "\n");
  LineLoader loader(file.string(), 100);
  LineList lines;
  try {
    while (loader.Next(lines, 1)) {
    }
    ADD_FAILURE() << "no LineTooLong";
  } catch (const LineTooLong& refused) {
    EXPECT_EQ(refused.line(), 3u);
  }
}

}  // namespace
}  // namespace snibo
