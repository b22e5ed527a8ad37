#include <gtest/gtest.h>
#include <time.h>

#include <QApplication>
#include <QCursor>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/boxes.h"
#include "app/command_runner.h"
#include "app/unit1.h"
#include "quotes/quote_parser.h"
#include "web/download.h"

namespace snibo {
namespace {

// The processor time this thread has used: unlike the time on the wall, it does not
// go on while the thread waits for its turn on a busy machine.
std::chrono::nanoseconds ThreadTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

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
    SetBoxHandler([this](const std::string& text, bool is_error) { boxes.push_back({text, is_error}); });
  }
  void TearDown() override { SetBoxHandler(nullptr); }

  struct Box {
    std::string text;
    bool is_error;
  };
  std::vector<Box> boxes;
};

TEST_F(WindowTest, ClosingDeletesMxaeAndKeepsBxae) {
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
    RunHandler([&] { order.push_back("inner"); });  // as a direct click during a pump would
    order.push_back("outer ends");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "outer ends", "inner"}));
}

TEST_F(WindowTest, TimersKeepFiringWhileALongPageIsScanned) {
  // Enough start markers that the scan pumps far more often than a pass is due.
  std::string page;
  for (int i = 0; i < 400000; ++i) page += " <span class=\"q\"><span id=\"text1\">quote</span><span class=\"qc\">";
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(1);
  // A pass is due every 4 ms by the wall clock, which runs at least as fast as this
  // thread's processor time: 25 ms of that make some five passes however busy the
  // machine, where the wall clock alone could show 25 ms with the thread mostly waiting.
  const auto started = ThreadTime();
  RunHandler([&] { EXPECT_EQ(ParseQuotes(page, QuoteStartMarker, QuoteEndMarker).size(), 400000u); });
  const auto took = ThreadTime() - started;
  if (took < std::chrono::milliseconds(25)) {
    GTEST_SKIP() << "the scan was too quick to show the pump: "
                 << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms of processor time";
  }
  EXPECT_GT(ticks, 2);
}

TEST_F(WindowTest, TheWaitCursorShowsWhileAHandlerRuns) {
  Qt::CursorShape during = Qt::ArrowCursor;
  RunHandler([&] {
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    during = QApplication::overrideCursor()->shape();
  });
  EXPECT_EQ(during, Qt::WaitCursor);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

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
  QTimer::singleShot(std::chrono::milliseconds(100), &form, [&] { form.close(); });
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
  SetMessagesSuppressed(false);
  ResumeTransfers();
}

}  // namespace
}  // namespace snibo
