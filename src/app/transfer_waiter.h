#pragma once

#include <functional>

namespace snibo {

// Makes DownloadToFile wait the window's way: the transfer runs on a worker thread
// while the window thread waits in an event loop, so the window repaints and timers
// fire during a slow transfer. Clicks and keys wait until the running handlers have
// returned (RunHandler holds them); a close request reaches the window at once, and
// ends the transfer. Call once, after the QApplication exists.
void InstallWindowTransferWaiter();

// Runs `work` the same way, on a worker thread while the window thread waits in an
// event loop (in place when there is no QApplication); what `work` throws is thrown
// here. For work on the window's behalf that takes long, such as reading a large
// keyword file.
void RunOffWindowThread(const std::function<void()>& work);

}  // namespace snibo
