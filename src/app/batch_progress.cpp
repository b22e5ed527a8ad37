/*
 * Shows how a long batch goes in the window's title, in the launcher's progress bar and in one
 * closing notification. BatchProgress drives the rest: it starts title and bar at zero, passes
 * each ended item to the tally, the title and the bar, and clears title and bar when destroyed.
 * Bus messages are sent without waiting for an answer, so the batch runs on the same with no
 * desktop listening.
 */
#include "app/batch_progress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <utility>

namespace snibo {

QString WindowTitle(std::optional<BatchCount> batch, std::optional<std::chrono::seconds> waiting) {
  QString title = QStringLiteral("Warbix.Snibo");
  if (batch) title += QStringLiteral(" - %1 of %2").arg(batch->recorded).arg(batch->count);
  if (waiting) {
    title += batch ? QStringLiteral(", ") : QStringLiteral(" - ");
    title += QStringLiteral("waiting %1 s for the service").arg(waiting->count());
  }
  return title;
}

void OutcomeTally::Add(std::string_view outcome) {
  // A linear search over a vector keeps the outcomes in the order they first came, which a sorted
  // map would lose.
  const auto seen = std::find_if(counts_.begin(), counts_.end(), [&](const auto& c) { return c.first == outcome; });
  if (seen != counts_.end()) {
    ++seen->second;
  } else {
    counts_.emplace_back(std::string(outcome), 1);
  }
}

std::string OutcomeTally::Text() const {
  std::string text;
  for (const auto& [outcome, count] : counts_) {
    if (!text.empty()) text += ", ";
    text += std::to_string(count) + " " + outcome;
  }
  return text;
}

DesktopProgress::DesktopProgress(QString desktop_id) : desktop_id_(std::move(desktop_id)) {}

void DesktopProgress::Progress(double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Rounding down makes many small steps share a hundredth: of 300 rows the first two stay at 0
  // and send nothing, the third reaches 1 and sends.
  const int hundredths = static_cast<int>(std::floor(fraction * 100));
  if (shown_hundredths_ == hundredths) return;
  shown_hundredths_ = hundredths;
  Update(fraction, true);
}

void DesktopProgress::Done() {
  // Forgetting the hundredth makes the next Progress send again, even for the same value, since
  // the bar is now hidden.
  shown_hundredths_.reset();
  Update(0, false);
}

void DesktopProgress::Update(double fraction, bool visible) const {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage update = QDBusMessage::createSignal(QStringLiteral("/io/github/snibo/Snibo/LauncherEntry"),
                                                   QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                   QStringLiteral("Update"));
  QVariantMap properties;
  properties.insert(QStringLiteral("progress"), fraction);
  properties.insert(QStringLiteral("progress-visible"), visible);
  update << QStringLiteral("application://") + desktop_id_ << properties;
  bus.send(update);
}

void DesktopProgress::Notify(const QString& summary, const QString& body) const {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage notify = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // Only a service that runs shows it: the bus starts none for this.
  notify.setAutoStartService(false);
  QString entry = desktop_id_;
  // The hint takes the desktop file's name without its suffix of 8 characters: "snibo.desktop"
  // gives "snibo".
  if (entry.endsWith(QStringLiteral(".desktop"))) entry.chop(8);
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), entry);
  // The order and types are those of the Notify call: 0u, which must be unsigned, replaces no
  // earlier notification, the empty list offers no actions, and -1 leaves the display time to the
  // service.
  notify << QStringLiteral("Snibo") << 0u << QStringLiteral("snibo") << summary << body << QStringList() << hints
         << -1;
  // The reply (its id, or the error that no service runs) is not waited for.
  bus.send(notify);
}

BatchProgress::BatchProgress(QWidget& window, std::int64_t count, std::function<void(std::optional<BatchCount>)> title,
                             QString desktop_id, Clock::duration notify_after)
    : window_(window),
      done_{0, count},
      title_(std::move(title)),
      desktop_(std::move(desktop_id)),
      notify_after_(notify_after) {
  // The callback is called here and in the destructor without a check, so it must not be empty,
  // and what it captures must outlive this object.
  title_(done_);
  desktop_.Progress(0);
}

BatchProgress::~BatchProgress() {
  title_(std::nullopt);
  desktop_.Done();
}

void BatchProgress::Ended(std::string_view outcome) {
  tally_.Add(outcome);
  ++ended_;
  // The title counts rows and the bar counts items: after three of four items, one of them "nope",
  // the title says 2 of 4 while the bar stands at 0.75.
  if (outcome != "nope") ++done_.recorded;
  title_(done_);
  // An empty batch has nothing to divide by, so its bar stays at 0.
  if (done_.count > 0) desktop_.Progress(static_cast<double>(ended_) / static_cast<double>(done_.count));
}

void BatchProgress::Finished() {
  if (Clock::now() - started_ <= notify_after_ || window_.isActiveWindow()) return;
  desktop_.Notify(QStringLiteral("Shorten All is done"), QString::fromStdString(tally_.Text()));
}

}  // namespace snibo
