/*
 * Exercises ResultsGrid, a store of texts addressed by column and row that accepts cells far
 * outside its 500 shown rows and five columns. Each test builds its own grids, so no state passes
 * between them. Expected results come from literals, a rotated vector of columns, a std::map, or a
 * second grid driven by single-cell and single-row calls. Observers append the GridChange records
 * they receive to a vector, which is compared with the changes the calls should have caused.
 * StoredCellCount backs up the cell reads by exposing leftovers that a read of selected cells
 * would miss.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grid/results_grid.h"

namespace snibo {
namespace {

// Turns a throw into a comparable string. The fallback text matches no expected message, so a call
// that wrongly succeeds shows up as an ordinary mismatch. An exception of another type passes
// through and fails the test.
std::string OutOfRangeMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(ResultsGrid, FreshGridHoldsOnlyTheCaptions) {
  ResultsGrid grid;
  EXPECT_EQ(grid.RowCount(), 500);
  const std::array<std::string, 5> captions = {"", "Quotes/Tweets", "ShortlLinks", "Completed", ""};
  const std::array<int, 5> widths = {-1, 747, 189, 87, 64};
  for (int c = 0; c < 5; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(grid.GetCell(c, 0), captions[c]);
    EXPECT_EQ(grid.ColumnWidth(c), widths[c]);
    // ASSERT stops at the first wrong cell; EXPECT could print up to 5 * 499 = 2495 failures for
    // one mistake.
    for (int r = 1; r < 500; ++r) ASSERT_EQ(grid.GetCell(c, r), "") << "row " << r;
  }
  // Two of the five captions are empty, and an empty cell takes no storage, so 5 - 2 = 3.
  EXPECT_EQ(grid.StoredCellCount(), 3u);
}

TEST(ResultsGrid, CellsPastTheShownRowsAndColumnsAreKept) {
  ResultsGrid grid;
  grid.SetCell(1, 600, "row six hundred");
  grid.SetCell(7, 2, "column seven");
  // Both indexes sit at the top of int, so any index arithmetic inside the grid must not overflow.
  // The read at INT_MAX - 1 below checks that the neighbouring row does not share the cell.
  grid.SetCell(INT_MAX, INT_MAX, "far corner");
  grid.SetCell(0, 0, "hidden caption");
  EXPECT_EQ(grid.GetCell(1, 600), "row six hundred");
  EXPECT_EQ(grid.GetCell(7, 2), "column seven");
  EXPECT_EQ(grid.GetCell(INT_MAX, INT_MAX), "far corner");
  EXPECT_EQ(grid.GetCell(0, 0), "hidden caption");
  EXPECT_EQ(grid.GetCell(INT_MAX, INT_MAX - 1), "");
  // Writing to row 600 or INT_MAX does not grow the row count, which describes the shown rows and
  // not the stored ones.
  EXPECT_EQ(grid.RowCount(), 500);
}

TEST(ResultsGrid, ClearingRowsOneTo499LeavesRowZeroAndRowsPast499) {
  ResultsGrid grid;
  for (int c = 0; c < 5; ++c) {
    grid.SetCell(c, 5, "five " + std::to_string(c));
    grid.SetCell(c, 520, "five twenty " + std::to_string(c));
  }
  grid.SetCell(2, 499, "last shown row");
  // Starting at 1 spares the captions in row 0, and RowCount() being 500 makes 499 the last row
  // cleared, so row 520 has to survive.
  for (int r = 1; r < grid.RowCount(); ++r) grid.ClearRows(r, r);
  for (int c = 0; c < 5; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(grid.GetCell(c, 5), "");
    EXPECT_EQ(grid.GetCell(c, 520), "five twenty " + std::to_string(c));
  }
  EXPECT_EQ(grid.GetCell(2, 499), "");
  EXPECT_EQ(grid.GetCell(1, 0), "Quotes/Tweets");
  EXPECT_EQ(grid.GetCell(3, 0), "Completed");
  EXPECT_EQ(grid.StoredCellCount(), 3u + 5u);  // captions and row 520
}

TEST(ResultsGrid, EmptyTextFreesTheCell) {
  ResultsGrid grid;
  // The two texts are 5 and 30 bytes long, one on each side of the fifteen-byte limit, so freeing
  // is checked for both lengths. The count goes from 3 captions to 4 and back each time.
  for (const std::string text : {"short", "a text well past fifteen bytes"}) {
    SCOPED_TRACE(text);
    grid.SetCell(2, 3, text);
    EXPECT_EQ(grid.StoredCellCount(), 4u);
    grid.SetCell(2, 3, "");
    EXPECT_EQ(grid.GetCell(2, 3), "");
    EXPECT_EQ(grid.StoredCellCount(), 3u);
  }
  grid.SetCell(1, 0, "");  // a caption goes the same way
  EXPECT_EQ(grid.GetCell(1, 0), "");
  EXPECT_EQ(grid.StoredCellCount(), 2u);
}

TEST(ResultsGrid, TextsComeBackByteForByte) {
  // The explicit length is needed because the text holds NUL bytes: a, NUL, b, CR, LF, NUL make 6.
  // Without it the string would end at the first NUL and be just "a".
  const std::string nul_inside("a\0b\r\n\0", 6);
  const std::string long_text(1 << 20, '\xE9');
  const std::string texts[] = {
      "x",
      std::string(15, 'q'),  // longest text a std::string keeps in place
      std::string(16, 'q'),  // shortest text in a heap block
      nul_inside,
      " blanks kept ",
      "caf\xC3\xA9 & \xFF\x80 not UTF-8",
      long_text,
  };
  ResultsGrid grid;
  // Each text replaces the one before in the same cell: slot to heap and back.
  for (const std::string& text : texts) {
    // The cut keeps a failure message from printing the whole mebibyte of the longest text.
    SCOPED_TRACE(text.substr(0, 20));
    grid.SetCell(1, 42, text);
    EXPECT_EQ(grid.GetCell(1, 42), text);
    EXPECT_EQ(grid.CellText(1, 42), text);
  }
  // Goes straight from the longest text to one byte, so nothing of the large text may linger in
  // the cell.
  grid.SetCell(1, 42, "x");
  EXPECT_EQ(grid.GetCell(1, 42), "x");
}

TEST(ResultsGrid, NegativeIndexIsRejectedWithTheIndex) {
  ResultsGrid grid;
  // All the lambdas share one grid, so the checks after the loop show that none of the refused
  // calls changed it. The bounds differ by call: cells refuse just negative indexes, widths also
  // refuse column 5, and moves refuse column 0 as well. Setting an empty text at INT_MIN must
  // throw too, although it would store nothing.
  const struct {
    const char* name;
    std::function<void()> call;
    std::string message;
  } rows[] = {
      {"set, column", [&] { grid.SetCell(-1, 3, "t"); }, "List index out of bounds (-1)"},
      {"set, row", [&] { grid.SetCell(2, -5, "t"); }, "List index out of bounds (-5)"},
      {"set, lowest row", [&] { grid.SetCell(1, INT_MIN, ""); }, "List index out of bounds (-2147483648)"},
      {"get, column", [&] { grid.GetCell(-7, 0); }, "List index out of bounds (-7)"},
      {"get, row", [&] { grid.GetCell(0, -1); }, "List index out of bounds (-1)"},
      {"clear row", [&] { grid.ClearRows(-2, -2); }, "List index out of bounds (-2)"},
      {"width", [&] { grid.ColumnWidth(5); }, "List index out of bounds (5)"},
      {"move from hidden column", [&] { grid.MoveColumn(0, 2); }, "List index out of bounds (0)"},
      {"move past the last", [&] { grid.MoveColumn(1, 5); }, "List index out of bounds (5)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(OutOfRangeMessage(r.call), r.message);
  }
  EXPECT_EQ(grid.StoredCellCount(), 3u);
  EXPECT_EQ(grid.GetCell(1, 0), "Quotes/Tweets");
}

// Every move among the data columns, against a plain vector of columns rotated the
// same way: captions, widths and cells in a shown row and past row 499 travel together.
TEST(ResultsGrid, MoveColumnCarriesTheWholeColumn) {
  // Covers all 16 pairs, including a move to the same place, which must leave the grid as it was.
  for (int from = 1; from <= 4; ++from) {
    for (int to = 1; to <= 4; ++to) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      ResultsGrid grid;
      std::vector<int> expected = {0, 1, 2, 3, 4};  // original column at each place
      for (int c = 0; c < 5; ++c) {
        grid.SetCell(c, 1, "top " + std::to_string(c));
        grid.SetCell(c, 777, "deep " + std::to_string(c));
      }
      const std::array<std::string, 5> captions = {"", "Quotes/Tweets", "ShortlLinks", "Completed", ""};
      const std::array<int, 5> widths = {-1, 747, 189, 87, 64};
      grid.MoveColumn(from, to);
      // The target is the place after removal. For 4 -> 2, {0,1,2,3,4} becomes {0,1,2,3} and then
      // {0,1,4,2,3}. The value is copied first because erase destroys it.
      const int moving = expected[from];
      expected.erase(expected.begin() + from);
      expected.insert(expected.begin() + to, moving);
      for (int place = 0; place < 5; ++place) {
        const int original = expected[place];
        EXPECT_EQ(grid.GetCell(place, 0), captions[original]) << "place " << place;
        EXPECT_EQ(grid.ColumnWidth(place), widths[original]) << "place " << place;
        EXPECT_EQ(grid.GetCell(place, 1), "top " + std::to_string(original)) << "place " << place;
        EXPECT_EQ(grid.GetCell(place, 777), "deep " + std::to_string(original)) << "place " << place;
      }
    }
  }
}

// The user drags "Completed" to place 1: the commands still address place 1, so the
// quotes land under "Completed" and clearing a row reaches every moved column.
TEST(ResultsGrid, CommandsAfterAMoveAddressTheColumnNowInPlace) {
  ResultsGrid grid;
  grid.SetCell(3, 2, "done");
  grid.SetCell(3, 900, "done past the shown rows");
  grid.SetCell(1, 2, "old quote");
  grid.MoveColumn(3, 1);
  ASSERT_EQ(grid.GetCell(1, 0), "Completed");
  EXPECT_EQ(grid.GetCell(1, 900), "done past the shown rows");
  grid.SetCell(1, 5, "new quote");
  grid.SetColumnWidth(1, 300);
  EXPECT_EQ(grid.GetCell(2, 2), "old quote");  // "Quotes/Tweets" now stands at place 2
  // One call empties both "done", now at place 1, and "old quote", now at place 2.
  grid.ClearRows(2, 2);
  EXPECT_EQ(grid.GetCell(1, 2), "");
  EXPECT_EQ(grid.GetCell(2, 2), "");
  grid.MoveColumn(1, 3);  // back where it came from, with what was written meanwhile
  EXPECT_EQ(grid.GetCell(3, 0), "Completed");
  EXPECT_EQ(grid.GetCell(3, 5), "new quote");
  EXPECT_EQ(grid.ColumnWidth(3), 300);
  EXPECT_EQ(grid.ColumnWidth(1), 747);
  // "new quote" went to row 5 of the column that was then at place 1, so the quotes column comes
  // back with that row still empty.
  EXPECT_EQ(grid.GetCell(1, 5), "");
}

// Random sets, overwrites and clears against a std::map, in the shown rows, past
// them and across row 499, many times over.
TEST(ResultsGrid, AgreesWithAPlainMapUnderChurn) {
  ResultsGrid grid;
  std::map<std::pair<int, int>, std::string> expected;
  // Seeds the map with the three captions that have text. The empty ones at columns 0 and 4 are
  // left out because the map's size is compared with StoredCellCount.
  for (int c = 1; c <= 3; ++c) expected[{c, 0}] = grid.GetCell(c, 0);
  // The fixed seed and a plain modulo give the same series of draws on each run, so a failure can
  // be repeated.
  std::mt19937 random(12345);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Equal counts plus a match for each expected cell rule out extra cells in the grid. This works
  // because the map holds no empty texts: the generated ones have at least one letter.
  auto check_all = [&] {
    ASSERT_EQ(grid.StoredCellCount(), expected.size());
    for (const auto& [cell, text] : expected) ASSERT_EQ(grid.GetCell(cell.first, cell.second), text);
  };
  for (int round = 0; round < 4; ++round) {
    const int rows = round % 2 == 0 ? 3000 : 40;  // a wide spread, then a crowded one
    for (int step = 0; step < 30000; ++step) {
      // Column 5 lies outside the five that ClearRows empties. Rows run 0..2999, 0..39, 490..3489
      // and 490..529 in the four rounds, so the last one crowds around row 499.
      const int column = pick(6), row = pick(rows) + (round >= 2 ? 490 : 0);
      // Of the six equally likely draws, 3 to 5 fall to the default, so about half the steps write
      // text and the grid fills up despite the clears.
      switch (pick(6)) {
        case 0:
          grid.ClearRows(row, row);
          for (int c = 0; c < 5; ++c) expected.erase({c, row});
          break;
        case 2: {  // a span that may cross the shown rows' end and pages of 1024 rows
          const int last = row + pick(2500);
          grid.ClearRows(row, last);
          std::erase_if(expected, [&](const auto& cell) {
            return cell.first.first < 5 && cell.first.second >= row && cell.first.second <= last;
          });
          break;
        }
        case 1:
          grid.SetCell(column, row, "");
          expected.erase({column, row});
          break;
        default: {
          // Gives 1 to 40 letters plus the step number, so 2 to 45 bytes in all, on both sides of
          // the fifteen-byte limit. The step number makes a stale text easy to tell from its
          // replacement.
          std::string text(static_cast<std::size_t>(pick(40)) + 1, static_cast<char>('a' + pick(26)));
          text += std::to_string(step);
          grid.SetCell(column, row, text);
          expected[{column, row}] = text;
        }
      }
      if (step % 5000 == 0) check_all();
    }
    check_all();
    // Empty it almost completely so that the table shrinks.
    for (int r = 0; r < rows + 490; ++r) {
      grid.ClearRows(r, r);
      for (int c = 0; c < 5; ++c) expected.erase({c, r});
    }
    check_all();
  }
}

TEST(ResultsGrid, ObserversHearOfEveryChangeAndNothingElse) {
  ResultsGrid grid;
  std::vector<std::string> heard;
  // The kind decides which fields carry meaning: "to" is the last row for cells and rows but the
  // destination column for a move, and a width change is described by its column alone.
  auto describe = [](const GridChange& g) {
    switch (g.kind) {
      case GridChange::Kind::kCells:
        return "cells " + std::to_string(g.column) + "," + std::to_string(g.row) + ".." + std::to_string(g.to);
      case GridChange::Kind::kRows:
        return "rows " + std::to_string(g.row) + ".." + std::to_string(g.to);
      case GridChange::Kind::kColumnMoved:
        return "move " + std::to_string(g.column) + "->" + std::to_string(g.to);
      case GridChange::Kind::kColumnWidth:
        return "width " + std::to_string(g.column);
      case GridChange::Kind::kGridGone:
        return std::string("gone");
    }
    return std::string("?");
  };
  const int id = grid.AddObserver([&](const GridChange& g) { heard.push_back(describe(g)); });
  grid.SetCell(2, 7, "x");
  grid.SetCell(2, 8, "");  // was empty already
  grid.ClearRows(9, 9);  // nothing there
  grid.ClearRows(7, 7);
  grid.SetCell(4, 700, "deep");
  grid.SetColumnWidth(2, 189);  // unchanged
  grid.SetColumnWidth(2, 200);
  grid.MoveColumn(4, 2);
  grid.MoveColumn(3, 3);
  // Nine calls give five changes. Emptying an empty cell, clearing an empty row, setting the same
  // width and moving a column onto itself are silent.
  EXPECT_EQ(heard, (std::vector<std::string>{"cells 2,7..7", "rows 7..7", "cells 4,700..700", "width 2", "move 4->2"}));

  // An observer may remove itself (or another) while being told of a change.
  heard.clear();
  // Declared before the lambda so that it can be captured by reference; the id is filled in before
  // the first change calls the observer.
  int second = 0;
  second = grid.AddObserver([&](const GridChange&) {
    heard.push_back("second");
    grid.RemoveObserver(second);
  });
  grid.SetCell(1, 1, "a");
  grid.SetCell(1, 1, "b");
  // Besides silencing "c", this has to happen before the test ends: heard is declared after grid
  // and dies first, and the dying grid would still tell a registered observer that it is gone.
  grid.RemoveObserver(id);
  grid.SetCell(1, 1, "c");
  EXPECT_EQ(heard, (std::vector<std::string>{"cells 1,1..1", "second", "cells 1,1..1"}));

  heard.clear();
  auto doomed = std::make_unique<ResultsGrid>();
  doomed->AddObserver([&](const GridChange& g) { heard.push_back(describe(g)); });
  doomed.reset();
  EXPECT_EQ(heard, std::vector<std::string>{"gone"});
}

}  // namespace
}  // namespace snibo

namespace snibo {
namespace {

// The batch calls against their one-at-a-time forms on two grids filled alike:
// every cell ends up the same, and the observers hear one change spanning the
// rows that changed, or nothing.
TEST(ResultsGrid, BatchCallsMatchTheirOneAtATimeForms) {
  struct Case {
    int first, last;  // ClearRows
    int cells_past_499;
  };
  // Includes a reversed range (5..4) that must change nothing, ranges that start at row 0 or cross
  // row 499, and one ending at INT_MAX, where stepping an int past the last row would overflow.
  const Case cases[] = {{1, 499, 0}, {1, 499, 3000}, {0, 10, 0}, {450, 620, 40}, {498, 100000, 3000},
                        {600, 600, 3000}, {5, 4, 10}, {700, INT_MAX, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last) + " past 499: " +
                 std::to_string(c.cells_past_499));
    std::vector<GridChange> heard;  // outlives the grid, which tells it of its end
    ResultsGrid batch, single;
    std::vector<std::pair<int, int>> places;
    std::mt19937 random(static_cast<unsigned>(c.first * 31 + c.cells_past_499));
    // Gives both grids the same text and notes the place, so the final comparison can visit the
    // written places without walking the whole int range.
    auto put = [&](int column, int row, const std::string& text) {
      batch.SetCell(column, row, text);
      single.SetCell(column, row, text);
      places.emplace_back(column, row);
    };
    for (int i = 0; i < 1500; ++i) {
      const int column = static_cast<int>(random() % 7);  // columns 5 and 6 are never cleared
      put(column, static_cast<int>(random() % 500), std::string(random() % 40, static_cast<char>('a' + i % 26)));
    }
    for (int i = 0; i < c.cells_past_499; ++i) put(static_cast<int>(random() % 6), 500 + static_cast<int>(random() % 5000), "deep");
    put(1, INT_MAX, "last row");
    // Moves a column in both grids before clearing, so the batch calls are tested on columns that
    // are out of their original order.
    batch.MoveColumn(1, 3);
    single.MoveColumn(1, 3);

    batch.AddObserver([&](const GridChange& g) { heard.push_back(g); });
    batch.ClearRows(c.first, c.last);
    int lowest = INT_MAX, highest = INT_MIN;
    // Stopping at 6000 loses nothing, because the filler rows end at 500 + 4999 = 5499 and the
    // lone cell at INT_MAX is handled after the loop.
    for (std::int64_t r = c.first; r <= c.last && r <= 6000; ++r) {
      for (int col = 0; col < 5; ++col) {
        // The expected span counts rows that hold text in the first five columns, read before they
        // are cleared. A range of 450..620 whose first filled row is 452 must be announced from
        // 452.
        if (single.GetCell(col, static_cast<int>(r)).empty()) continue;
        lowest = std::min(lowest, static_cast<int>(r));
        highest = std::max(highest, static_cast<int>(r));
      }
      single.ClearRows(static_cast<int>(r), static_cast<int>(r));
    }
    if (c.last == INT_MAX) {  // nothing is stored between row 6000 and the last row
      highest = INT_MAX;
      single.ClearRows(INT_MAX, INT_MAX);
    }
    if (lowest <= highest) {
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].kind, GridChange::Kind::kRows);
      EXPECT_EQ(heard[0].row, lowest);
      EXPECT_EQ(heard[0].to, highest);
    } else {
      EXPECT_TRUE(heard.empty());
    }

    // Fill column 2 over rows 3.. with texts, some empty (which frees the cell).
    heard.clear();
    const std::size_t count = 700;
    auto text_of = [](std::size_t i) { return i % 5 == 0 ? std::string() : "quote " + std::to_string(i); };
    int changed_lowest = INT_MAX, changed_highest = INT_MIN;
    for (std::size_t i = 0; i < count; ++i) {
      const int row = 3 + static_cast<int>(i);
      // An empty text on an empty cell is no change and must not widen the span. Index 0 has an
      // empty text, so the span starts at row 3 if that cell held something and at row 4
      // otherwise; it ends at row 3 + 699 = 702.
      if (text_of(i).empty() && single.GetCell(2, row).empty()) continue;
      changed_lowest = std::min(changed_lowest, row);
      changed_highest = std::max(changed_highest, row);
      single.SetCell(2, row, text_of(i));
    }
    // The callback returns string_views, so the strings need an owner that outlives the call; a
    // view of text_of's temporary result would dangle.
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) texts.push_back(text_of(i));
    batch.SetColumnCells(2, count, [&](std::size_t i) {
      return std::pair<int, std::string_view>(3 + static_cast<int>(i), texts[i]);
    });
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].kind, GridChange::Kind::kCells);
    EXPECT_EQ(heard[0].column, 2);
    EXPECT_EQ(heard[0].row, changed_lowest);
    EXPECT_EQ(heard[0].to, changed_highest);

    for (int r = 0; r < 710; ++r) places.emplace_back(2, r);
    for (const auto& [column, row] : places) {
      ASSERT_EQ(batch.GetCell(column, row), single.GetCell(column, row)) << column << "," << row;
    }
    // Catches stray cells at places the loop above does not visit.
    EXPECT_EQ(batch.StoredCellCount(), single.StoredCellCount());
  }
}

// A batch of cells set at once sets the same cells as setting them one by one and
// tells one change from the first row to the last.
TEST(ResultsGrid, ABatchSetsTheCellsThatSingleSetsWouldAndTellsOnce) {
  const std::vector<std::string> texts = {"a long quote that will not fit in a slot", "", "short",
                                          "exactly fifteen",  "sixteen bytes ok", "another long one, past the slot"};
  std::vector<GridChange> heard;
  ResultsGrid batch, single;
  batch.SetCell(2, 11, "was here");  // emptied by the batch's empty text
  single.SetCell(2, 11, "was here");
  batch.AddObserver([&](const GridChange& g) { heard.push_back(g); });
  batch.SetColumnCells(2, texts.size(), [&](std::size_t i) {
    return std::pair(10 + static_cast<int>(i), std::string_view(texts[i]));
  });
  for (std::size_t i = 0; i < texts.size(); ++i) single.SetCell(2, 10 + static_cast<int>(i), texts[i]);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].kind, GridChange::Kind::kCells);
  EXPECT_EQ(heard[0].row, 10);
  EXPECT_EQ(heard[0].to, 15);
  // Rows 9 and 16 lie just outside the six written rows, 10 to 15, and show a batch that spills
  // over either end.
  for (int row = 9; row <= 16; ++row) EXPECT_EQ(batch.GetCell(2, row), single.GetCell(2, row)) << row;
  EXPECT_EQ(batch.StoredCellCount(), single.StoredCellCount());

  batch.MoveColumn(2, 4);  // the cells go along
  EXPECT_EQ(batch.GetCell(4, 15), texts[5]);
  // Overwrites and clears cells that the batch created, to show that they behave like cells set
  // singly, even after their column has moved.
  batch.SetCell(4, 10, "replaced");
  batch.ClearRows(12, 20);
  EXPECT_EQ(batch.GetCell(4, 10), "replaced");
  EXPECT_EQ(batch.GetCell(4, 15), "");
}

TEST(ResultsGrid, BatchSetStopsAtARefusedRowAfterTellingOfTheCellsBefore) {
  std::vector<GridChange> heard;
  ResultsGrid grid;
  grid.AddObserver([&](const GridChange& g) { heard.push_back(g); });
  // The callback yields rows 7, 8 and then -4. A batch is not undone on failure: the first two
  // cells stay, and observers hear of 7..8 before the exception reaches the caller.
  EXPECT_EQ(OutOfRangeMessage([&] {
              grid.SetColumnCells(1, 3, [](std::size_t i) {
                return std::pair<int, std::string_view>(i == 2 ? -4 : 7 + static_cast<int>(i), "x");
              });
            }),
            "List index out of bounds (-4)");
  EXPECT_EQ(grid.GetCell(1, 7), "x");
  EXPECT_EQ(grid.GetCell(1, 8), "x");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].kind, GridChange::Kind::kCells);
  EXPECT_EQ(heard[0].row, 7);
  EXPECT_EQ(heard[0].to, 8);
  EXPECT_EQ(OutOfRangeMessage([&] { grid.ClearRows(-1, 5); }), "List index out of bounds (-1)");
  EXPECT_EQ(grid.GetCell(1, 7), "x");
}

}  // namespace
}  // namespace snibo
