// A shortening run as a window handler runs it: its messages go to the message box,
// and a long URL that cannot be encoded ends the handler in the error box.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdint>
#include <string>
#include <vector>

#include "app/boxes.h"
#include "app/command_runner.h"
#include "grid/results_grid.h"
#include "shorten/shorten_commands.h"
#include "poll_loop.h"
#include "stand_in_service.h"

namespace snibo {
namespace {

class ShortenStepBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Running());
    SetBoxHandler([this](const ShownBox& box) { boxes.push_back({box.text, box.is_error}); });
  }
  void TearDown() override { SetBoxHandler(nullptr); }

  void RunShorten(const std::string& long_url) {
    RunHandler([this, long_url] {
      const ShortenCommandWindow window{
          service.Base(),
          nullptr,  // Edit4: a batch item takes the list's keyword
          [&] { return long_url; },
          [] { return std::string("me"); },
          [] { return std::string("key"); },
          grid,
          link_row,
          [](std::string_view text, const std::optional<TransferFailure>&) { ShowMessage(text); },
          nullptr,
          transfers,
      };
      ShortenItem(window, LineList{"kw"}, 0);
    });
  }

  struct Box {
    std::string text;
    bool is_error;
    bool operator==(const Box&) const = default;
  };
  PollLoop loop;
  Transfers transfers{loop};
  StandInService service;
  ResultsGrid grid;
  std::int32_t link_row = 1;
  std::vector<Box> boxes;
};

TEST_F(ShortenStepBoxTest, EncodingFailuresEndInTheErrorBoxWithNothingSent) {
  RunShorten("");
  RunShorten("http:///item");
  EXPECT_EQ(boxes, (std::vector<Box>{{"Protocol field is empty.", true}, {"Host field is empty.", true}}));
  EXPECT_TRUE(service.Targets().empty());
  EXPECT_EQ(link_row, 1);
}

TEST_F(ShortenStepBoxTest, NoVerdictIsANopeMessage) {
  service.SetReply("<html>Service Unavailable</html>");
  RunShorten("http://h/");
  service.SetReply("{\"errorCode\":1215}");
  RunShorten("http://h/");
  EXPECT_EQ(boxes, (std::vector<Box>{{"nope", false}}));
  EXPECT_EQ(grid.GetCell(3, 1), "ShortURL Exists");
  EXPECT_EQ(link_row, 2);
}

}  // namespace
}  // namespace snibo
