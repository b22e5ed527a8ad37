#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/mapped_allocator.h"

namespace snibo {

// What changed in a ResultsGrid, as told to its observers. Columns are places (what
// the commands address), rows are grid rows.
struct GridChange {
  enum class Kind {
    kCell,         // cell [column, row] was set or emptied
    kRow,          // every cell of `row` was emptied by ClearRow
    kCells,        // cells of `column` in rows `row` to `to` were set or emptied (SetColumnCells)
    kRows,         // cells of rows `row` to `to` were emptied by ClearRows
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
// captions, any row and column from 0 upward stored. Only cells that hold a text take
// storage: a cell set to the empty text is freed.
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
  void ClearRow(int row);                           // all five columns of that row
  // ClearRow of every row from `first` to `last`, told once (kRows, from the first
  // to the last row that lost a cell) or not at all when they were empty. Costs a
  // pass over the stored cells rather than a lookup per cell, and next to nothing
  // for rows that are empty already. A negative `first` throws as ClearRow does.
  void ClearRows(int first, int last);

  // SetCell(column, row_i, text_i) for each (row_i, text_i) = cell_at(i), i from 0 to
  // count - 1, told once after the last (kCells, from the first to the last row that
  // changed) or not at all when none changed. A cell that SetCell would refuse
  // throws as it would, after the cells before it have been told.
  template <typename CellAt>
  void SetColumnCells(int column, std::size_t count, CellAt cell_at) {
    SetCellsTold(column, count, [&](std::size_t i) {
      const auto [row, text] = cell_at(i);
      return std::pair(row, SetCellQuietly(column, row, text));
    });
  }

  // SetColumnCells of texts laid end to end in one buffer, the i-th from ends[i - 1]
  // (or 0) to ends[i], into rows first_row + i (as int), taking the buffer over: a
  // text longer than a slot holds is not copied, its cell points into the buffer,
  // which the grid keeps while any cell does. `text` is left empty.
  void AdoptColumnTexts(int column, std::int64_t first_row, PageText&& text, std::span<const std::uint32_t> ends);
  // The buffer of an adopted batch whose cells have all been set or cleared since,
  // emptied with its room kept, for the next batch to be built in; empty when none.
  PageText TakeSpareText();

  // The cell's bytes without a copy; valid until that cell is next set or cleared.
  std::string_view CellText(int column, int row) const;

  // Width in pixels of the column at a place 0..4; -1 means the column takes no room.
  // Other places throw std::out_of_range like a negative cell index.
  int ColumnWidth(int column) const;
  void SetColumnWidth(int column, int width);

  // Moves the data column at place `from` to place `to` (both 1..4); the columns in
  // between shift by one place toward `from`. Other places throw std::out_of_range.
  void MoveColumn(int from, int to);

  std::size_t StoredCellCount() const { return shown_.size() + beyond_.size(); }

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

  // The buffers of adopted batches, each with the number of cells pointing into it.
  // A buffer that no cell uses any more becomes the spare (the largest one is kept).
  class TextBlocks {
   public:
    std::uint32_t Add(PageText&& text);  // an index to hold and let go
    std::string_view Text(std::uint32_t index) const { return blocks_[index].text; }
    void Hold(std::uint32_t index) { ++blocks_[index].cells; }
    void Let(std::uint32_t index) {
      if (--blocks_[index].cells == 0) Retire(index);
    }
    // For a batch that ended up with no cell in its buffer.
    void RetireUnheld(std::uint32_t index) {
      if (blocks_[index].cells == 0) Retire(index);
    }
    PageText TakeSpare() { return std::exchange(spare_, PageText()); }

   private:
    struct Block {
      PageText text;
      std::size_t cells = 0;
      bool in_use = false;
    };
    void Retire(std::uint32_t index);

    std::vector<Block> blocks_;
    PageText spare_;
  };

