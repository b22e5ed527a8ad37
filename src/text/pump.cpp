#include "text/pump.h"

namespace snibo {

namespace {
MessagePump g_pump = nullptr;
}

void PumpMessages() {
  if (g_pump != nullptr) g_pump();
}

void SetMessagePump(MessagePump pump) { g_pump = pump; }

}  // namespace snibo
