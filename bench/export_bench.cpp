// Column export against the cat program, in the same run and the same folder, as
// bytes per second (bytes_per_second):
//
// BM_SaveColumn: SaveColumn of column 1, rows 1-1 000 000 of 100 bytes each (102 MB
// with the line ends) onto save.txt: written through its buffer, fsync, rename,
// folder fsync.
//
// BM_CatAndSync: `sh -c 'cat source.txt > cat.txt && sync cat.txt'`, the same 102 MB
// from a prepared file (in the page cache after the first round) onto cat.txt,
// flushed to the disk by sync. This includes starting three programs (sh, cat,
// sync); BM_ShellStart measures one `sh -c true` so that it can be subtracted. cat
// copies with copy_file_range, inside the kernel.
//
// Target: SaveColumn's bytes_per_second at least half of BM_CatAndSync's. Figures:
// bench/README.md.
//
// The files go to a new folder "export_bench-XXXXXX" in $TMPDIR, or in the current
// folder when TMPDIR is not set; it is removed at the end. Time is wall-clock time,
// since the reference's work happens in child processes.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "export/save_column.h"
#include "grid/results_grid.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using snibo::ResultsGrid;

constexpr int kRows = 1'000'000;
constexpr int kCellBytes = 100;
constexpr std::int64_t kFileBytes = std::int64_t{kRows} * (kCellBytes + 2);

fs::path& Folder() {
  static fs::path folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) + "/" : std::string()) +
                          "export_bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    return fs::absolute(pattern);
  }();
  return folder;
}

// A distinct text of exactly kCellBytes bytes for every row.
std::string Text(int row) {
  std::string text = "q" + std::to_string(row) + " ";
  text.resize(kCellBytes, 'x');
  return text;
}

const ResultsGrid& FullGrid() {
  static const ResultsGrid* grid = [] {
    auto* g = new ResultsGrid;
    for (int row = 1; row <= kRows; ++row) g->SetCell(1, row, Text(row));
    return g;
  }();
  return *grid;
}

void RunShell(const std::string& command) {
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    throw std::runtime_error("posix_spawn");
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

void BM_SaveColumn(benchmark::State& state) {
  const ResultsGrid& grid = FullGrid();
  const std::string file = Folder() / "save.txt";
  for (auto _ : state) snibo::SaveColumn(file, grid, 1, kRows);
  if (fs::file_size(file) != static_cast<std::uintmax_t>(kFileBytes)) state.SkipWithError("wrong file size");
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_CatAndSync(benchmark::State& state) {
  const fs::path source = Folder() / "source.txt";
  if (!fs::exists(source)) snibo::SaveColumn(source, FullGrid(), 1, kRows);
  const fs::path target = Folder() / "cat.txt";
  const std::string command = "cat '" + source.string() + "' > '" + target.string() + "' && sync '" +
                              target.string() + "'";
  for (auto _ : state) RunShell(command);
  if (fs::file_size(target) != static_cast<std::uintmax_t>(kFileBytes)) state.SkipWithError("wrong file size");
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_ShellStart(benchmark::State& state) {
  for (auto _ : state) RunShell("true");
}

BENCHMARK(BM_SaveColumn)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatAndSync)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellStart)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(Folder(), ignored);
  return 0;
}
