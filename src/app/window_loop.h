#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QTimer>

#include "web/transfer_loop.h"

class QEventLoop;
class QSocketNotifier;

namespace snibo {

// How long the transfers still wait for a busy service, in whole seconds rounded up;
// nullopt when they do not.
using ServiceWaitShower = std::function<void(std::optional<std::chrono::seconds> left)>;

// The window's loop for its transfers: Qt's socket notifiers and a precise timer on
// the window thread, so that transfers move in whatever loop runs (the window's own,
// a box's), and Run, a nested event loop in which the window repaints and answers
// while a command waits for its transfer. Clicks and keys wait until the running
// handlers have returned (RunHandler holds them); a close request reaches the window
// at once. When the application is told to quit meanwhile, Run gives false (the
// transfers then abort) and the command's boxes are suppressed.
class WindowLoop final : public TransferLoop {
 public:
  WindowLoop();
  ~WindowLoop() override;
  WindowLoop(const WindowLoop&) = delete;
  WindowLoop& operator=(const WindowLoop&) = delete;

  // While Run runs, `show` is told four times a second how long `until` (the
  // transfers' WaitingUntil) still is, and nullopt once more when Run ends.
  void ShowServiceWait(std::function<std::optional<std::chrono::steady_clock::time_point>()> until,
                       ServiceWaitShower show);

  void Watch(int fd, int events) override;
  void SetTimer(std::optional<std::chrono::milliseconds> after) override;
  bool Run() override;
  void Quit() override;

 private:
  struct Watched {
    std::unique_ptr<QSocketNotifier> read, write;
  };
  struct Running {
    QEventLoop* loop;
    bool quit = false;
  };
  std::map<int, Watched> watched_;
  QTimer timer_;
  Running* running_ = nullptr;
  std::function<std::optional<std::chrono::steady_clock::time_point>()> until_;
  ServiceWaitShower show_;
};

// Runs `slice` from the window's event loop, again and again until it gives true,
// in a nested loop in which the window answers between two slices (in place when
// there is no QApplication); what `slice` throws is thrown here. For work on the
// window's behalf that takes long, such as reading a large keyword file.
void RunInSlices(const std::function<bool()>& slice);

}  // namespace snibo
