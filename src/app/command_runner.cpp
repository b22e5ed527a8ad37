#include "app/command_runner.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCursor>
#include <QEventLoop>

#include <deque>
#include <exception>
#include <utility>

#include "app/boxes.h"
#include "text/pump.h"

namespace snibo {

namespace {

bool g_running = false;
std::deque<std::function<void()>> g_waiting;

void RunGuarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowError(error.what());
  } catch (...) {
    ShowError("Unknown error");
  }
}

void PumpWindowEvents() { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); }

}  // namespace

void RunHandler(std::function<void()> handler) {
  g_waiting.push_back(std::move(handler));
  if (g_running) return;
  g_running = true;
  QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  while (!g_waiting.empty()) {
    std::function<void()> next = std::move(g_waiting.front());
    g_waiting.pop_front();
    RunGuarded(next);
  }
  QApplication::restoreOverrideCursor();
  g_running = false;
  // Input that the pumps held back can otherwise stay queued until the next
  // window-system event arrives.
  if (auto* dispatcher = QAbstractEventDispatcher::instance()) dispatcher->wakeUp();
}

bool HandlerRunning() { return g_running; }

void InstallWindowPump() { SetMessagePump(&PumpWindowEvents); }

}  // namespace snibo
