#pragma once

namespace snibo {

// Handles the window events that are waiting and returns as soon as none is left;
// never waits for one. A no-op until the window installs its pump.
void PumpMessages();

// Installs the pump that PumpMessages calls; nullptr restores the no-op.
using MessagePump = void (*)();
void SetMessagePump(MessagePump pump);

}  // namespace snibo
