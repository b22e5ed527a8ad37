#include "app/transfer_waiter.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <exception>
#include <functional>
#include <thread>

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
  std::thread worker([&] {
    try {
      transfer();
    } catch (...) {
      failure = std::current_exception();
    }
    // Queued, so that it lands even when the worker ends before the loop starts.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  // exec also returns when the application is told to quit; the transfer still
  // ends by its own time limits.
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void InstallWindowTransferWaiter() { SetTransferWaiter(&WaitInWindow); }

}  // namespace snibo
