#include "app/transfer_waiter.h"

#include <gtest/gtest.h>
#include <qpa/qwindowsysteminterface.h>

#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "app/boxes.h"
#include "app/command_runner.h"
#include "app/unit1.h"
#include "form_access.h"
#include "loopback_server.h"
#include "web/download.h"

namespace snibo {
namespace {

using Access = TForm1::TestAccess;

using namespace std::chrono_literals;

// A widget that counts its paint events while a flag is up.
class PaintCounter : public QWidget {
 public:
  using QWidget::QWidget;
  bool counting = false;
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (counting) ++paints;
  }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Clicks `button` the way the window system delivers a click: queued, to be
// handled by whichever event loop next takes input.
void PostWindowSystemClick(QPushButton& button) {
  QWindow* window = button.window()->windowHandle();
  const QPointF local = button.mapTo(button.window(), button.rect().center());
  const QPointF global = button.mapToGlobal(button.rect().center());
  using Delivery = QWindowSystemInterface::AsynchronousDelivery;
  QWindowSystemInterface::handleMouseEvent<Delivery>(window, local, global, Qt::LeftButton, Qt::LeftButton,
                                                     QEvent::MouseButtonPress);
  QWindowSystemInterface::handleMouseEvent<Delivery>(window, local, global, Qt::NoButton, Qt::LeftButton,
                                                     QEvent::MouseButtonRelease);
}

// The application lives in main, so that it is gone before the exit handlers run.
// Transfers of the test's own wait and pump as a window's do.
class TransferWaiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseWindowWaiter(transfers);
    transfers.pump = &PumpWindowEvents;
  }
  Transfers transfers;
};

TEST_F(TransferWaiterTest, TheWindowPaintsWhileInputWaitsForTheRunningHandler) {
  // The server sits on the request until the window has done what the test looks
  // for while the transfer runs (or, when something hangs, for a minute).
  std::promise<void> answer;
  loopback::Server server([answer_due = answer.get_future().share()](const loopback::Request&,
                                                                     loopback::Connection& connection) {
    answer_due.wait_for(60s);
    connection.Send(loopback::Reply(200, "slow page"));
    return true;
  });

  QWidget window;
  window.resize(300, 200);
  auto* mouse_button = new QPushButton("mouse", &window);
  mouse_button->setGeometry(10, 10, 100, 30);
  auto* direct_button = new QPushButton("direct", &window);
  direct_button->setGeometry(10, 50, 100, 30);
  auto* pane = new PaintCounter(&window);
  pane->setGeometry(150, 10, 100, 100);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  std::vector<std::string> log;
  bool downloading = false;
  int ticks = 0;
  QEventLoop top;
  QObject::connect(mouse_button, &QPushButton::clicked, [&] {
    if (downloading) log.push_back("mouse input delivered during the transfer");
    RunHandler([&] {
      log.push_back("mouse click");
      top.quit();
    });
  });
  QObject::connect(direct_button, &QPushButton::clicked, [&] { RunHandler([&] { log.push_back("direct click"); }); });

  // While the transfer runs: ask for a repaint, click through the window system,
  // and click the other button directly, as an accessibility client would. Once the
  // pane has painted, one more tick lets the server answer.
  QTimer ticker;
  bool answered = false;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (!downloading) return;
    if (++ticks == 1) {
      pane->update();
      PostWindowSystemClick(*mouse_button);
    } else if (ticks == 2) {
      direct_button->click();
    } else if (pane->paints >= 1 && !answered) {
      answered = true;
      answer.set_value();
    }
  });
  ticker.start(50);

  bool ok = false;
  QTimer::singleShot(0, [&] {
    RunHandler([&] {
      log.push_back("download start");
      downloading = true;
      pane->counting = true;
      ok = transfers.DownloadToFile(server.Url("/slow"), "Mxae").ok;
      downloading = false;
      pane->counting = false;
      log.push_back("download end");
    });
  });
  // Fails the test rather than hanging it when the click never arrives.
  QTimer::singleShot(60s, &top, &QEventLoop::quit);
  top.exec();

  EXPECT_TRUE(ok);
  EXPECT_EQ(ReadFile("Mxae"), "slow page");
  EXPECT_GE(ticks, 2);
  EXPECT_GE(pane->paints, 1);
  const std::vector<std::string> expected = {"download start", "download end", "direct click", "mouse click"};
  EXPECT_EQ(log, expected);
}

TEST_F(TransferWaiterTest, TransfersOnWorkerThreadsShareOneConnection) {
  loopback::Server server([](const loopback::Request& request, loopback::Connection& connection) {
    connection.Send(loopback::Reply(200, request.line));
    return true;
  });
  EXPECT_TRUE(transfers.DownloadToFile(server.Url("/one"), "Bxae"));
  EXPECT_EQ(ReadFile("Bxae"), "GET /one HTTP/1.1");
  EXPECT_TRUE(transfers.DownloadToFile(server.Url("/two"), "Bxae"));
  EXPECT_EQ(ReadFile("Bxae"), "GET /two HTTP/1.1");
  EXPECT_FALSE(transfers.DownloadToFile("http://127.0.0.1:" + std::to_string(loopback::ClosedPort()) + "/", "Bxae"));
  EXPECT_EQ(ReadFile("Bxae"), "GET /two HTTP/1.1");
  EXPECT_EQ(server.connections(), 1);
}

// A server that takes each request and never answers, until the client goes.
loopback::Server::Handler Stalling() {
  return [](const loopback::Request&, loopback::Connection& connection) {
    connection.WaitUntilClosed();
    return false;
  };
}

class GoingAwayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBoxHandler([this](const ShownBox& box) { boxes.push_back(box.text); });
  }
  void TearDown() override {
    SetBoxHandler(nullptr);
    SetMessagesSuppressed(false);
  }
  std::vector<std::string> boxes;
};

TEST_F(GoingAwayTest, ClosingTheWindowEndsAStalledTransferAndClosesWithoutBoxes) {
  loopback::Server server(Stalling());
  std::ofstream("Mxae") << "old page";
  TForm1 form;
  Access::QuoteSearchBase(form) = server.Url("/search/");
  form.show();
  bool closed_during_command = false;
  QTimer::singleShot(100ms, &form, [&] {
    closed_during_command = HandlerRunning();
    form.close();
  });
  ::testing::internal::CaptureStderr();
  FindControl<QPushButton>(form, "Button1")->click();
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed_during_command);
  EXPECT_NE(told.find("failed: cancelled\n"), std::string::npos) << told;
  EXPECT_TRUE(boxes.empty()) << boxes.front();
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(std::filesystem::exists("Mxae"));
  // The window, shown again, transfers again.
  EXPECT_FALSE(Access::Downloads(form).Aborted());
}

TEST_F(GoingAwayTest, QuittingDuringATransferEndsItWithoutBoxes) {
  loopback::Server server(Stalling());
  bool ok = true;
  bool quit_during_transfer = false;
  QTimer::singleShot(100ms, [&] {
    quit_during_transfer = HandlerRunning();
    QCoreApplication::exit(0);
  });
  Transfers transfers;
  UseWindowWaiter(transfers);
  std::string reason;
  RunHandler([&] {
    const TransferResult result = transfers.DownloadToFile(server.Url("/page"), "Mxae");
    ok = result.ok;
    reason = result.failure.value_or(TransferFailure{}).reason;
    if (!ok) ShowMessage("nope");
  });
  EXPECT_TRUE(quit_during_transfer);
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, "cancelled");
  EXPECT_TRUE(transfers.Aborted());
  EXPECT_TRUE(boxes.empty());
}

}  // namespace
}  // namespace snibo
