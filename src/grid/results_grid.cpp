#include "grid/results_grid.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace snibo {
namespace {

constexpr std::uint64_t kEmptyKey = ~std::uint64_t{0};  // no (id, row) pair gives it
constexpr std::size_t kMinCapacity = 16;
// The table shrinks as cells are freed, but not below this: the 2500 cells of the shown
// rows fit, so emptying and refilling rows 1-499 (every quote search) never rehashes.
constexpr std::size_t kKeptCapacity = 4096;

[[noreturn]] void ThrowIndex(int index) {
  throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

// MurmurHash3's finaliser: rows of one column are consecutive keys and must spread.
std::uint64_t Mix(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

}  // namespace

// ---- CellTable ----

ResultsGrid::CellTable::~CellTable() {
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (slots_[i].key != kEmptyKey) Free(slots_[i]);
  }
  ::operator delete(slots_);
}

std::size_t ResultsGrid::CellTable::Home(std::uint64_t key) const {
  return static_cast<std::size_t>(Mix(key)) & (capacity_ - 1);
}

std::size_t ResultsGrid::CellTable::Locate(std::uint64_t key) const {
  if (size_ == 0) return capacity_;
  const std::size_t mask = capacity_ - 1;
  for (std::size_t i = Home(key);; i = (i + 1) & mask) {
    if (slots_[i].key == key) return i;
    if (slots_[i].key == kEmptyKey) return capacity_;
  }
}

// A heap text keeps its pointer in bytes[0..8) and its length in bytes[8..15), so
// that its block holds nothing but the text. A text in an adopted buffer keeps the
// buffer's index, its offset and its length, four bytes each.
std::string_view ResultsGrid::CellTable::TextOf(const Slot& slot) const {
  if (slot.tag == kBlockTag) {
    std::uint32_t place[3];
    std::memcpy(place, slot.bytes, sizeof place);
    return blocks_->Text(place[0]).substr(place[1], place[2]);
  }
  if (slot.tag != kHeapTag) return {slot.bytes, slot.tag};
  const char* block;
  std::memcpy(&block, slot.bytes, sizeof block);
  std::size_t length = 0;
  for (std::size_t i = kInPlace; i-- > sizeof block;) length = length << 8 | static_cast<unsigned char>(slot.bytes[i]);
  return {block, length};
}

void ResultsGrid::CellTable::Store(Slot& slot, std::string_view text) {
  if (text.size() <= kInPlace) {
    std::memcpy(slot.bytes, text.data(), text.size());
    slot.tag = static_cast<std::uint8_t>(text.size());
    return;
  }
  char* block = static_cast<char*>(std::malloc(text.size()));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, text.data(), text.size());
  std::memcpy(slot.bytes, &block, sizeof block);
  std::size_t length = text.size();  // under 2^56 bytes: nothing larger fits in memory
  for (std::size_t i = sizeof block; i < kInPlace; ++i, length >>= 8) {
    slot.bytes[i] = static_cast<char>(length & 0xFF);
  }
  slot.tag = kHeapTag;
}

void ResultsGrid::CellTable::Free(Slot& slot) {
  if (slot.tag == kBlockTag) {
    std::uint32_t block;
    std::memcpy(&block, slot.bytes, sizeof block);
    blocks_->Let(block);
    return;
  }
  if (slot.tag != kHeapTag) return;
  char* block;
  std::memcpy(&block, slot.bytes, sizeof block);
  std::free(block);
}

std::string_view ResultsGrid::CellTable::Find(std::uint64_t key) const {
  const std::size_t i = Locate(key);
  return i == capacity_ ? std::string_view() : TextOf(slots_[i]);
}

void ResultsGrid::CellTable::Rehash(std::size_t capacity) {
  Slot* fresh = static_cast<Slot*>(::operator new(capacity * sizeof(Slot)));
  for (std::size_t i = 0; i < capacity; ++i) fresh[i].key = kEmptyKey;
  Slot* old = slots_;
  const std::size_t old_capacity = capacity_;
  slots_ = fresh;
  capacity_ = capacity;
  const std::size_t mask = capacity_ - 1;
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (old[i].key == kEmptyKey) continue;
    std::size_t j = Home(old[i].key);
    while (slots_[j].key != kEmptyKey) j = (j + 1) & mask;
    slots_[j] = old[i];  // a heap block moves with its pointer
  }
  ::operator delete(old);
}

template <typename Make>
void ResultsGrid::CellTable::PutMade(std::uint64_t key, Make make) {
  Slot made;
  made.key = key;
  std::size_t i = Locate(key);
  if (i == capacity_) {
    // Grow at 7/8 load; do it before storing so that a failed allocation changes nothing.
    if ((size_ + 1) * 8 > capacity_ * 7) Rehash(capacity_ == 0 ? kMinCapacity : capacity_ * 2);
    make(made);
    const std::size_t mask = capacity_ - 1;
    for (i = Home(key); slots_[i].key != kEmptyKey; i = (i + 1) & mask) {
    }
    ++size_;
  } else {
    make(made);
    Free(slots_[i]);
  }
  slots_[i] = made;
}

