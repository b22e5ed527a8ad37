#include "window_bench_main.h"

#include <benchmark/benchmark.h>

#include <QApplication>

#include "app/command_runner.h"
#include "app/transfer_waiter.h"

namespace snibo {

int RunWindowBenchmarks(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  InstallWindowPump();
  InstallWindowTransferWaiter();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace snibo
