#pragma once

#include <functional>

#include "web/download.h"

namespace snibo {

// Makes `transfers` wait the window's way: the wait for a transfer runs on a worker
// thread while the window thread waits in an event loop, so the window repaints and
// timers fire during a slow transfer. Clicks and keys wait until the running
// handlers have returned (RunHandler holds them); a close request reaches the window
// at once. When the application is told to quit meanwhile, `transfers` is aborted
// and the command's boxes are suppressed. `transfers` must outlive its waiter.
void UseWindowWaiter(Transfers& transfers);

// Runs `work` the same way, on a worker thread while the window thread waits in an
// event loop (in place when there is no QApplication); what `work` throws is thrown
// here (and a quit meanwhile suppresses the boxes). For work on the window's behalf
// that takes long, such as reading a large keyword file.
void RunOffWindowThread(const std::function<void()>& work);

}  // namespace snibo
