#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "web/transfer_loop.h"

namespace snibo {

// A TransferLoop of poll(2), for tests and benchmarks without a window: Run polls
// the watched sockets until Quit, calling the handler as they become ready and the
// timer as it comes due. Tests can have something done from inside Run (After), as a
// window's event would be.
class PollLoop : public TransferLoop {
 public:
  using Clock = std::chrono::steady_clock;

  void Watch(int fd, int events) override;
  void SetTimer(std::optional<std::chrono::milliseconds> after) override;
  bool Run() override;
  void Quit() override { quit_ = true; }

  // Calls `what` from the next Run that is under way `after` from now.
  void After(std::chrono::milliseconds after, std::function<void()> what);
  // Whether the loop watches `fd`; how many sockets it watches.
  std::size_t watched() const { return watched_.size(); }

 private:
  std::map<int, int> watched_;  // fd: kRead | kWrite
  std::optional<Clock::time_point> due_;
  std::vector<std::pair<Clock::time_point, std::function<void()>>> later_;
  bool quit_ = false;
};

}  // namespace snibo
