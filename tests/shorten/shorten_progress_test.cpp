// What the desktop shows of "Shorten All": the window's title counting the rows, the
// launcher's progress (com.canonical.Unity.LauncherEntry) and, for a long batch that
// ends while the window is not active, one notification (org.freedesktop.
// Notifications). Runs on a session bus of its own (dbus-run-session); the test
// listens on the bus through connections of its own and owns the notification
// service itself.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVariantMap>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/batch_progress.h"
#include "app/boxes.h"
#include "app/file_dialogs.h"
#include "app/unit1.h"
#include "form_access.h"
#include "stand_in_service.h"

namespace snibo {

// The launcher's Update signals, as a dock hears them.
class LauncherListener : public QObject {
  Q_OBJECT

 public:
  struct Heard {
    QString app;
    double progress = -1;
    bool visible = false;
  };

  explicit LauncherListener(const QDBusConnection& bus) : bus_(bus) {
    connected_ = bus_.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                              QStringLiteral("Update"), this, SLOT(Update(QString, QVariantMap)));
  }
  bool Connected() const { return connected_; }
  std::vector<Heard> heard;

 public slots:
  void Update(const QString& app, const QVariantMap& properties) {
    heard.push_back({app, properties.value(QStringLiteral("progress"), -1.0).toDouble(),
                     properties.value(QStringLiteral("progress-visible")).toBool()});
  }

 private:
  QDBusConnection bus_;
  bool connected_ = false;
};

// A notification service of the test's own: it keeps what it was asked to show.
class NotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Shown {
    QString app, summary, body;
  };
  std::vector<Shown> shown;
  int pings = 0;

 public slots:
  uint Notify(const QString& app_name, uint, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap&, int) {
    shown.push_back({app_name, summary, body});
    return static_cast<uint>(shown.size());
  }
  // Not part of the interface: a call that comes after any Notify sent before it.
  void Ping() { ++pings; }
};

namespace {

using Access = TForm1::TestAccess;
using namespace std::chrono_literals;

constexpr auto kHang = 60'000;  // ms: only a real hang takes this long

TEST(WindowTitle, JoinsTheBatchCountAndTheWait) {
  const struct {
    std::optional<BatchCount> batch;
    std::optional<std::chrono::seconds> wait;
    const char* title;
  } cases[] = {
      {std::nullopt, std::nullopt, "Warbix.Snibo"},
      {BatchCount{0, 300}, std::nullopt, "Warbix.Snibo - 0 of 300"},
      {BatchCount{120, 300}, 1s, "Warbix.Snibo - 120 of 300, waiting 1 s for the service"},
      {std::nullopt, 30s, "Warbix.Snibo - waiting 30 s for the service"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowTitle(c.batch, c.wait).toStdString(), c.title);
}

TEST(OutcomeTally, CountsEachOutcomeInTheOrderItFirstCame) {
  OutcomeTally tally;
  EXPECT_EQ(tally.Text(), "");
  for (const char* outcome : {"Success", "nope", "Success", "ShortURL Exists", "Success", "nope"}) tally.Add(outcome);
  EXPECT_EQ(tally.Text(), "3 Success, 2 nope, 1 ShortURL Exists");
}

class ShortenProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "no session bus: run under dbus-run-session";
    ASSERT_TRUE(service.Running());
    ASSERT_TRUE(launcher.Connected());
    SetBoxHandler([this](const ShownBox& box) { boxes.push_back(box.text); });
    SetFileDialogHandler([](QFileDialog&) -> std::optional<FileDialogAnswer> {
      return FileDialogAnswer{QString::fromStdString(std::filesystem::absolute("keywords.txt").string()), {}};
    });
    Access::ShortLinkBase(form) = service.Base();
    FindControl<QLineEdit>(form, "Edit2")->setText("me");
    FindControl<QLineEdit>(form, "Edit3")->setText("secret");
    FindControl<QLineEdit>(form, "Edit5")->setText("http://example.test/page");
    QObject::connect(&form, &QWidget::windowTitleChanged, [this](const QString& title) { titles << title; });
  }
  void TearDown() override {
    SetBoxHandler(nullptr);
    SetFileDialogHandler(nullptr);
    if (owns_notifications) {
      notifier.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
      notifier.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }
  }

