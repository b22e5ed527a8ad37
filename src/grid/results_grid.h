#pragma once

#include <string>

namespace snibo {

// The results grid's cells: 5 columns by 500 rows shown, row 0 holding the column
// captions, any row from 0 upward stored. Only cells that hold a text take storage.
class ResultsGrid {
 public:
  static constexpr int kColumnCount = 5;
  static constexpr int kRowCount = 500;

  ResultsGrid();

  int RowCount() const { return kRowCount; }  // always 500

  // Throws std::out_of_range("List index out of bounds (<index>)") for a negative index.
  void SetCell(int column, int row, const std::string& text);
  std::string GetCell(int column, int row) const;  // "" for a cell never set
  void ClearRow(int row);                           // all five columns of that row

  // (The grid issue fills in storage, column moves, widths and change notification.)
};

}  // namespace snibo
