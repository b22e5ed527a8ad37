#pragma once

namespace snibo {

// The main of a benchmark that needs the window's machinery: a QApplication on the
// offscreen platform unless QT_QPA_PLATFORM says otherwise (each window brings its
// own transfers on its event loop, as in the program), then the benchmarks that the
// command line selects. Returns the process's exit code.
int RunWindowBenchmarks(int argc, char** argv);

}  // namespace snibo
