#include "app/command_runner.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCursor>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <vector>
#include <utility>

#include "app/boxes.h"

namespace snibo {

namespace {

bool g_running = false;
std::deque<std::function<void()>> g_waiting;

bool IsUserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
      return true;
    default:
      return false;
  }
}

// Holds the user's clicks and keys for the window while handlers run, and hands
// them over, in order, once the last has returned. The window system's own queue
// cannot do this alone: on X11 it also holds back the close request, and a close
// must reach the window during a transfer so that the transfer can end. A box or
// dialog that a handler shows takes its input as usual (Qt's modality keeps it
// away from the window meanwhile). It also keeps the windows' repaints to one in
// kPaintInterval while handlers run: a batch records a row every fraction of a
// millisecond, and a repaint of the grid for each would slow it many times over
// (bench/shorten_batch_bench, BM_ShortenAll/8); a repaint asked for meanwhile is
// held and made once the interval is over, or when the handlers have returned.
class InputHolder : public QObject {
 public:
  static constexpr std::chrono::milliseconds kPaintInterval{50};

  InputHolder() {
    paint_later_.setSingleShot(true);
    connect(&paint_later_, &QTimer::timeout, this, [this] { PostPaints(); });
  }

  bool eventFilter(QObject* receiver, QEvent* event) override {
    if (event->type() == QEvent::UpdateRequest && receiver->isWidgetType()) return HoldPaint(receiver);
    if (!event->spontaneous() || !IsUserInput(event->type()) || !receiver->isWidgetType()) return false;
    if (QApplication::activeModalWidget() != nullptr || QApplication::activePopupWidget() != nullptr) return false;
    held_.push_back({QPointer<QObject>(receiver), std::unique_ptr<QEvent>(event->clone())});
    return true;
  }

  void Release() {
    for (auto& [receiver, event] : held_) {
      if (receiver != nullptr) QCoreApplication::postEvent(receiver, event.release());
    }
    held_.clear();
    paint_later_.stop();
    PostPaints();
  }

 private:
  // Lets the repaint through, unless one was let through less than kPaintInterval ago.
  bool HoldPaint(QObject* window) {
    const auto again = std::find(reposted_.begin(), reposted_.end(), window);
    if (again != reposted_.end()) {
      reposted_.erase(again);
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_paint_ >= kPaintInterval) {
      last_paint_ = now;
      return false;
    }
    if (std::find(paints_.begin(), paints_.end(), window) == paints_.end()) paints_.emplace_back(window);
    if (!paint_later_.isActive()) {
      paint_later_.start(std::chrono::ceil<std::chrono::milliseconds>(last_paint_ + kPaintInterval - now));
    }
    return true;
  }

  // Asks again for the repaints held back.
  void PostPaints() {
    last_paint_ = std::chrono::steady_clock::now();
    for (const QPointer<QObject>& window : paints_) {
      if (window == nullptr) continue;
      reposted_.push_back(window);
      QCoreApplication::postEvent(window, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
    }
    paints_.clear();
  }

  std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_;
  std::vector<QPointer<QObject>> paints_;     // held back
  std::vector<QPointer<QObject>> reposted_;  // asked again, let through once
  std::chrono::steady_clock::time_point last_paint_{};
  QTimer paint_later_;
};

InputHolder& Holder() {
  static InputHolder* holder = new InputHolder;  // lives as long as the process
  return *holder;
}

}  // namespace

void RunHandler(std::function<void()> handler) {
  g_waiting.push_back(std::move(handler));
  if (g_running) return;
  g_running = true;
  QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(&Holder());
  while (!g_waiting.empty()) {
    std::function<void()> next = std::move(g_waiting.front());
    g_waiting.pop_front();
    try {
      next();
    } catch (const std::exception& error) {
      ShowError(error.what());
    } catch (...) {
      ShowError("Unknown error");
    }
  }
  if (auto* app = QCoreApplication::instance()) app->removeEventFilter(&Holder());
  QApplication::restoreOverrideCursor();
  g_running = false;
  Holder().Release();
  // Input that was held back can otherwise stay queued until the next
  // window-system event arrives.
  if (auto* dispatcher = QAbstractEventDispatcher::instance()) dispatcher->wakeUp();
}

bool HandlerRunning() { return g_running; }

}  // namespace snibo
