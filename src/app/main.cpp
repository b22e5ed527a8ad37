#include <QApplication>

#include "app/command_runner.h"
#include "app/transfer_waiter.h"
#include "app/unit1.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  snibo::InstallWindowPump();
  snibo::InstallWindowTransferWaiter();
  snibo::TForm1 form;
  form.show();
  QApplication::exec();
  return 0;
}
