#pragma once

#include <signal.h>

#include <QPointer>
#include <QSocketNotifier>

class QWidget;

namespace snibo {

// SIGTERM, SIGINT and SIGHUP (a logout, a kill) close the window as its close box
// would, whatever loop runs when one comes: an open file dialog ends as cancelled and
// an open box as dismissed, as do any that a command opens until it has returned
// (SetDismissingEverything), and then the window closes, so that its close handler
// runs and a transfer under way ends at once. The signal handler only writes a byte
// to a socket that the event loop watches (a QSocketNotifier); the rest runs there,
// on the window's thread. One at a time; the destructor gives the three signals back
// the handling they had before, and boxes and dialogs open again.
class CloseOnSignals {
 public:
  explicit CloseOnSignals(QWidget& window);
  ~CloseOnSignals();
  CloseOnSignals(const CloseOnSignals&) = delete;
  CloseOnSignals& operator=(const CloseOnSignals&) = delete;

 private:
  QPointer<QSocketNotifier> notifier_;  // the window's child
  struct sigaction before_[3] = {};
};

}  // namespace snibo
