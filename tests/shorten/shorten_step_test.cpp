// One shortening and its record, as a batch item of the shortening commands makes
// it, against a stand-in service.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "decoded_query.h"
#include "grid/results_grid.h"
#include "shorten/encode_long_url.h"
#include "shorten/shorten_commands.h"
#include "poll_loop.h"
#include "stand_in_service.h"

namespace snibo {
namespace {

// Runs ShortenItem on one-keyword lists against a loopback service and checks what came of it: the
// request targets the service saw, the grid rows written and the messages shown. Shorten builds a
// window whose callbacks read the given fields and append to the fixture's vectors, so records
// pile up over the calls of one test. GoogleTest makes a new fixture for each test, so every one
// starts with empty records and link_row at 1.
class ShortenStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is relative to the working directory, so a file left by an earlier test would
    // otherwise still be there when a test checks that none was made.
    std::filesystem::remove(kReplyFile);
    ASSERT_TRUE(service.Running());
    base = service.Base();
  }

  // What the window's fields hold when the request is built.
  struct Fields {
    std::string keyword, long_url, login, api_key;
  };

  // Shortens the keyword as a batch item, recording each row written (the item
  // fills columns 2 and 3); true when a verdict was recorded.
  bool Shorten(const Fields& fields) {
    // A recorded verdict is recognised by link_row having moved during the call.
    const std::int32_t row_before = link_row;
    const ShortenCommandWindow window{
        base,
        nullptr,  // Edit4: a batch item takes the list's keyword
        [&] { return fields.long_url; },
        [&] { return fields.login; },
        [&] { return fields.api_key; },
        grid,
        link_row,
        [this](std::string_view text, const std::optional<TransferFailure>& failure) {
          messages.emplace_back(text);
          // A message without a failure adds an empty reason, which keeps failures and messages
          // the same length, index for index.
          failures.push_back(failure.value_or(TransferFailure{}).reason);
        },
        [this](int row) { writes.push_back({row, grid.GetCell(3, row), grid.GetCell(2, row)}); },
        transfers,
    };
    ShortenItem(window, LineList{fields.keyword}, 0);
    return link_row != row_before;
  }

  struct Write {
    std::int32_t row;
    std::string outcome, short_link;
    bool operator==(const Write&) const = default;
  };

  static constexpr char kReplyFile[] = "Bxae";
  // Declared before transfers, which is built on it and must be destroyed first.
  PollLoop loop;
  Transfers transfers{loop};
  StandInService service;
  std::string base;
  ResultsGrid grid;
  std::int32_t link_row = 1;
  std::vector<Write> writes;
  std::vector<std::string> messages;
  std::vector<std::string> failures;  // the reason each message came with, "" for none
};

TEST_F(ShortenStepTest, TheServiceReadsEachValueAsTyped) {
  // The values hold characters with a meaning of their own in a query. The key's %2B must arrive
  // as those three characters, not as a plus sign.
  const Fields fields{"R&D 7", "http://shop.test/item?id=5&color=red#top", "me+you", "k#&=y%2B"};
  ASSERT_TRUE(Shorten(fields));

  const std::vector<std::string> targets = service.Targets();
  ASSERT_EQ(targets.size(), 1u);
  const std::string& target = targets[0];
  ASSERT_EQ(target.rfind("/?", 0), 0u) << target;
  const Query want = {
      {"c", "rest_api"},        {"m", "shorten"},
      {"version", "2.0.3"},     {"format", "json"},
      {"shortUrl", "R&D 7"},    {"longUrl", "http://shop.test/item?id=5&color=red"},
      {"login", "me+you"},      {"apiKey", "k#&=y%2B"},
  };
  EXPECT_EQ(DecodedQuery(target.substr(2)), want);
  // Index 5 is the longUrl pair, so the order of want matters here. The fragment #top is gone from
  // it.
  EXPECT_EQ(want[5].second, EncodeLongUrl(fields.long_url));

  // The short link holds the keyword as the request carried it, so that it opens.
  EXPECT_EQ(writes, (std::vector<Write>{{1, "Success", base + "R%26D%207"}}));
  EXPECT_EQ(link_row, 2);
  EXPECT_TRUE(messages.empty());
}

