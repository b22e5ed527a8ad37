/*
 * Runs timed calls, socket events and the handler's timer from one loop around poll(2). A turn of
 * Run sleeps until a watched socket is ready or the earliest due time comes, then makes the due
 * After calls, tells the handler of ready sockets, and last fires its timer. These callbacks may
 * change the watches and times while the turn goes on. Quit is looked at only between turns, so
 * the current turn is finished first.
 */
#include "poll_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace snibo {

void PollLoop::Watch(int fd, int events) {
  if (events == 0) {
    watched_.erase(fd);
  } else {
    watched_[fd] = events;
  }
}

void PollLoop::SetTimer(std::optional<std::chrono::milliseconds> after) {
  due_.reset();
  if (after) due_ = Clock::now() + *after;
}

void PollLoop::After(std::chrono::milliseconds after, std::function<void()> what) {
  later_.emplace_back(Clock::now() + after, std::move(what));
}

bool PollLoop::Run() {
  quit_ = false;
  std::vector<pollfd> polled;
  while (!quit_) {
    std::optional<Clock::time_point> next = due_;
    for (const auto& [when, what] : later_) {
      if (!next || when < *next) next = when;
    }
    int timeout = -1;
    if (next) {
      // Rounded up: with 2.3 ms left it waits 3, where 2 would wake too early and spin on zero
      // timeouts. A time already past gives 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    polled.clear();
    for (const auto& [fd, events] : watched_) {
      const short wanted = static_cast<short>(((events & kRead) != 0 ? POLLIN : 0) | ((events & kWrite) != 0 ? POLLOUT : 0));
      polled.push_back({fd, wanted, 0});
    }
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) throw std::runtime_error("poll");
    const Clock::time_point now = Clock::now();
    for (auto at = later_.begin(); at != later_.end();) {
      if (at->first > now) {
        ++at;
        continue;
      }
      std::function<void()> what = std::move(at->second);
      at = later_.erase(at);
      what();
      // The call may have added to later_ through After, which invalidates iterators, so the scan
      // starts over.
      at = later_.begin();
    }
    for (const pollfd& entry : polled) {
      if (entry.revents == 0 || handler_ == nullptr) continue;
      const auto watched = watched_.find(entry.fd);
      if (watched == watched_.end()) continue;  // forgotten meanwhile
      int ready = 0;
      if ((entry.revents & POLLIN) != 0) ready |= kRead;
      if ((entry.revents & POLLOUT) != 0) ready |= kWrite;
      if ((entry.revents & (POLLHUP | POLLERR)) != 0) ready = watched->second;  // told however it is watched
      ready &= watched->second;
      if (ready != 0) handler_->SocketReady(entry.fd, ready);
    }
    if (due_ && *due_ <= Clock::now() && handler_ != nullptr) {
      // Cleared before the call, so that TimerDue can set the next timer.
      due_.reset();
      handler_->TimerDue();
    }
  }
  return true;
}

}  // namespace snibo
