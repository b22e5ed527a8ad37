#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "web/download.h"

namespace snibo {

// Makes `transfers` wait the window's way: the wait for a transfer runs on a worker
// thread while the window thread waits in an event loop, so the window repaints and
// timers fire during a slow transfer. Clicks and keys wait until the running
// handlers have returned (RunHandler holds them); a close request reaches the window
// at once. When the application is told to quit meanwhile, `transfers` is aborted
// and the command's boxes are suppressed. `transfers` must outlive its waiter.
// While it waits, `show_wait` (unless empty) is told four times a second, on the
// window thread, how long the transfers still wait for a busy service
// (Transfers::WaitingUntil, in whole seconds rounded up; nullopt when they do not),
// and nullopt once more when the wait is over.
using ServiceWaitShower = std::function<void(std::optional<std::chrono::seconds> left)>;
void UseWindowWaiter(Transfers& transfers, ServiceWaitShower show_wait = {});

// Runs `work` the same way, on a worker thread while the window thread waits in an
// event loop (in place when there is no QApplication); what `work` throws is thrown
// here (and a quit meanwhile suppresses the boxes). For work on the window's behalf
// that takes long, such as reading a large keyword file.
void RunOffWindowThread(const std::function<void()>& work);

}  // namespace snibo
