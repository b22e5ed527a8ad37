/*
 * Keeps one process-wide pump with the id of the thread that installed it, and hands it out on
 * that thread only.
 */
#include "text/pump.h"

#include <atomic>
#include <thread>

namespace snibo {

namespace {
std::atomic<MessagePump> g_pump{nullptr};
std::atomic<std::thread::id> g_pump_thread{};
}  // namespace

MessagePump ThisThreadsPump() {
  const MessagePump pump = g_pump.load(std::memory_order_acquire);
  if (pump != nullptr && g_pump_thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) return pump;
  return nullptr;
}

void PumpMessages() {
  if (const MessagePump pump = ThisThreadsPump()) pump(1);
}

void SetMessagePump(MessagePump pump) {
  // The id is stored first, so that a thread whose acquire load sees the new pump also sees its
  // owner.
  g_pump_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  g_pump.store(pump, std::memory_order_release);
}

}  // namespace snibo
