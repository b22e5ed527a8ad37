#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>


namespace snibo {

// What changed in a ResultsGrid, as told to its observers. Columns are places (what
// the commands address), rows are grid rows.
struct GridChange {
  enum class Kind {
    kCells,        // cells of `column` in rows `row` to `to` were set or emptied (SetCell, SetColumnCells)
    kRows,         // cells of rows `row` to `to` were emptied (ClearRows)
    kColumnMoved,  // the column at place `column` now stands at place `to`
    kColumnWidth,  // the width of the column at place `column` changed
    kGridGone,     // the grid is being destroyed; its observers must not call it again
  };
  Kind kind;
  int column = 0;
  int row = 0;
  int to = 0;
};

// The results grid's cells: 5 columns by 500 rows shown, row 0 holding the column
// captions, any row and column from 0 upward stored. Columns 0-4 of the shown rows
// always take their room (a std::string each); any other cell takes storage only while
// it holds a text, packed with its neighbours (about its bytes and 8 more). A cell set
// to the empty text frees its text.
//
// Columns are addressed by place. MoveColumn moves a data column with its caption,
// width and every cell to another place, so that later calls for a place reach the
// column now standing there.
class ResultsGrid {
 public:
  static constexpr int kColumnCount = 5;
  static constexpr int kRowCount = 500;
  static constexpr int kFirstDataColumn = 1;
  static constexpr int kLastDataColumn = 4;

  using Observer = std::function<void(const GridChange&)>;

  ResultsGrid();
  ~ResultsGrid();
  ResultsGrid(const ResultsGrid&) = delete;
  ResultsGrid& operator=(const ResultsGrid&) = delete;

  int RowCount() const { return kRowCount; }  // always 500

  // Throw std::out_of_range("List index out of bounds (<index>)") for a negative
  // index; the row is checked before the column.
  void SetCell(int column, int row, std::string_view text);
  std::string GetCell(int column, int row) const;  // "" for a cell never set
  // Empties all five columns of every row from `first` to `last`, told once (kRows,
  // from the first to the last row that lost a cell) or not at all when they were
  // empty. Costs a pass over the stored cells rather than a lookup per cell, and next
  // to nothing for rows that are empty already. A negative `first` throws as SetCell
  // does for a negative row.
  void ClearRows(int first, int last);

  // SetCell(column, row_i, text_i) for each (row_i, text_i) = cell_at(i), i from 0 to
  // count - 1, told once after the last (kCells, from the first to the last row that
  // changed) or not at all when none changed. A cell that SetCell would refuse
  // throws as it would, after the cells before it have been told.
  template <typename CellAt>
  void SetColumnCells(int column, std::size_t count, CellAt cell_at) {
    RowSpan changed;
    try {
      for (std::size_t i = 0; i < count; ++i) {
        const auto [row, text] = cell_at(i);
        if (SetCellQuietly(column, row, text)) changed.Add(row);
      }
    } catch (...) {
      NotifySpan(GridChange::Kind::kCells, column, changed);
      throw;
    }
    NotifySpan(GridChange::Kind::kCells, column, changed);
  }

  // The cell's bytes without a copy; valid until the grid next changes.
  std::string_view CellText(int column, int row) const;

  // Width in pixels of the column at a place 0..4; -1 means the column takes no room.
  // Other places throw std::out_of_range like a negative cell index.
  int ColumnWidth(int column) const;
  void SetColumnWidth(int column, int width);

  // Moves the data column at place `from` to place `to` (both 1..4); the columns in
  // between shift by one place toward `from`. Other places throw std::out_of_range.
  void MoveColumn(int from, int to);

  std::size_t StoredCellCount() const { return shown_count_ + beyond_.Count(); }

  // Observers are called after every change, in the order they were added, and with
  // kGridGone when the grid is destroyed (a window's member grid dies before the
  // window's child widgets that observe it).
  int AddObserver(Observer observer);
  void RemoveObserver(int id);

 private:
  // The rows a batch changed: first..last, or none (first > last).
  struct RowSpan {
    int first = INT_MAX;
    int last = INT_MIN;
    void Add(int row) {
      first = std::min(first, row);
      last = std::max(last, row);
    }
  };
  // The cells outside the shown block, in pages of kPageRows rows of one column. A
  // page keeps its texts end to end in one block, with an offset and a length for
  // each row: for a keyword file of a million lines shortened whole, a hash table of
  // strings made the grid the largest part of the window's memory
  // (bench/grid_memory_bench). A text that no longer fits its place goes to the
  // block's end; the block is packed again once more than half of it is left behind.
  class Beyond {
   public:
    std::string_view Get(int id, int row) const;
    void Set(int id, int row, std::string_view text);  // text not empty
    bool Erase(int id, int row);                        // true if the cell held a text
    // Erases the cells of columns 0-4 in rows first..last, adding their rows to `erased`.
    void EraseRows(int first, int last, RowSpan& erased);
    std::size_t Count() const { return count_; }

   private:
    static constexpr int kPageRows = 1024;
    struct Page {
      std::string bytes;
      std::uint32_t offset[kPageRows] = {};
      std::uint32_t length[kPageRows] = {};  // 0: no text
      int texts = 0;
      std::size_t left_behind = 0;  // bytes no row uses any more
      void Drop(int slot);
      void Pack();
      void PackWhenHalfIsLeft();
    };
    static std::uint64_t Key(int id, int row) {
      return static_cast<std::uint64_t>(static_cast<std::uint32_t>(id)) << 32 |
             static_cast<std::uint32_t>(row) / kPageRows;
    }
    std::unordered_map<std::uint64_t, std::unique_ptr<Page>> pages_;
    std::size_t count_ = 0;
  };

  bool SetCellQuietly(int column, int row, std::string_view text);  // true if it changed
  void NotifySpan(GridChange::Kind kind, int column, const RowSpan& rows);
  int CheckedId(int column, int row) const;  // column id standing at that place
  // The cell in shown_ for a column id and row, or null for a cell kept in beyond_.
  std::string* ShownCell(int id, int row);
  const std::string* ShownCell(int id, int row) const;
  bool Erase(int id, int row);  // true if the cell held a text
  void Notify(const GridChange& change);

  // Columns 0-4 of rows 0-499, the rows the commands empty and fill, at
  // [id * kRowCount + row]; an empty string is an empty cell.
  std::vector<std::string> shown_ = std::vector<std::string>(kColumnCount * kRowCount);
  std::size_t shown_count_ = 0;  // the texts in shown_
  // Every other cell, by column id and row. Pages found by hash rather than down an
  // ordered map: a 5 000-quote page refills rows 500-5000 (quote_harvest_bench).
  Beyond beyond_;
  // place_to_id_[p] is the id of the column standing at data place p (1..4); places
  // 0 and 5 upward are their own ids. Keys and widths use ids, so a move is a rotation.
  std::array<int, kColumnCount> place_to_id_{0, 1, 2, 3, 4};
  std::array<int, kColumnCount> width_by_id_{-1, 747, 189, 87, 64};
  std::list<std::pair<int, Observer>> observers_;  // id 0: removed while notifying
  int next_observer_id_ = 1;
  int notifying_ = 0;
};

}  // namespace snibo
