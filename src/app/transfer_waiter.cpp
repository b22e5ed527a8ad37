#include "app/transfer_waiter.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

#include "app/boxes.h"
#include "web/download.h"

namespace snibo {

namespace {

// Runs `work` on a worker thread while the window thread waits in an event loop,
// calling `tick` (unless empty) every 250 ms meanwhile. When the application is told
// to quit meanwhile, `cut_short` runs, and the work is still waited for.
void WaitInWindow(const std::function<void()>& work, const std::function<void()>& cut_short,
                  const std::function<void()>& tick = {}) {
  if (QCoreApplication::instance() == nullptr) {
    work();
    return;
  }
  QEventLoop loop;
  QTimer ticker;
  if (tick) {
    QObject::connect(&ticker, &QTimer::timeout, tick);
    ticker.start(250);
  }
  std::exception_ptr failure;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    finished.store(true);
    // Queued, so that it lands even when the worker ends before the loop starts.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  // exec also returns when the application is told to quit: the work is then cut
  // short, so that the window does not freeze waiting for it, and the command that
  // waited for it ends without boxes.
  if (!finished.load()) {
    if (cut_short) cut_short();
    SetMessagesSuppressed(true);
  }
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void UseWindowWaiter(Transfers& transfers, ServiceWaitShower show_wait) {
  transfers.waiter = [&transfers, show_wait](const std::function<void()>& wait) {
    if (!show_wait) return WaitInWindow(wait, [&] { transfers.Abort(); });
    const auto tick = [&] {
      const auto until = transfers.WaitingUntil();
      if (!until) return show_wait(std::nullopt);
      const auto left = std::chrono::ceil<std::chrono::seconds>(*until - std::chrono::steady_clock::now());
      show_wait(std::max(left, std::chrono::seconds(0)));
    };
    // Told that the wait is over however it ends.
    struct Over {
      const ServiceWaitShower& show;
      ~Over() { show(std::nullopt); }
    } over{show_wait};
    WaitInWindow(wait, [&] { transfers.Abort(); }, tick);
  };
}

void RunOffWindowThread(const std::function<void()>& work) { WaitInWindow(work, {}); }

}  // namespace snibo
