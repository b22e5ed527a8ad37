#include "app/window_loop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>

#include <algorithm>
#include <exception>
#include <utility>

#include "app/boxes.h"

namespace snibo {

namespace {

// A notifier that goes later, as it may be the one whose signal is being handled.
struct LaterDelete {
  void operator()(QSocketNotifier* notifier) const {
    notifier->setEnabled(false);
    notifier->deleteLater();
  }
};

}  // namespace

WindowLoop::WindowLoop() {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    if (handler_ != nullptr) handler_->TimerDue();
  });
}

WindowLoop::~WindowLoop() = default;

void WindowLoop::ShowServiceWait(std::function<std::optional<std::chrono::steady_clock::time_point>()> until,
                                 ServiceWaitShower show) {
  until_ = std::move(until);
  show_ = std::move(show);
}

void WindowLoop::Watch(int fd, int events) {
  if (events == 0) {
    const auto found = watched_.find(fd);
    if (found == watched_.end()) return;
    for (auto* notifier : {&found->second.read, &found->second.write}) {
      if (*notifier != nullptr) LaterDelete()(notifier->release());
    }
    watched_.erase(found);
    return;
  }
  Watched& watched = watched_[fd];
  const auto watch = [&](std::unique_ptr<QSocketNotifier>& notifier, QSocketNotifier::Type type, int event) {
    const bool wanted = (events & event) != 0;
    if (notifier == nullptr) {
      if (!wanted) return;
      notifier = std::make_unique<QSocketNotifier>(fd, type);
      QObject::connect(notifier.get(), &QSocketNotifier::activated, [this, fd, event] {
        if (handler_ != nullptr) handler_->SocketReady(fd, event);
      });
    }
    notifier->setEnabled(wanted);
  };
  watch(watched.read, QSocketNotifier::Read, kRead);
  watch(watched.write, QSocketNotifier::Write, kWrite);
}

void WindowLoop::SetTimer(std::optional<std::chrono::milliseconds> after) {
  if (after) {
    timer_.start(*after);
  } else {
    timer_.stop();
  }
}

bool WindowLoop::Run() {
  QEventLoop loop;
  Running running{&loop};
  Running* const outer = std::exchange(running_, &running);
  QTimer ticker;
  if (show_) {
    QObject::connect(&ticker, &QTimer::timeout, [this] {
      const auto until = until_ ? until_() : std::nullopt;
      if (!until) return show_(std::nullopt);
      const auto left = std::chrono::ceil<std::chrono::seconds>(*until - std::chrono::steady_clock::now());
      show_(std::max(left, std::chrono::seconds(0)));
    });
    ticker.start(250);
  }
  loop.exec();
  running_ = outer;
  // Told that the wait is over however it ends.
  if (show_) show_(std::nullopt);
  // exec also returns when the application is told to quit: the command that waited
  // then ends without boxes.
  if (!running.quit) SetMessagesSuppressed(true);
  return running.quit;
}

void WindowLoop::Quit() {
  if (running_ == nullptr) return;
  running_->quit = true;
  running_->loop->quit();
}

void RunInSlices(const std::function<bool()>& slice) {
  if (QCoreApplication::instance() == nullptr) {
    while (!slice()) {
    }
    return;
  }
  QEventLoop loop;
  QTimer next;
  std::exception_ptr failure;
  bool done = false;
  QObject::connect(&next, &QTimer::timeout, [&] {
    try {
      done = slice();
    } catch (...) {
      failure = std::current_exception();
      done = true;
    }
    if (done) {
      next.stop();
      loop.quit();
    }
  });
  next.start(0);
  loop.exec();
  // exec also returns when the application is told to quit: the rest is done in
  // place, without boxes.
  if (!done) {
    SetMessagesSuppressed(true);
    next.stop();
    try {
      while (!slice()) {
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace snibo
