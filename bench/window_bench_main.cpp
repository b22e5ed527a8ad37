/*
 * Sets up Qt, then runs the benchmarks; the platform variable comes first because QApplication
 * reads it while being constructed.
 */
#include "window_bench_main.h"

#include <benchmark/benchmark.h>

#include <QApplication>

namespace snibo {

int RunWindowBenchmarks(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace snibo
