#include "app/command_runner.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCursor>
#include <QPointer>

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
// away from the window meanwhile).
class InputHolder : public QObject {
 public:
  bool eventFilter(QObject* receiver, QEvent* event) override {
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
  }

 private:
  std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_;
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
