#include "app/close_on_signals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QWidget>

#include <cerrno>

#include "app/boxes.h"

namespace snibo {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the signal handler, read by the window's loop.
int g_pipe[2] = {-1, -1};

void SignalArrived(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

CloseOnSignals::CloseOnSignals(QWidget& window) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) return;
  notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, &window);
  QObject::connect(notifier_, &QSocketNotifier::activated, &window, [&window] {
    char bytes[64];
    while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
    }
    // Boxes and dialogs first: a modal one keeps the window from closing, and the
    // command that opened it must see it end before the window goes.
    SetDismissingEverything(true);
    window.close();
  });
  struct sigaction action {};
  action.sa_handler = &SignalArrived;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &action, &before_[i]);
}

CloseOnSignals::~CloseOnSignals() {
  if (g_pipe[0] < 0) return;
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &before_[i], nullptr);
  delete notifier_.data();  // unless the window went first
  SetDismissingEverything(false);
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace snibo
