/*
 * Checks how the program names itself, words its errors, and keeps handlers, message boxes, timers
 * and window closing from getting in each other's way. The fixture swaps real boxes for a handler
 * that records them, so its tests can look at boxes nobody has to answer; the last test works
 * without it and meets a real box. Work enters through RunHandler or a button click. Scratch files
 * are named relative to the current directory, which the tests share.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "app/boxes.h"
#include "app/command_runner.h"
#include "app/unit1.h"
#include "form_access.h"
#include "loopback_server.h"
#include "settings.h"
#include "web/download.h"

namespace snibo {
namespace {

using Access = TForm1::TestAccess;

// The rows want the last path part cut at its first dot, its first letter kept and the rest in
// lower case. "/a.b/WARBIX" gives "Warbix" despite the dot in its folder, and "/x/.hidden" gives
// nothing because its dot comes first.
TEST(ApplicationTitle, Table) {
  struct Row {
    const char* path;
    const char* title;
  } rows[] = {
      {"/usr/bin/snibo", "snibo"},
      {"/opt/x/Snibo.Tool.bin", "Snibo"},
      {"SNIBO", "Snibo"},
      {"/a.b/WARBIX", "Warbix"},
      {"s", "s"},
      {"/x/.hidden", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(ApplicationTitle(QString::fromUtf8(r.path)).toStdString(), r.title);
  }
}

// A full stop is added when the last byte sorts above ".". The accented row ends in byte 0xA9,
// which is negative as a signed char, so the comparison has to be unsigned for that row to get its
// stop.
TEST(ErrorBoxText, FullStopRule) {
  struct Row {
    std::string message, text;
  } rows[] = {
      {"Protocol field is empty", "Protocol field is empty."},
      {"done.", "done."},
      {"done!", "done!"},
      {"", ""},
      {"x-", "x-"},   // "-" lies below "."
      {"x/", "x/."},  // "/" lies above "."
      {"caf\xC3\xA9", "caf\xC3\xA9."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    EXPECT_EQ(ErrorBoxText(r.message), r.text);
  }
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBoxHandler([this](const ShownBox& box) { boxes.push_back({box.text, box.is_error}); });
  }
  // The handler captures this, so it has to be taken out before the fixture object goes.
  void TearDown() override { SetBoxHandler(nullptr); }

  struct Box {
    std::string text;
    bool is_error;
  };
  std::vector<Box> boxes;
};

TEST_F(WindowTest, ClosingDeletesMxaeAndKeepsBxae) {
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // window looks for it.
  std::ofstream("Mxae") << "page";
  std::ofstream("Bxae") << "reply";
  {
    TForm1 form;
    form.show();
    EXPECT_TRUE(form.close());
  }
  EXPECT_FALSE(std::filesystem::exists("Mxae"));
  EXPECT_TRUE(std::filesystem::exists("Bxae"));
  std::filesystem::remove("Bxae");
  // Without an Mxae there is nothing to delete and nothing to show.
  TForm1 form;
  form.show();
  EXPECT_TRUE(form.close());
  EXPECT_TRUE(boxes.empty());
}

// The exception has to stay inside RunHandler, turn into one error box with its full stop added,
// and leave the running state cleared so that the next handler starts.
TEST_F(WindowTest, AnEscapedErrorEndsOnlyItsHandler) {
  int after = 0;
  RunHandler([] { throw std::runtime_error("Host field is empty"); });
  RunHandler([&] { ++after; });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Host field is empty.");
  EXPECT_TRUE(boxes[0].is_error);
  EXPECT_EQ(after, 1);
  EXPECT_FALSE(HandlerRunning());
}

TEST_F(WindowTest, HandlersNeverNest) {
  std::vector<std::string> order;
  RunHandler([&] {
    order.push_back("outer begins");
    // This call only queues its lambda. The queue is emptied before the outer RunHandler returns,
    // which is why the check right after it already sees "inner".
    RunHandler([&] { order.push_back("inner"); });  // as a direct click during a pump would
    order.push_back("outer ends");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "outer ends", "inner"}));
}

TEST_F(WindowTest, TimersKeepFiringWhileALongPageIsRead) {
  // "Get Tweets/Quotes" of a long page, as the window reads one: the transfer and the
  // parse run off the window thread while the window waits. The site sends the first
  // half of the page and holds the rest until the window's timer has fired three
  // times, so a window that stopped its timers while the page is read would hold the
  // page up until the site gives up on them (a limit only a hang reaches).
  std::string page;
  // One quote takes 63 bytes, so the page comes to 25.2 million bytes, below the default cap of
  // 256 MiB.
  for (int i = 0; i < 400000; ++i) page += " <span class=\"q\"><span id=\"text1\">quote</span><span class=\"qc\">";
  const std::string reply = loopback::Reply(200, page);
  std::atomic<int> ticks{0};
  std::atomic<bool> held_for_ticks{false};
  loopback::Server site([&](const loopback::Request&, loopback::Connection& connection) {
    const std::size_t half = reply.size() / 2;
    connection.Send(std::string_view(reply).substr(0, half));
    // Counted after the first half is sent, so ticks from before the wait do not help to meet the
    // three.
    const int at_half = ticks.load();
    const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ticks.load() < at_half + 3 && std::chrono::steady_clock::now() < given_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The loop ends on ticks or on the time limit; asking again tells which it was.
    held_for_ticks = ticks.load() >= at_half + 3;
    connection.Send(std::string_view(reply).substr(half));
    return false;
  });
  Settings settings = BuildSettings();
  settings.QuoteSearchHost = "127.0.0.1:" + std::to_string(site.port());
  settings.NoStandIns = true;
  TForm1 form(settings);
  form.show();
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(1);
  // The click returns only when the command is done, so the checks below need no waiting of their
  // own.
  FindControl<QPushButton>(form, "Button1")->click();
  timer.stop();
  EXPECT_TRUE(held_for_ticks) << "the window's timer stood still while the page was read";
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(FindControl<QLabel>(form, "Label10")->text().toStdString(), "400000");
  EXPECT_EQ(Access::Grid(form).GetCell(1, 1), "quote");
  EXPECT_EQ(Access::Grid(form).GetCell(1, 400000), "quote");
  EXPECT_TRUE(form.close());
}

TEST_F(WindowTest, TheWaitCursorShowsWhileAHandlerRuns) {
  Qt::CursorShape during = Qt::ArrowCursor;
  RunHandler([&] {
    // A failed ASSERT leaves only the lambda. It guards the next line against a null cursor, and
    // "during" then keeps the arrow and fails the check below.
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    during = QApplication::overrideCursor()->shape();
  });
  EXPECT_EQ(during, Qt::WaitCursor);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// A close asked for by a running handler is put off: Mxae is still there when the handler ends and
// gone once RunHandler returns.
TEST_F(WindowTest, CloseDuringAHandlerWaitsForIt) {
  std::ofstream("Mxae") << "page";
  TForm1 form;
  form.show();
  bool present_at_end = false;
  RunHandler([&] {
    form.close();
    present_at_end = std::filesystem::exists("Mxae");
  });
  EXPECT_TRUE(present_at_end);
  EXPECT_FALSE(std::filesystem::exists("Mxae"));
  EXPECT_FALSE(form.isVisible());
}

TEST(GoingAway, AClosedWindowClosesTheMessageBoxItsCommandShows) {
  // A real box: nobody answers it but the close.
  TForm1 form;
  form.show();
  bool closed_by_hand = false;
  // Both timers are set before the handler starts, because ShowMessage holds this function up
  // until its box closes.
  QTimer::singleShot(std::chrono::milliseconds(100), &form, [&] { form.close(); });
  // A way out of a hang: if the close leaves the box open, this shuts it and the test fails
  // instead of waiting forever.
  QTimer::singleShot(std::chrono::seconds(60), &form, [&] {
    if (QWidget* box = QApplication::activeModalWidget()) {
      closed_by_hand = true;
      box->close();
    }
  });
  bool went_on = false;
  RunHandler([&] {
    ShowMessage("nope");
    went_on = true;
  });
  EXPECT_TRUE(went_on);
  EXPECT_FALSE(closed_by_hand);
  EXPECT_FALSE(form.isVisible());
  // Turns message suppression off again, since later tests in this process may need their boxes.
  SetMessagesSuppressed(false);
}

}  // namespace
}  // namespace snibo
