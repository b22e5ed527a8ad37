#pragma once

// The cells both grid benchmarks fill: distinct texts of one length, past the shown rows.

#include <string>

#include "grid/results_grid.h"

namespace snibo::bench {

inline constexpr int kCellsPast499 = 1'000'000;
inline constexpr int kDataColumns = 4;

// A distinct text of exactly `length` bytes for every number.
inline std::string Text(int number, std::size_t length) {
  std::string text = "q" + std::to_string(number) + " ";
  text.resize(length, 'x');
  return text;
}

// kCellsPast499 cells in columns 1-4 from row 500 on.
inline void FillPast499(ResultsGrid& grid, std::size_t length) {
  for (int i = 0; i < kCellsPast499; ++i) {
    grid.SetCell(1 + i % kDataColumns, ResultsGrid::kRowCount + i / kDataColumns, Text(i, length));
  }
}

}  // namespace snibo::bench
