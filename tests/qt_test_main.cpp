// The main of the window tests: one QApplication for the whole run, created before
// the tests and gone before main returns (Qt's input devices must not outlive it
// into the exit handlers).
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