TEST_F(ShortenStepTest, EachVerdictTakesTheNextRow) {
  // The last reply has 1215 only in its second braced span, and the outcome is still Success: the
  // first span decides.
  struct Row {
    std::string reply, outcome;
  } rows[] = {
      {"{\"status_code\":403,\"errorCode\":1215}\r\n", "ShortURL Exists"},
      {"{\"status_code\":500,\"status_txt\":\"invalid URI\"}", "Invalid URL"},
      {"{\"status_code\":200}\n{\"ignored\":\"1215\"}", "Success"},
  };
  std::int32_t row = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.outcome);
    service.SetReply(r.reply);
    ASSERT_TRUE(Shorten({"kw" + std::to_string(row), "http://h/a b", "me", "key"}));
    EXPECT_EQ(grid.GetCell(3, row), r.outcome);
    EXPECT_EQ(grid.GetCell(2, row), base + "kw" + std::to_string(row));
    ++row;
    EXPECT_EQ(link_row, row);
  }
  EXPECT_EQ(service.Targets().size(), 3u);
  EXPECT_TRUE(messages.empty());
}

TEST_F(ShortenStepTest, LinkRowIsReadWhenTheCellsAreWritten) {
  // Starting away from 1 shows that the rows follow link_row: 41, then 42, leaving 43.
  link_row = 41;
  ASSERT_TRUE(Shorten({"a", "http://h/", "me", "key"}));
  ASSERT_TRUE(Shorten({"b", "http://h/", "me", "key"}));
  EXPECT_EQ(writes, (std::vector<Write>{{41, "Success", base + "a"}, {42, "Success", base + "b"}}));
  EXPECT_EQ(link_row, 43);
}

// A reply with no braced span, or an empty one, is no verdict: nothing is recorded.
TEST_F(ShortenStepTest, AReplyWithoutAVerdictIsNope) {
  for (const std::string& page : {std::string(), std::string("<html><body>It works</body></html>\n"),
                                  std::string("{}{\"status_code\":200}")}) {
    SCOPED_TRACE(page);
    service.SetReply(page);
    messages.clear();
    failures.clear();
    EXPECT_FALSE(Shorten({"kw", "http://h/", "me", "key"}));
    EXPECT_EQ(messages, std::vector<std::string>{"nope"});
    EXPECT_EQ(failures, std::vector<std::string>{""});  // the transfer went well
  }
  // All three requests arrived, so each "nope" came from the reply's content.
  EXPECT_EQ(service.Targets().size(), 3u);
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(link_row, 1);
}

TEST_F(ShortenStepTest, AFailedDownloadIsNope) {
  // A success comes first, so that the failed download has an earlier reply and verdict which it
  // must not record again.
  Shorten({"first", "http://h/", "me", "key"});
  ASSERT_EQ(link_row, 2);
  service.Stop();
  EXPECT_FALSE(Shorten({"second", "http://h/", "me", "key"}));
  EXPECT_EQ(messages, std::vector<std::string>{"nope"});
  ASSERT_EQ(failures.size(), 1u);
  // Only the start is compared, as more detail may follow it.
  EXPECT_EQ(failures[0].rfind("Couldn't connect to server", 0), 0u) << failures[0];
  EXPECT_EQ(writes.size(), 1u);
  EXPECT_EQ(link_row, 2);
}

TEST_F(ShortenStepTest, ALongUrlThatCannotBeEncodedSendsNothing) {
  // The first two have no scheme. The third has one, but nothing stands between its double slash
  // and the path, so the host is what is missing.
  struct Row {
    std::string long_url, message;
  } rows[] = {
      {"", "Protocol field is empty"},
      {"shop.test/item", "Protocol field is empty"},
      {"http:///item", "Host field is empty"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.long_url);
    try {
      Shorten({"kw", r.long_url, "me", "key"});
      // Reached only when nothing was thrown; it does not end the test, so the remaining rows
      // still run.
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), r.message);
    }
  }
  EXPECT_TRUE(service.Targets().empty());
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(link_row, 1);
  EXPECT_FALSE(std::filesystem::exists(kReplyFile));
}

}  // namespace
}  // namespace snibo
