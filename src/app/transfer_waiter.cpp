#include "app/transfer_waiter.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

#include "app/boxes.h"
#include "web/download.h"

namespace snibo {

namespace {

void WaitInWindow(const std::function<void()>& transfer) {
  if (QCoreApplication::instance() == nullptr) {
    transfer();
    return;
  }
  QEventLoop loop;
  std::exception_ptr failure;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    try {
      transfer();
    } catch (...) {
      failure = std::current_exception();
    }
    finished.store(true);
    // Queued, so that it lands even when the worker ends before the loop starts.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  // exec also returns when the application is told to quit: the transfer is then
  // cut short, so that the window does not freeze waiting for it, and the command
  // that waited for it ends without boxes.
  if (!finished.load()) {
    AbortTransfers();
    SetMessagesSuppressed(true);
  }
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void InstallWindowTransferWaiter() { SetTransferWaiter(&WaitInWindow); }

void RunOffWindowThread(const std::function<void()>& work) { WaitInWindow(work); }

}  // namespace snibo
