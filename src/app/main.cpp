#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "app/command_runner.h"
#include "app/transfer_waiter.h"
#include "app/unit1.h"
#include "web/download.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void SignalArrived(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(g_signal_pipe[1], &byte, 1);
}

// SIGTERM, SIGINT and SIGHUP (a logout, a kill) close the window as its close box
// would, so that the close handler runs and a running transfer ends at once.
void CloseOnSignals(QWidget& window) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
    char byte = 0;
    [[maybe_unused]] const ssize_t got = ::read(g_signal_pipe[0], &byte, 1);
    window.close();
  });
  struct sigaction action {};
  action.sa_handler = &SignalArrived;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
  snibo::InitTransfers();
  QApplication app(argc, argv);
  snibo::InstallWindowPump();
  snibo::InstallWindowTransferWaiter();
  // A session that ends while a command runs must not wait for its transfer.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { snibo::AbortTransfers(); });
  snibo::TForm1 form;
  CloseOnSignals(form);
  form.show();
  QApplication::exec();
  return 0;
}
