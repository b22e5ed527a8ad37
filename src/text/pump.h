#pragma once

namespace snibo {

// Handles the window events that are waiting and returns as soon as none is left;
// never waits for one. A no-op until the window installs its pump, and a no-op on
// every thread but the one that installed it: a scan that runs on a transfer's
// worker thread leaves the window to the loop that waits for that worker.
void PumpMessages();

// Installs the pump that PumpMessages calls, for the calling thread; nullptr
// restores the no-op. A pump is told how many pumps it stands for: a scan that
// pumps several times in a row may deliver them as one call.
using MessagePump = void (*)(int times);
void SetMessagePump(MessagePump pump);

// The pump that PumpMessages calls on this thread now, or nullptr where it does
// nothing: a loop that pumps often may look it up once and call it directly.
MessagePump ThisThreadsPump();

}  // namespace snibo
