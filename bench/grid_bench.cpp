// The results grid's cell store. Two figures, each beside a reference in the same run:
//
// BM_CellMemory/<text bytes>: the heap taken by 1 000 000 cells set past row 499
// (columns 1-4, rows 500-250499), from mallinfo2 before and after, against the text
// bytes themselves and against a std::vector<std::string> of the same texts.
// Target: store_B_per_cell < target_B_per_cell (2 x text bytes + 64), i.e. target_ratio < 1.
//
// BM_ClearRows1To499/<cells past row 499>: ClearRows(r, r) on rows 1-499 with all five columns
// full (24-byte texts), against destroying a std::vector<std::string> of the same 2495
// texts; ratio = clear time / destroy time. Run with the rows past 499 empty and with
// 1 000 000 cells there: the shown rows have a table of their own, so both should match.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "grid/results_grid.h"

namespace {

using Clock = std::chrono::steady_clock;
using snibo::ResultsGrid;

constexpr int kCellsPast499 = 1'000'000;
constexpr int kDataColumns = 4;

double HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// A distinct text of exactly `length` bytes for every number.
std::string Text(int number, std::size_t length) {
  std::string text = "q" + std::to_string(number) + " ";
  text.resize(length, 'x');
  return text;
}

void FillPast499(ResultsGrid& grid, std::size_t length) {
  for (int i = 0; i < kCellsPast499; ++i) {
    grid.SetCell(1 + i % kDataColumns, ResultsGrid::kRowCount + i / kDataColumns, Text(i, length));
  }
}

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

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

BENCHMARK(BM_CellMemory)->Arg(8)->Arg(24)->Arg(64)->Arg(200)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_ClearRows1To499)->Arg(0)->Arg(kCellsPast499)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
