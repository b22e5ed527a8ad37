#pragma once

namespace snibo {

// Makes DownloadToFile wait the window's way: the transfer runs on a worker thread
// while the window thread waits in an event loop that leaves user input queued, so
// the window repaints and timers fire during a slow transfer, while clicks, keys
// and close requests wait until the running handler has returned. Call once, after
// the QApplication exists.
void InstallWindowTransferWaiter();

}  // namespace snibo