void ResultsGrid::CellTable::Put(std::uint64_t key, std::string_view text) {
  PutMade(key, [&](Slot& slot) { Store(slot, text); });
}

void ResultsGrid::CellTable::PutInBlock(std::uint64_t key, std::uint32_t block, std::uint32_t offset,
                                        std::uint32_t length) {
  PutMade(key, [&](Slot& slot) {
    const std::uint32_t place[3] = {block, offset, length};
    std::memcpy(slot.bytes, place, sizeof place);
    slot.tag = kBlockTag;
    blocks_->Hold(block);
  });
}

// ---- TextBlocks ----

std::uint32_t ResultsGrid::TextBlocks::Add(PageText&& text) {
  std::size_t index = 0;
  while (index < blocks_.size() && blocks_[index].in_use) ++index;
  if (index == blocks_.size()) blocks_.emplace_back();
  Block& block = blocks_[index];
  block.text = std::move(text);
  text = PageText();
  block.cells = 0;
  block.in_use = true;
  return static_cast<std::uint32_t>(index);
}

void ResultsGrid::TextBlocks::Retire(std::uint32_t index) {
  Block& block = blocks_[index];
  block.in_use = false;
  block.text.clear();
  if (block.text.capacity() > spare_.capacity()) block.text.swap(spare_);
  PageText().swap(block.text);
}

bool ResultsGrid::CellTable::Erase(std::uint64_t key) {
  std::size_t hole = Locate(key);
  if (hole == capacity_) return false;
  Free(slots_[hole]);
  --size_;
  // Backward-shift deletion: pull later slots of the probe run into the hole whenever
  // their home lies at or before it, so that no lookup ever stops early.
  const std::size_t mask = capacity_ - 1;
  for (std::size_t j = (hole + 1) & mask; slots_[j].key != kEmptyKey; j = (j + 1) & mask) {
    const std::size_t home = Home(slots_[j].key);
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole].key = kEmptyKey;
  if (size_ == 0) {
    ::operator delete(slots_);
    slots_ = nullptr;
    capacity_ = 0;
  } else if (capacity_ > kKeptCapacity && size_ * 8 < capacity_) {
    Rehash(std::max(kKeptCapacity, capacity_ / 4));  // leaves the table under half full
  }
  return true;
}

void ResultsGrid::CellTable::EraseRows(int first, int last, RowSpan& erased) {
  if (size_ == 0 || first > last) return;
  const std::size_t before = size_;
  for (std::size_t i = 0; i < capacity_; ++i) {
    Slot& slot = slots_[i];
    if (slot.key == kEmptyKey) continue;
    const auto id = static_cast<std::int64_t>(slot.key >> 32);
    const auto row = static_cast<std::int64_t>(slot.key & 0xFFFFFFFFu);
    if (id >= kColumnCount || row < first || row > last) continue;
    Free(slot);
    slot.key = kEmptyKey;
    --size_;
    erased.Add(static_cast<int>(row));
  }
  if (size_ == before) return;
  if (size_ == 0) {
    ::operator delete(slots_);
    slots_ = nullptr;
    capacity_ = 0;
    return;
  }
  // The holes may have cut probe runs short. Starting past an empty slot, take every
  // cell out and put it back: it lands at its home or at the first empty slot after,
  // never past where it stood, so each run is whole again in one pass.
  const std::size_t mask = capacity_ - 1;
  std::size_t start = 0;
  while (slots_[start].key != kEmptyKey) ++start;
  for (std::size_t n = 1; n <= capacity_; ++n) {
    const std::size_t i = (start + n) & mask;
    if (slots_[i].key == kEmptyKey) continue;
    const Slot cell = slots_[i];
    slots_[i].key = kEmptyKey;
    std::size_t j = Home(cell.key);
    while (slots_[j].key != kEmptyKey) j = (j + 1) & mask;
    slots_[j] = cell;
  }
  ShrinkIfSparse();
}

void ResultsGrid::CellTable::ShrinkIfSparse() {
  std::size_t capacity = capacity_;
  while (capacity > kKeptCapacity && size_ * 8 < capacity) capacity /= 2;
  if (capacity != capacity_) Rehash(capacity);
}

// ---- ResultsGrid ----

ResultsGrid::ResultsGrid() {
  shown_.Put(Key(1, 0), "Quotes/Tweets");
  shown_.Put(Key(2, 0), "ShortlLinks");
  shown_.Put(Key(3, 0), "Completed");
}

ResultsGrid::~ResultsGrid() { Notify({GridChange::Kind::kGridGone, 0, 0, 0}); }

