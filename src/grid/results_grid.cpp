/*
 * Keeps a grid's cell texts, column widths and column order, and tells observers of changes.
 * Callers name a column by its place; CheckedId turns that into a fixed id under which the texts
 * are stored, so moving a column touches no text. Low ids and rows live in a flat array of
 * strings, the rest in Beyond, which gathers texts into pages made on demand. In both stores an
 * empty text means no cell. Changes are stored before Notify runs, so an observer that reads back
 * sees the new state.
 */
#include "grid/results_grid.h"

#include <new>
#include <stdexcept>

namespace snibo {
namespace {

[[noreturn]] void ThrowIndex(int index) {
  throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

}  // namespace

ResultsGrid::ResultsGrid() {
  SetCellQuietly(1, 0, "Quotes/Tweets");
  SetCellQuietly(2, 0, "ShortlLinks");
  SetCellQuietly(3, 0, "Completed");
}

// The members are still alive here, so an observer can read the grid one last time. It must not
// throw on this change: an exception leaving a destructor ends the program.
ResultsGrid::~ResultsGrid() { Notify({GridChange::Kind::kGridGone, 0, 0, 0}); }

int ResultsGrid::CheckedId(int column, int row) const {
  if (row < 0) ThrowIndex(row);
  if (column < 0) ThrowIndex(column);
  return column < kColumnCount ? place_to_id_[column] : column;
}

// Expects an id and a row of 0 or more; only the upper bounds are tested. With 500 rows to a
// column, id 1, row 3 is element 503.
std::string* ResultsGrid::ShownCell(int id, int row) {
  return id < kColumnCount && row < kRowCount ? &shown_[static_cast<std::size_t>(id * kRowCount + row)] : nullptr;
}

const std::string* ResultsGrid::ShownCell(int id, int row) const {
  return const_cast<ResultsGrid*>(this)->ShownCell(id, row);
}

bool ResultsGrid::Erase(int id, int row) {
  std::string* cell = ShownCell(id, row);
  if (cell == nullptr) return beyond_.Erase(id, row);
  if (cell->empty()) return false;
  std::string().swap(*cell);  // frees its heap block
  --shown_count_;
  return true;
}

void ResultsGrid::SetCell(int column, int row, std::string_view text) {
  if (SetCellQuietly(column, row, text)) Notify({GridChange::Kind::kCells, column, row, row});
}

bool ResultsGrid::SetCellQuietly(int column, int row, std::string_view text) {
  const int id = CheckedId(column, row);
  if (text.empty()) return Erase(id, row);
  // A text goes within the room its cell has (a shorter text keeps a longer one's
  // block): a page that refills the rows past 499 allocates next to nothing. A failed
  // allocation changes nothing.
  std::string* cell = ShownCell(id, row);
  if (cell == nullptr) {
    beyond_.Set(id, row, text);
    return true;
  }
  // Read before the assignment and counted after it, so that shown_count_ stays right if the
  // assignment throws.
  const bool was_empty = cell->empty();
  cell->assign(text);
  if (was_empty) ++shown_count_;
  return true;
}

void ResultsGrid::NotifySpan(GridChange::Kind kind, int column, const RowSpan& rows) {
  if (rows.first <= rows.last) Notify({kind, column, rows.first, rows.last});
}

std::string ResultsGrid::GetCell(int column, int row) const { return std::string(CellText(column, row)); }

// The view points into the grid's own storage, so use it before the grid changes: in a page, even
// setting another cell can move the bytes.
std::string_view ResultsGrid::CellText(int column, int row) const {
  const int id = CheckedId(column, row);
  if (const std::string* cell = ShownCell(id, row)) return *cell;
  return beyond_.Get(id, row);
}

// Both ends are included, and a first row of 0 takes the captions too. ClearRows(498, 600) empties
// rows 498 and 499 in the loop and leaves 500 to 600 to EraseRows. One notification covers the
// span of rows that really lost a text.
void ResultsGrid::ClearRows(int first, int last) {
  if (first < 0) ThrowIndex(first);
  RowSpan erased;
  for (int row = first; row <= std::min(last, kRowCount - 1); ++row) {
    for (int id = 0; id < kColumnCount; ++id) {
      if (Erase(id, row)) erased.Add(row);
    }
  }
  // Rows past 499 take a pass over their cells (the commands never clear them).
  const int deep = std::max(first, kRowCount);
  if (deep <= last) {
    beyond_.EraseRows(deep, last, erased);
  }
  NotifySpan(GridChange::Kind::kRows, 0, erased);
}

std::string_view ResultsGrid::Beyond::Get(int id, int row) const {
  const auto found = pages_.find(Key(id, row));
  if (found == pages_.end()) return {};
  const Page& page = *found->second;
  const int slot = row % kPageRows;
  return std::string_view(page.bytes).substr(page.offset[slot], page.length[slot]);
}

void ResultsGrid::Beyond::Set(int id, int row, std::string_view text) {
  if (text.size() > UINT32_MAX) throw std::length_error("a cell's text is longer than 4 GiB");
  auto found = pages_.find(Key(id, row));
  if (found == pages_.end()) found = pages_.emplace(Key(id, row), std::make_unique<Page>()).first;
  Page& page = *found->second;
  const int slot = row % kPageRows;
  const auto length = static_cast<std::uint32_t>(text.size());
  if (page.length[slot] >= length) {  // in its place: a shorter text leaves the rest behind
    page.left_behind += page.length[slot] - length;
    text.copy(page.bytes.data() + page.offset[slot], length);
    page.length[slot] = length;
    return;
  }
  // Offsets are 32 bits wide, so a page must stay within UINT32_MAX bytes; packing is tried before
  // the text is refused.
  if (page.bytes.size() + length > UINT32_MAX) page.Pack();
  if (page.bytes.size() + length > UINT32_MAX) throw std::length_error("more than 4 GiB of texts in 1024 cells");
  const auto end = static_cast<std::uint32_t>(page.bytes.size());
  page.bytes.append(text);  // a failed allocation changes nothing
  if (page.length[slot] == 0) {
    ++page.texts;
    ++count_;
  }
  // The old text's bytes stay in the page as waste. With only this cell in the page, 3 bytes
  // replaced by 5 make 8 with 3 wasted; a text of 6 then makes 14 with 8 wasted, over half, so the
  // page is packed to 6.
  page.left_behind += page.length[slot];
  page.offset[slot] = end;
  page.length[slot] = length;
  page.PackWhenHalfIsLeft();
}

void ResultsGrid::Beyond::Page::Drop(int slot) {
  left_behind += length[slot];
  length[slot] = 0;
  offset[slot] = 0;
  --texts;
}

void ResultsGrid::Beyond::Page::PackWhenHalfIsLeft() {
  if (left_behind > bytes.size() / 2) Pack();
}

void ResultsGrid::Beyond::Page::Pack() {
  std::string packed;
  try {
    // Exactly the bytes still in use, so the appends below need no further allocation and cannot
    // fail with the offsets half rewritten.
    packed.reserve(bytes.size() - left_behind);
  } catch (const std::bad_alloc&) {
    return;  // packing only gives memory back; the texts stay as they are
  }
  for (int slot = 0; slot < kPageRows; ++slot) {
    if (length[slot] == 0) continue;
    const auto at = static_cast<std::uint32_t>(packed.size());
    packed.append(bytes, offset[slot], length[slot]);
    offset[slot] = at;
  }
  bytes = std::move(packed);
  left_behind = 0;
}

bool ResultsGrid::Beyond::Erase(int id, int row) {
  const auto found = pages_.find(Key(id, row));
  if (found == pages_.end()) return false;
  Page& page = *found->second;
  const int slot = row % kPageRows;
  if (page.length[slot] == 0) return false;
  page.Drop(slot);
  --count_;
  if (page.texts == 0) {
    pages_.erase(found);
  } else {
    page.PackWhenHalfIsLeft();
  }
  return true;
}

// Visits the stored pages instead of the rows, so a huge range costs no more than the pages held.
// Rows 500 to 1100 mean slots 500 to 1023 of page 0 and slots 0 to 76 of page 1.
void ResultsGrid::Beyond::EraseRows(int first, int last, RowSpan& erased) {
  std::erase_if(pages_, [&](auto& entry) {
    const auto id = static_cast<int>(entry.first >> 32);
    // 64 bits wide, because the end of the last possible page does not fit an int.
    const auto base = static_cast<std::int64_t>(entry.first & 0xFFFFFFFFu) * kPageRows;
    if (id >= kColumnCount || base > last || base + kPageRows <= first) return false;
    Page& page = *entry.second;
    const auto from = static_cast<int>(std::max<std::int64_t>(first, base) - base);
    const auto to = static_cast<int>(std::min<std::int64_t>(last, base + kPageRows - 1) - base);
    for (int slot = from; slot <= to; ++slot) {
      if (page.length[slot] == 0) continue;
      page.Drop(slot);
      --count_;
      erased.Add(static_cast<int>(base + slot));
    }
    if (page.texts == 0) return true;
    page.PackWhenHalfIsLeft();
    return false;
  });
}

int ResultsGrid::ColumnWidth(int column) const {
  if (column < 0 || column >= kColumnCount) ThrowIndex(column);
  return width_by_id_[place_to_id_[column]];
}

// Widths below -1 are stored as -1, so setting -5 over -1 changes nothing and tells nobody. The
// width belongs to the id, so it follows its column when that moves.
void ResultsGrid::SetColumnWidth(int column, int width) {
  if (column < 0 || column >= kColumnCount) ThrowIndex(column);
  int& stored = width_by_id_[place_to_id_[column]];
  width = std::max(width, -1);
  if (stored == width) return;
  stored = width;
  Notify({GridChange::Kind::kColumnWidth, column, 0, 0});
}
// With ids a, b, c at places 1, 2, 3, moving 1 to 3 gives b, c, a, and moving 3 to 1 gives c, a,
// b.
void ResultsGrid::MoveColumn(int from, int to) {
  if (from < kFirstDataColumn || from > kLastDataColumn) ThrowIndex(from);
  if (to < kFirstDataColumn || to > kLastDataColumn) ThrowIndex(to);
  if (from == to) return;
  const auto places = place_to_id_.begin();
  if (from < to) {
    std::rotate(places + from, places + from + 1, places + to + 1);
  } else {
    std::rotate(places + to, places + from, places + from + 1);
  }
  Notify({GridChange::Kind::kColumnMoved, from, 0, to});
}

int ResultsGrid::AddObserver(Observer observer) {
  const int id = next_observer_id_++;
  observers_.emplace_back(id, std::move(observer));
  return id;
}

void ResultsGrid::RemoveObserver(int id) {
  const auto it = std::find_if(observers_.begin(), observers_.end(), [id](const auto& o) { return o.first == id; });
  if (it == observers_.end()) return;
  if (notifying_ > 0) {
    it->first = 0;  // the running notification may be inside this very observer
  } else {
    observers_.erase(it);
  }
}

void ResultsGrid::Notify(const GridChange& change) {
  // Observers may add or remove observers (a list keeps the running one in place) or
  // throw; removed ones are dropped once the outermost notification is over.
  struct Depth {
    ResultsGrid& grid;
    explicit Depth(ResultsGrid& g) : grid(g) { ++grid.notifying_; }
    ~Depth() {
      if (--grid.notifying_ == 0) grid.observers_.remove_if([](const auto& e) { return e.first == 0; });
    }
  } depth(*this);
  // An observer added during the loop goes to the list's end and is reached in this same pass; a
  // removed one has id 0 and is skipped. An exception from one keeps the later ones from being
  // told.
  for (auto& [id, observer] : observers_) {
    if (id != 0) observer(change);
  }
}

}  // namespace snibo
