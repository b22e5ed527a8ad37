#pragma once

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QWidget;

namespace snibo {

// The window's title: "Warbix.Snibo", then " - K of N" while a batch runs (K rows
// recorded of its N), then ", waiting S s for the service" (or " - waiting S s for
// the service" with no batch) while a request waits for a busy service.
// WindowTitle({{120, 300}}, 1s) == "Warbix.Snibo - 120 of 300, waiting 1 s for the service".
struct BatchCount {
  std::int64_t recorded = 0;
  std::int64_t count = 0;
};
QString WindowTitle(std::optional<BatchCount> batch, std::optional<std::chrono::seconds> waiting);

// How many items of a batch ended with each outcome, in the order the outcomes first
// came: "300 Success, 2 nope".
class OutcomeTally {
 public:
  void Add(std::string_view outcome);
  std::string Text() const;

 private:
  std::vector<std::pair<std::string, std::int64_t>> counts_;
};

// What the desktop shows of a long batch besides the title, through the session
// bus; nothing happens where there is no session bus or nobody listens.
//  - The launcher's progress bar (com.canonical.Unity.LauncherEntry's Update
//    signal, which KDE Plasma, Unity and the GNOME docks read, for
//    application://<desktop file id>): Progress(f) shows f (0..1), Done() hides it.
//  - A notification (org.freedesktop.Notifications' Notify), sent only to a
//    notification service that runs: it is never started for this.
class DesktopProgress {
 public:
  // `desktop_id`: the desktop file's name ("snibo.desktop").
  explicit DesktopProgress(QString desktop_id);

  // Sends the signal when the bar would move by a hundredth or more (or it is hidden).
  void Progress(double fraction);
  void Done();
  void Notify(const QString& summary, const QString& body) const;

 private:
  void Update(double fraction, bool visible) const;
  QString desktop_id_;
  std::optional<int> shown_hundredths_;
};

// One "Shorten All" as the window shows it: the title counts the rows recorded, the
// launcher shows how far along the batch is, and a batch that took longer than
// `notify_after` and ends while the window is not active sends one notification
// with the tally of outcomes. `title` sets the window's title from the count (the
// window joins its wait to it). The destructor hides the progress and clears the
// count, however the batch ended.
class BatchProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kNotifyAfter{10};

  BatchProgress(QWidget& window, std::int64_t count, std::function<void(std::optional<BatchCount>)> title,
                QString desktop_id, Clock::duration notify_after = kNotifyAfter);
  ~BatchProgress();
  BatchProgress(const BatchProgress&) = delete;
  BatchProgress& operator=(const BatchProgress&) = delete;

  // An item ended with `outcome` ("Success", ..., or "nope": no row recorded).
  void Ended(std::string_view outcome);
  // The batch ran to its end: the notification, when it is due.
  void Finished();

 private:
  QWidget& window_;
  BatchCount done_;
  std::int64_t ended_ = 0;
  std::function<void(std::optional<BatchCount>)> title_;
  DesktopProgress desktop_;
  OutcomeTally tally_;
  Clock::time_point started_ = Clock::now();
  Clock::duration notify_after_;
};

}  // namespace snibo