std::uint64_t ResultsGrid::Key(int id, int row) {
  return (static_cast<std::uint64_t>(id) << 32) | static_cast<std::uint32_t>(row);
}

ResultsGrid::CellTable& ResultsGrid::TableFor(int row) { return row < kRowCount ? shown_ : beyond_; }

const ResultsGrid::CellTable& ResultsGrid::TableFor(int row) const { return row < kRowCount ? shown_ : beyond_; }

int ResultsGrid::CheckedId(int column, int row) const {
  if (row < 0) ThrowIndex(row);
  if (column < 0) ThrowIndex(column);
  return column < kColumnCount ? place_to_id_[column] : column;
}

void ResultsGrid::SetCell(int column, int row, std::string_view text) {
  if (SetCellQuietly(column, row, text)) Notify({GridChange::Kind::kCell, column, row, 0});
}

bool ResultsGrid::SetCellQuietly(int column, int row, std::string_view text) {
  const std::uint64_t key = Key(CheckedId(column, row), row);
  if (text.empty()) return TableFor(row).Erase(key);
  TableFor(row).Put(key, text);
  return true;
}

void ResultsGrid::NotifySpan(GridChange::Kind kind, int column, const RowSpan& rows) {
  if (rows.first <= rows.last) Notify({kind, column, rows.first, rows.last});
}

std::string ResultsGrid::GetCell(int column, int row) const {
  return std::string(CellText(column, row));
}

std::string_view ResultsGrid::CellText(int column, int row) const {
  return TableFor(row).Find(Key(CheckedId(column, row), row));
}

void ResultsGrid::ClearRow(int row) {
  if (row < 0) ThrowIndex(row);
  bool changed = false;
  CellTable& table = TableFor(row);
  for (int id : place_to_id_) changed = table.Erase(Key(id, row)) || changed;
  if (changed) Notify({GridChange::Kind::kRow, 0, row, 0});
}

void ResultsGrid::ClearRows(int first, int last) {
  if (first < 0) ThrowIndex(first);
  RowSpan erased;
  if (first < kRowCount) shown_.EraseRows(first, std::min(last, kRowCount - 1), erased);
  const int deep = std::max(first, kRowCount);
  if (deep <= last) {
    // A few rows are looked up cell by cell; many take a pass over the table.
    const auto rows = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(deep) + 1;
    if (rows * kColumnCount < beyond_.capacity()) {
      for (int row = deep;; ++row) {
        for (int id = 0; id < kColumnCount; ++id) {
          if (beyond_.Erase(Key(id, row))) erased.Add(row);
        }
        if (row == last) break;
      }
    } else {
      beyond_.EraseRows(deep, last, erased);
    }
  }
  NotifySpan(GridChange::Kind::kRows, 0, erased);
}

void ResultsGrid::AdoptColumnTexts(int column, std::int64_t first_row, PageText&& text,
                                   std::span<const std::uint32_t> ends) {
  if (text.size() > UINT32_MAX) throw std::length_error("adopted texts over 4 GiB");
  const std::uint32_t block = blocks_.Add(std::move(text));
  // However the batch ends, a buffer that no cell took goes at once.
  struct RetireIfUnheld {
    TextBlocks& blocks;
    std::uint32_t block;
    ~RetireIfUnheld() { blocks.RetireUnheld(block); }
  } retire{blocks_, block};
  const std::string_view texts = blocks_.Text(block);
  SetCellsTold(column, ends.size(), [&](std::size_t i) {
    const auto row = static_cast<int>(first_row + static_cast<std::int64_t>(i));
    const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
    const std::string_view cell = texts.substr(begin, ends[i] - begin);
    if (cell.size() <= CellTable::kInPlace) return std::pair(row, SetCellQuietly(column, row, cell));
    TableFor(row).PutInBlock(Key(CheckedId(column, row), row), block, begin, static_cast<std::uint32_t>(cell.size()));
    return std::pair(row, true);
  });
}

PageText ResultsGrid::TakeSpareText() { return blocks_.TakeSpare(); }

int ResultsGrid::ColumnWidth(int column) const {
  if (column < 0 || column >= kColumnCount) ThrowIndex(column);
  return width_by_id_[place_to_id_[column]];
}

void ResultsGrid::SetColumnWidth(int column, int width) {
  if (column < 0 || column >= kColumnCount) ThrowIndex(column);
  int& stored = width_by_id_[place_to_id_[column]];
  width = std::max(width, -1);
  if (stored == width) return;
  stored = width;
  Notify({GridChange::Kind::kColumnWidth, column, 0, 0});
}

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
  for (auto it = observers_.begin(); it != observers_.end(); ++it) {
    if (it->first != id) continue;
    if (notifying_ > 0) {
      it->first = 0;  // the running notification may be inside this very observer
    } else {
      observers_.erase(it);
    }
    return;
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
  for (auto& [id, observer] : observers_) {
    if (id != 0) observer(change);
  }
}

}  // namespace snibo