  // A hash table of cells keyed by (column id, row), open addressing with linear
  // probing. A slot keeps texts of up to 15 bytes in place; a longer text gets a heap
  // block of exactly its bytes, its pointer and length kept in the slot, or points
  // into an adopted buffer (TextBlocks): its index, offset and length. A stored cell
  // costs its slot (24 bytes at 44-88% load) plus, for a long text, that one block.
  class CellTable {
   public:
    explicit CellTable(TextBlocks& blocks) : blocks_(&blocks) {}
    ~CellTable();
    CellTable(const CellTable&) = delete;
    CellTable& operator=(const CellTable&) = delete;

    std::string_view Find(std::uint64_t key) const;
    void Put(std::uint64_t key, std::string_view text);  // text is not empty
    // Put of a text of more than kInPlace bytes that stands in adopted buffer `block`.
    void PutInBlock(std::uint64_t key, std::uint32_t block, std::uint32_t offset, std::uint32_t length);
    static constexpr std::size_t kInPlace = 15;
    bool Erase(std::uint64_t key);                        // true if a cell was there
    // Erases every cell of a column id below kColumnCount in rows first..last, in one
    // pass over the slots; widens `erased` by each row that lost a cell.
    void EraseRows(int first, int last, RowSpan& erased);
    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }

   private:
    struct Slot {
      std::uint64_t key;
      char bytes[15];    // the text, or its heap block's pointer and 7-byte length
      std::uint8_t tag;  // length of an in-place text, or kHeapTag
    };
    static_assert(sizeof(Slot) == 24);

    static constexpr std::uint8_t kHeapTag = 0xFF;
    static constexpr std::uint8_t kBlockTag = 0xFE;
    static_assert(kInPlace == sizeof(Slot::bytes));

    std::size_t Home(std::uint64_t key) const;
    std::size_t Locate(std::uint64_t key) const;  // slot index, or capacity if absent
    void Rehash(std::size_t capacity);
    void ShrinkIfSparse();
    // Puts the slot that `make` fills in (all but its key) under `key`.
    template <typename Make>
    void PutMade(std::uint64_t key, Make make);
    std::string_view TextOf(const Slot& slot) const;
    static void Store(Slot& slot, std::string_view text);
    void Free(Slot& slot);

    TextBlocks* blocks_;
    Slot* slots_ = nullptr;
    std::size_t capacity_ = 0;  // 0 or a power of two
    std::size_t size_ = 0;
  };

  bool SetCellQuietly(int column, int row, std::string_view text);  // true if it changed
  // The batch loop of SetColumnCells: set_cell(i) sets the i-th cell and gives its
  // row and whether it changed; the column's observers are told once, also when a
  // cell throws.
  template <typename SetCell>
  void SetCellsTold(int column, std::size_t count, SetCell set_cell) {
    RowSpan changed;
    try {
      for (std::size_t i = 0; i < count; ++i) {
        const auto [row, did_change] = set_cell(i);
        if (did_change) changed.Add(row);
      }
    } catch (...) {
      NotifySpan(GridChange::Kind::kCells, column, changed);
      throw;
    }
    NotifySpan(GridChange::Kind::kCells, column, changed);
  }
  void NotifySpan(GridChange::Kind kind, int column, const RowSpan& rows);
  CellTable& TableFor(int row);
  const CellTable& TableFor(int row) const;
  int CheckedId(int column, int row) const;  // column id standing at that place
  static std::uint64_t Key(int id, int row);
  void Notify(const GridChange& change);

  // Before the tables, which point into it until they are gone.
  TextBlocks blocks_;
  // Rows 0-499 and the rows past them in separate tables: the commands empty and fill
  // the shown rows, and that stays quick however many cells lie beyond them.
  CellTable shown_{blocks_};
  CellTable beyond_{blocks_};
  // place_to_id_[p] is the id of the column standing at data place p (1..4); places
  // 0 and 5 upward are their own ids. Keys and widths use ids, so a move is a rotation.
  std::array<int, kColumnCount> place_to_id_{0, 1, 2, 3, 4};
  std::array<int, kColumnCount> width_by_id_{-1, 747, 189, 87, 64};
  std::list<std::pair<int, Observer>> observers_;  // id 0: removed while notifying
  int next_observer_id_ = 1;
  int notifying_ = 0;
};

}  // namespace snibo
