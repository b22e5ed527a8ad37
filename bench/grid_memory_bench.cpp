// The results grid's store for the cells past the shown rows, against the text bytes
// themselves and a std::vector<std::string> of the same texts, in the same run
// (bench/README.md).
//  - BM_CellMemory/<text bytes>: the heap taken by 1 000 000 cells set past row 499
//    (columns 1-4, rows 500-250499), from mallinfo2 before and after. Target:
//    store_B_per_cell < target_B_per_cell (2 x text bytes + 64), i.e. target_ratio < 1.
#include <benchmark/benchmark.h>
#include <malloc.h>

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

double HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

void BM_CellMemory(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  double store_bytes = 0, vector_bytes = 0, store_s = 0, vector_s = 0;
  for (auto _ : state) {
    auto grid = std::make_unique<ResultsGrid>();
    const double before_store = HeapInUse();
    const auto t0 = Clock::now();
    FillPast499(*grid, length);
    const auto t1 = Clock::now();
    store_bytes = HeapInUse() - before_store;
    benchmark::DoNotOptimize(grid->StoredCellCount());

    std::vector<std::string> texts;
    const double before_vector = HeapInUse();
    const auto t2 = Clock::now();
    texts.reserve(kCellsPast499);
    for (int i = 0; i < kCellsPast499; ++i) texts.push_back(Text(i, length));
    const auto t3 = Clock::now();
    vector_bytes = HeapInUse() - before_vector;
    benchmark::DoNotOptimize(texts.data());

    store_s += Seconds(t0, t1);
    vector_s += Seconds(t2, t3);
    state.SetIterationTime(Seconds(t0, t1));
  }
  const double cells = kCellsPast499;
  const double target = 2.0 * static_cast<double>(length) + 64.0;
  state.counters["text_B_per_cell"] = static_cast<double>(length);
  state.counters["store_B_per_cell"] = store_bytes / cells;
  state.counters["target_B_per_cell"] = target;
  state.counters["target_ratio"] = store_bytes / cells / target;
  state.counters["vector_B_per_cell"] = vector_bytes / cells;
  state.counters["fill_ns_per_cell"] = store_s * 1e9 / (cells * static_cast<double>(state.iterations()));
  state.counters["vector_fill_ns_per_cell"] = vector_s * 1e9 / (cells * static_cast<double>(state.iterations()));
}

BENCHMARK(BM_CellMemory)->Arg(8)->Arg(24)->Arg(64)->Arg(200)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
