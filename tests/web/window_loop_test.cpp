#include "app/window_loop.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <qpa/qwindowsysteminterface.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QLineEdit>
#include <QSocketNotifier>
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
#include "app/file_dialogs.h"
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
// Transfers of the test's own on a window's loop.
class WindowLoopTest : public ::testing::Test {
 protected:
  WindowLoop loop;
  Transfers transfers{loop};
};

TEST_F(WindowLoopTest, TheWindowPaintsWhileInputWaitsForTheRunningHandler) {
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

TEST_F(WindowLoopTest, TransfersInTheWindowLoopShareOneConnection) {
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

// The threads of this process that carry its own name: Qt names the threads it
// starts for itself (its pool's "Thread (pooled)", a file dialog's
// "QFileInfoGatherer"), while one started with std::thread or pthread_create, as
// libcurl's resolver or a transfer engine would, keeps the process's name.
int UnnamedThreads() {
  const auto name = [](const std::filesystem::path& comm) {
    std::ifstream in(comm);
    std::string line;
    std::getline(in, line);
    return line;
  };
  const std::string own = name("/proc/self/comm");
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (name(task.path() / "comm") == own) ++count;
  }
  return count;
}

// An HTTP server on this thread's event loop, so that it starts no thread either:
// it answers each request with a results page of `quotes` quotes once `answer_now`
// gives true, which it asks every 10 ms.
class LoopServer {
 public:
  LoopServer(int quotes, std::function<bool()> answer_now) : answer_now_(std::move(answer_now)) {
    for (int i = 0; i < quotes; ++i) page_ += " <span class=\"q\">quote " + std::to_string(i) + "<span class=\"qc\">";
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no listener");
    }
    port_ = ntohs(address.sin_port);
    accepting_ = std::make_unique<QSocketNotifier>(listener_, QSocketNotifier::Read);
    QObject::connect(accepting_.get(), &QSocketNotifier::activated, [this] { Accept(); });
    QObject::connect(&ticker_, &QTimer::timeout, [this] { Serve(); });
    ticker_.start(10);
  }
  ~LoopServer() {
    accepting_.reset();
    for (const int fd : connections_) ::close(fd);
    ::close(listener_);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/search/"; }
  // The request lines seen, in order.
  std::vector<std::string> requests;

 private:
  void Accept() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) connections_.push_back(fd);
  }
  // Reads what has come and answers every whole request, once it may.
  void Serve() {
    for (const int fd : connections_) {
      char buffer[4096];
      for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) pending_[fd].append(buffer, got);
      std::string& pending = pending_[fd];
      const std::size_t end = pending.find("\r\n\r\n");
      if (end == std::string::npos || !answer_now_()) continue;
      requests.push_back(pending.substr(0, pending.find("\r\n")));
      pending.erase(0, end + 4);
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page_.size()) + "\r\n\r\n" + page_;
      for (std::size_t at = 0; at < reply.size();) {
        const ssize_t sent = ::write(fd, reply.data() + at, reply.size() - at);
        if (sent > 0) at += static_cast<std::size_t>(sent);
      }
    }
  }

  std::string page_;
  std::function<bool()> answer_now_;
  int listener_ = -1;
  int port_ = 0;
  std::unique_ptr<QSocketNotifier> accepting_;
  std::vector<int> connections_;
  std::map<int, std::string> pending_;
  QTimer ticker_;
};

TEST(OneThread, AWindowTransferAndAKeywordLoadStartNoThreadAndAClickMeanwhileRunsAfter) {
  const int before = UnnamedThreads();
  int most = before;
  bool clicked_during_transfer = false;
  TForm1 form;
  auto* more = FindControl<QPushButton>(form, "Button5");
  // The first request is answered once a click on "More Tweets/Quotes Results" has
  // been made while it waits, the second at once.
  LoopServer server(3, [&] {
    most = std::max(most, UnnamedThreads());
    if (!clicked_during_transfer && HandlerRunning()) {
      PostWindowSystemClick(*more);
      clicked_during_transfer = true;
      return false;
    }
    return true;
  });
  Access::QuoteSearchBase(form) = server.Base();
  FindControl<QLineEdit>(form, "Edit1")->setText(QStringLiteral("love"));
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] { most = std::max(most, UnnamedThreads()); });
  sampler.start(1);

  FindControl<QPushButton>(form, "Button1")->click();
  // The held click runs once the first command has returned.
  const auto given_up = std::chrono::steady_clock::now() + 60s;
  while (server.requests.size() < 2 && std::chrono::steady_clock::now() < given_up) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  EXPECT_TRUE(clicked_during_transfer);
  ASSERT_EQ(server.requests.size(), 2u);
  EXPECT_EQ(server.requests[0], "GET /search/love?page=1 HTTP/1.1");
  EXPECT_EQ(server.requests[1], "GET /search/love?page=2 HTTP/1.1");
  while (HandlerRunning()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_EQ(FindControl<QLabel>(form, "Label10")->text(), QStringLiteral("6"));

  // A keyword file that takes many slices to load.
  {
    std::ofstream file("many_keywords.txt", std::ios::binary);
    for (int i = 0; i < 300'000; ++i) file << "keyword" << i << "\r\n";
  }
  SetFileDialogHandler([](QFileDialog&) -> std::optional<FileDialogAnswer> {
    return FileDialogAnswer{QString::fromStdString(std::filesystem::absolute("many_keywords.txt").string()), {}};
  });
  int ticks_during_load = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (HandlerRunning()) ++ticks_during_load;
  });
  ticker.start(0);
  FindControl<QPushButton>(form, "Button4")->click();
  SetFileDialogHandler(nullptr);
  EXPECT_EQ(Access::Keywords(form).size(), 300'000u);
  EXPECT_EQ(FindControl<QListView>(form, "ListBox3")->model()->rowCount(), 300'000);
  EXPECT_GE(ticks_during_load, 2);  // the window's loop ran while the file was split
  EXPECT_EQ(most, before);
}

// A server that takes each request and never answers, until the client goes.
loopback::Server::Handler Stalling() {
  return [](const loopback::Request&, loopback::Connection& connection) {
    connection.WaitUntilClosed();
    return false;
  };
}

// Last, as a quit ends every event loop started after it too.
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
  WindowLoop loop;
  Transfers transfers(loop);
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
