// The stand-in services as the window starts them: found beside the program, both
// serving a Get and a shortening, gone once the window closes; one that is missing or
// cannot bind is told once, and the window goes on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/boxes.h"
#include "app/stand_ins.h"
#include "app/unit1.h"
#include "form_access.h"
#include "loopback_server.h"
#include "other_users_listener.h"

namespace snibo {
namespace {

using Access = TForm1::TestAccess;

namespace fs = std::filesystem;

// Runs the event loop until `done`; the limit is one only a hang reaches.
bool WaitUntil(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    // Without a wait flag this returns as soon as no event is pending, or after 50 ms of handling
    // them, so `done` is asked again soon and may depend on what the events do.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// Signal 0 delivers nothing and only checks that the process exists. One that was not yet waited
// for still exists, and one owned by another user fails with EPERM, so only ESRCH counts as gone.
bool ProcessGone(qint64 pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

QString Q(const fs::path& path) { return QString::fromStdString(path.string()); }

// Gives each test a clean scratch tree, the places for StartStandIns and a handler that collects
// the message boxes in `boxes`, so that a test can count and read them.
class StandInsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch = fs::absolute("scratch");
    // A run that was cut short skips TearDown, so what it left is removed here; otherwise
    // create_symlink would fail on the existing links.
    fs::remove_all(scratch);
    for (const char* folder : {"bin", "empty", "data", "config"}) fs::create_directories(scratch / folder);
    // Only `bin` gets the programs, as links to the built ones; `empty` stays empty, so a search
    // there finds nothing.
    fs::create_symlink(SNIBO_QUOTE_SITE, scratch / "bin" / "snibo-quote-site");
    fs::create_symlink(SNIBO_SHORT_SERVICE, scratch / "bin" / "snibo-short-service");
    places = {Q(scratch / "bin"), Q(scratch / "empty"), Q(scratch / "data")};
    SetBoxHandler([this](const ShownBox& box) { boxes.push_back(box); });
  }
  void TearDown() override {
    // The handler holds a pointer to this fixture, so it must go before the fixture does.
    SetBoxHandler(nullptr);
    fs::remove_all(scratch);
  }

  fs::path scratch;
  StandInPlaces places;
  std::vector<ShownBox> boxes;
};

TEST_F(StandInsTest, TheWindowStartsBothTheyServeItAndTheyEndWithIt) {
  Settings settings = BuildSettings();
  const int quote_port = loopback::ClosedPort();
  const int short_port = loopback::ClosedPort();
  // One host is given as a number and one as a name: the short link checked below must repeat
  // `localhost` as it was set.
  settings.QuoteSearchHost = "127.0.0.1:" + std::to_string(quote_port);
  settings.ShortLinkHost = "localhost:" + std::to_string(short_port);
  qint64 pids[2] = {0, 0};
  {
    TForm1 form(settings);
    form.show();
    form.StartStandIns(places);
    StandIns* stand_ins = Access::StandInServices(form);
    ASSERT_NE(stand_ins, nullptr);
    // Kept now, while the processes run: after the close Pid gives 0, and ProcessGone needs the
    // real ids.
    pids[0] = stand_ins->Pid(StandInKind::QuoteSite);
    pids[1] = stand_ins->Pid(StandInKind::ShortService);
    EXPECT_GT(pids[0], 0);
    EXPECT_GT(pids[1], 0);

    // Clicked at once: the command waits for the site to answer.
    FindControl<QLineEdit>(form, "Edit1")->setText(QStringLiteral("love"));
    // click() runs the connected command before it returns, so the label and the grid can be read
    // on the next lines.
    FindControl<QPushButton>(form, "Button1")->click();
    EXPECT_TRUE(stand_ins->Answering(StandInKind::QuoteSite));
    EXPECT_EQ(FindControl<QLabel>(form, "Label10")->text().toStdString(), "20");
    EXPECT_NE(Access::Grid(form).GetCell(1, 1), "");

    // A key for the service, made beside it in its data folder.
    stand_ins->WaitFor(StandInKind::ShortService);
    ASSERT_TRUE(stand_ins->Answering(StandInKind::ShortService));
    QProcess new_key;
    // A second run of the same program, pointed at the folder whose links.db the running service
    // uses, prints the new key on its standard output; trimmed() then drops the line end, so that
    // exactly 64 characters are left.
    new_key.start(QStringLiteral(SNIBO_SHORT_SERVICE),
                  {QStringLiteral("--data"), Q(scratch / "data" / "snibo" / "links"), QStringLiteral("--new-key"),
                   QStringLiteral("demo")});
    ASSERT_TRUE(new_key.waitForFinished(-1));
    const QString key = QString::fromLatin1(new_key.readAllStandardOutput()).trimmed();
    ASSERT_EQ(key.size(), 64);
    FindControl<QLineEdit>(form, "Edit2")->setText(QStringLiteral("demo"));
    FindControl<QLineEdit>(form, "Edit3")->setText(key);
    FindControl<QPushButton>(form, "Button3")->click();
    EXPECT_EQ(Access::Grid(form).GetCell(3, 1), "Success");
    EXPECT_EQ(Access::Grid(form).GetCell(2, 1), "http://localhost:" + std::to_string(short_port) + "/YourKeyWord0");
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(boxes.empty()) << boxes.front().text;

    // The form object still lives during the next checks, so it is close(), not the destructor,
    // that has to end the services.
    EXPECT_TRUE(form.close());
    EXPECT_EQ(stand_ins->Pid(StandInKind::QuoteSite), 0);
    EXPECT_EQ(stand_ins->Pid(StandInKind::ShortService), 0);
    // Ended and waited for: no process with their ids is left, not even a zombie.
    EXPECT_TRUE(ProcessGone(pids[0]));
    EXPECT_TRUE(ProcessGone(pids[1]));
  }
  EXPECT_TRUE(fs::exists(scratch / "data" / "snibo" / "quotes" / "quotes.db"));
  EXPECT_TRUE(fs::exists(scratch / "data" / "snibo" / "links" / "links.db"));
}

TEST_F(StandInsTest, NothingStartsWhereSomethingAnswersOrForAnotherMachineOrWhenTurnedOff) {
  loopback::Server answering([](const loopback::Request&, loopback::Connection& connection) {
    connection.Send(loopback::Reply(404, ""));
    return false;
  });
  // Nothing listens at this port, so in the second row only NoStandIns can keep the services from
  // starting.
  const std::string free_host = "127.0.0.1:" + std::to_string(loopback::ClosedPort());
  const struct Row {
    const char* name;
    std::string quote_host;
    std::string short_host;
    bool no_stand_ins;
  } rows[] = {
      {"something answers; another machine", "127.0.0.1:" + std::to_string(answering.port()),
       "shortener.example:8702", false},
      {"NoStandIns", free_host, free_host, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Settings settings = BuildSettings();
    settings.QuoteSearchHost = r.quote_host;
    settings.ShortLinkHost = r.short_host;
    settings.NoStandIns = r.no_stand_ins;
    TForm1 form(settings);
    form.show();
    form.StartStandIns(places);
    if (StandIns* stand_ins = Access::StandInServices(form)) {
      EXPECT_EQ(stand_ins->Pid(StandInKind::QuoteSite), 0);
      EXPECT_EQ(stand_ins->Pid(StandInKind::ShortService), 0);
    } else {
      EXPECT_TRUE(r.no_stand_ins);
    }
    EXPECT_TRUE(form.close());
  }
  EXPECT_TRUE(boxes.empty());
}

TEST_F(StandInsTest, AStandInThatCannotStartIsToldOnceAndTheWindowGoesOn) {
  // Bound without listening and without SO_REUSEADDR: a connection is refused, so the
  // stand-in is started, and its bind fails.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 in the zeroed address lets the kernel pick a free one; getsockname then tells which.
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int held_port = ntohs(address.sin_port);
  // Another user's service at the port: nothing is started, and nothing is sent there.
  testing::OtherUsersListener others;
  const std::string others_port = std::to_string(others.port());

  const struct Row {
    const char* name;
    int port;
    QString program_folder;
    std::string text_start;
    std::string text_part;
  } rows[] = {
      {"missing", loopback::ClosedPort(), Q(scratch / "empty"),
       "The stand-in snibo-quote-site could not be started: it is neither beside the program (in " +
           (scratch / "empty").string() + ") nor on PATH",
       ""},
      {"cannot bind", held_port, Q(scratch / "bin"),
       "The stand-in snibo-quote-site could not be started: it ended with exit status 1: snibo-quote-site: "
       "cannot listen on 127.0.0.1:" + std::to_string(held_port),
       "Address already in use"},
      {"another user's port", others.port(), Q(scratch / "bin"),
       "The stand-in snibo-quote-site could not be started: 127.0.0.1:" + others_port +
           " is served by another user (uid 65534); Snibo sends nothing there",
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    boxes.clear();
    Settings settings = BuildSettings();
    settings.QuoteSearchHost = "127.0.0.1:" + std::to_string(r.port);
    settings.ShortLinkHost = "shortener.example:8702";  // another machine: nothing starts for it
    // A copy, so that a row's folder does not carry over to the next row.
    StandInPlaces where = places;
    where.program_folder = r.program_folder;
    TForm1 form(settings);
    form.show();
    form.StartStandIns(where);
    // The message may come only after StartStandIns has returned, so the event loop must run until
    // it is there.
    ASSERT_TRUE(WaitUntil([&] { return !boxes.empty(); }));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind(r.text_start, 0), 0u) << boxes[0].text;
    EXPECT_NE(boxes[0].text.find(r.text_part), std::string::npos) << boxes[0].text;
    EXPECT_FALSE(boxes[0].is_error);
    EXPECT_EQ(Access::StandInServices(form)->Pid(StandInKind::QuoteSite), 0);
    EXPECT_EQ(Access::StandInServices(form)->Pid(StandInKind::ShortService), 0);

    // The window goes on: a Get fails as it does without a stand-in, and says why.
    FindControl<QPushButton>(form, "Button1")->click();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, "nope");
    EXPECT_NE(boxes[1].detail.find("GET http://127.0.0.1:" + std::to_string(r.port) + "/search/"),
              std::string::npos)
        << boxes[1].detail;
    // Result 7 is libcurl's failed connection. It is wanted also for the other user's port, where
    // something does listen but the request is turned down before it is sent.
    EXPECT_NE(boxes[1].detail.find("libcurl result 7"), std::string::npos) << boxes[1].detail;
    if (r.port == others.port()) {
      EXPECT_NE(boxes[1].detail.find("failed: 127.0.0.1:" + others_port + " is served by another user (uid 65534)"),
                std::string::npos)
          << boxes[1].detail;
    }
    EXPECT_TRUE(form.close());
    EXPECT_EQ(boxes.size(), 2u);
  }
  EXPECT_EQ(others.Stop(), 0);
  ::close(held);
}

// A service that a trusted local user runs (a proxy of root's or www-data's, say)
// is this user's own: no stand-in is started or refused for it, and the window's
// requests go there.
TEST_F(StandInsTest, AServiceOfATrustedLocalUserIsUsedAsItIs) {
  testing::OtherUsersListener others;
  Settings settings = BuildSettings();
  settings.QuoteSearchHost = "127.0.0.1:" + std::to_string(others.port());
  settings.ShortLinkHost = "shortener.example:8702";
  settings.TrustedLocalUsers = {testing::OtherUsersListener::kUid};
  TForm1 form(settings);
  form.show();
  form.StartStandIns(places);
  FindControl<QPushButton>(form, "Button1")->click();
  // The listener takes the connection and closes it: a "nope" that names no other user.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "nope");
  EXPECT_EQ(boxes[0].detail.find("another user"), std::string::npos) << boxes[0].detail;
  EXPECT_EQ(Access::StandInServices(form)->Pid(StandInKind::QuoteSite), 0);
  EXPECT_TRUE(form.close());
  EXPECT_GE(others.Stop(), 1);
}

}  // namespace
}  // namespace snibo
