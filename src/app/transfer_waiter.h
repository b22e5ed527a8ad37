#pragma once

namespace snibo {

// Makes DownloadToFile wait the window's way: the transfer runs on a worker thread
// while the window thread waits in an event loop, so the window repaints and timers
// fire during a slow transfer. Clicks and keys wait until the running handlers have
// returned (RunHandler holds them); a close request reaches the window at once, and
// ends the transfer. Call once, after the QApplication exists.
void InstallWindowTransferWaiter();

}  // namespace snibo