  void OwnNotifications() {
    ASSERT_TRUE(notifier.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                                        QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(notifier.registerService(QStringLiteral("org.freedesktop.Notifications")));
    owns_notifications = true;
  }

  // Loads the keywords and runs "Shorten All" to its "done".
  void ShortenAll(const std::string& keywords) {
    std::ofstream("keywords.txt", std::ios::binary) << keywords;
    FindControl<QPushButton>(form, "Button4")->click();
    titles.clear();
    FindControl<QPushButton>(form, "Button6")->click();
    ASSERT_FALSE(boxes.empty());
    ASSERT_EQ(boxes.back(), "done");
  }

  // Returns once the notification service has handled everything the window's bus
  // connection sent it before now.
  void SyncWithNotifications() {
    const int before = notifications.pings;
    QDBusMessage ping = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Ping"));
    QDBusConnection::sessionBus().send(ping);
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifications.pings > before; }, kHang));
  }

  StandInService service;
  TForm1 form;
  QDBusConnection listener = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("listener"));
  QDBusConnection notifier = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notifier"));
  LauncherListener launcher{listener};
  NotificationService notifications;
  bool owns_notifications = false;
  std::vector<std::string> boxes;
  QStringList titles;
};

TEST_F(ShortenProgress, TheTitleAndTheLauncherFollowTheBatchAndALongOneIsNotified) {
  OwnNotifications();
  service.FailTarget("shortUrl=b&");
  Access::BatchNotifyAfter(form) = 0s;  // any batch counts as long
  ASSERT_FALSE(form.isActiveWindow());
  ShortenAll("a\nb\nc\n");

  EXPECT_EQ(boxes, (std::vector<std::string>{"nope", "done"}));
  // The failed "b" records no row: the count stays at 1 for its turn.
  EXPECT_EQ(titles, (QStringList{"Warbix.Snibo - 0 of 3", "Warbix.Snibo - 1 of 3", "Warbix.Snibo - 2 of 3",
                                 "Warbix.Snibo"}));

  ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.heard.empty() && !launcher.heard.back().visible; }, kHang));
  std::vector<double> progress;
  for (const auto& heard : launcher.heard) {
    EXPECT_EQ(heard.app, QStringLiteral("application://snibo.desktop"));
    if (heard.visible) progress.push_back(heard.progress);
  }
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_DOUBLE_EQ(progress[0], 0.0);
  EXPECT_NEAR(progress[1], 1.0 / 3, 1e-9);
  EXPECT_NEAR(progress[2], 2.0 / 3, 1e-9);
  EXPECT_DOUBLE_EQ(progress[3], 1.0);
  EXPECT_EQ(launcher.heard.size(), 5u);

  SyncWithNotifications();
  ASSERT_EQ(notifications.shown.size(), 1u);
  EXPECT_EQ(notifications.shown[0].app, QStringLiteral("Snibo"));
  EXPECT_EQ(notifications.shown[0].summary, QStringLiteral("Shorten All is done"));
  EXPECT_EQ(notifications.shown[0].body, QStringLiteral("2 Success, 1 nope"));
}

TEST_F(ShortenProgress, NoNotificationForAShortBatchOrWhileTheWindowIsActive) {
  OwnNotifications();
  // The batch of a few requests on loopback takes far less than the default 10 s.
  ShortenAll("a\nb\n");
  SyncWithNotifications();
  EXPECT_TRUE(notifications.shown.empty());

  Access::BatchNotifyAfter(form) = 0s;
  form.show();
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  ShortenAll("c\nd\n");
  SyncWithNotifications();
  EXPECT_TRUE(notifications.shown.empty());
}

TEST_F(ShortenProgress, WithNoNotificationServiceTheBatchEndsAsEver) {
  ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(
      QStringLiteral("org.freedesktop.Notifications")));
  Access::BatchNotifyAfter(form) = 0s;
  ShortenAll("a\nb\n");
  EXPECT_EQ(boxes, std::vector<std::string>{"done"});
  EXPECT_EQ(titles.back(), QStringLiteral("Warbix.Snibo"));
}

}  // namespace
}  // namespace snibo

#include "shorten_progress_test.moc"
