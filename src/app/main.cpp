#include <QApplication>

#include <curl/curl.h>

#include "app/command_runner.h"
#include "app/transfer_waiter.h"
#include "app/unit1.h"

int main(int argc, char* argv[]) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    QApplication app(argc, argv);
    snibo::InstallWindowPump();
    snibo::InstallWindowTransferWaiter();
    snibo::TForm1 form;
    form.show();
    QApplication::exec();
  }
  curl_global_cleanup();
  return 0;
}
