// Emptying the shown rows of the results grid, against destroying a
// std::vector<std::string> of the same texts, in the same run (bench/README.md).
//  - BM_ClearRows1To499/<cells past row 499>: ClearRows(r, r) on rows 1-499 with all
//    five columns full (24-byte texts), against destroying the 2 495 texts; ratio =
//    clear time / destroy time. Run with the rows past 499 empty and with 1 000 000
//    cells there: the shown rows have a table of their own, so both should match.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "grid_cells.h"

namespace {

using Clock = std::chrono::steady_clock;
using snibo::ResultsGrid;
using namespace snibo::bench;

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

void BM_ClearRows1To499(benchmark::State& state) {
  constexpr std::size_t kLength = 24;
  ResultsGrid grid;
  if (state.range(0) > 0) FillPast499(grid, kLength);
  double clear_s = 0, destroy_s = 0;
  for (auto _ : state) {
    for (int r = 1; r < ResultsGrid::kRowCount; ++r) {
      for (int c = 0; c < ResultsGrid::kColumnCount; ++c) grid.SetCell(c, r, Text(r * 8 + c, kLength));
    }
    auto texts = std::make_unique<std::vector<std::string>>();
    for (int i = 0; i < (ResultsGrid::kRowCount - 1) * ResultsGrid::kColumnCount; ++i) {
      texts->push_back(Text(i, kLength));
    }

    const auto t0 = Clock::now();
    for (int r = 1; r < grid.RowCount(); ++r) grid.ClearRows(r, r);
    const auto t1 = Clock::now();
    texts.reset();
    const auto t2 = Clock::now();

    clear_s += Seconds(t0, t1);
    destroy_s += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t0, t1));
  }
  benchmark::DoNotOptimize(grid.StoredCellCount());
  const double n = static_cast<double>(state.iterations());
  state.counters["clear_us"] = clear_s * 1e6 / n;
  state.counters["vector_destroy_us"] = destroy_s * 1e6 / n;
  state.counters["ratio"] = clear_s / destroy_s;
  state.counters["cells_left"] = static_cast<double>(grid.StoredCellCount());
}

BENCHMARK(BM_ClearRows1To499)->Arg(0)->Arg(kCellsPast499)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
