#include "app/command_runner.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCursor>
#include <QEventLoop>

#include <chrono>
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

// A pass over the event queue costs microseconds, and a long page is scanned with
// thousands of pumps. Pumps that come in quick succession show the user nothing
// new, so only every kPumpsPerLook-th one looks at the clock, and it makes a pass
// when kPumpInterval has gone by since the last. User input waits for the handler
// to return in any case; what the passes keep going is painting and timers, which
// the transfer waiter also serves while a download runs.
constexpr int kPumpsPerLook = 16;
constexpr std::chrono::milliseconds kPumpInterval{4};

void PumpWindowEvents() {
  static int pumps_since_look = 0;
  static std::chrono::steady_clock::time_point last_pass;
  if (++pumps_since_look < kPumpsPerLook) return;
  pumps_since_look = 0;
  if (std::chrono::steady_clock::now() - last_pass < kPumpInterval) return;
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  last_pass = std::chrono::steady_clock::now();
}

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
