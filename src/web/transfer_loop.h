#pragma once

#include <chrono>
#include <optional>

namespace snibo {

// The event loop that runs a Transfers: the loop of the one thread that fetches.
// Transfers asks it to watch the sockets of its connections and to keep one timer,
// and runs it, nested, while a caller waits for a transfer to end. The window's is
// app/window_loop.h (socket notifiers and a timer of Qt); tests have one of poll.
class TransferLoop {
 public:
  // What a socket is watched for, and what it became ready for.
  static constexpr int kRead = 1;
  static constexpr int kWrite = 2;

  // What the loop calls while it runs (this one or any other loop of the thread).
  class Handler {
   public:
    virtual void SocketReady(int fd, int ready) = 0;
    virtual void TimerDue() = 0;

   protected:
    ~Handler() = default;
  };

  virtual ~TransferLoop() = default;

  // The handler that the watches and the timer call; nullptr: none.
  void Serve(Handler* handler) { handler_ = handler; }

  // From now on calls SocketReady(fd, ...) while `fd` is ready for any of `events`
  // (kRead | kWrite); 0 forgets the socket.
  virtual void Watch(int fd, int events) = 0;
  // Calls TimerDue once, `after` from now (0: once the loop next runs), in place of
  // the time set before; nullopt: not at all.
  virtual void SetTimer(std::optional<std::chrono::milliseconds> after) = 0;

  // Runs the loop, nested, until Quit is called: true then. False when something
  // else ended it (the application quits). What it throws leaves the caller's wait.
  virtual bool Run() = 0;
  // Ends the innermost Run, once the event at hand has been handled.
  virtual void Quit() = 0;

 protected:
  Handler* handler_ = nullptr;
};

}  // namespace snibo
