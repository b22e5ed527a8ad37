// The main of the window tests: one QApplication for the whole run, created before
// the tests and gone before main returns (Qt's input devices must not outlive it
// into the exit handlers), with the window's pump and transfer waiter installed.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/command_runner.h"
#include "app/transfer_waiter.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  snibo::InstallWindowPump();
  snibo::InstallWindowTransferWaiter();
  return RUN_ALL_TESTS();
}
