#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace snibo {

// Whether the condition comes to hold, asked again and again for a time that only a
// hang reaches.
inline bool BeforeLong(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace snibo
