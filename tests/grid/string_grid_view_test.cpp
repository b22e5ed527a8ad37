#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QMenu>
#include <QTimer>
#include <QToolTip>
#include <QHeaderView>
#include <QImage>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grid/results_grid.h"
#include "grid/string_grid_view.h"

namespace snibo {
namespace {

constexpr int kSection = 25;  // a 24-pixel row and its grid line


// A window holding an edit field, the grid and another edit field, in that tab order.
class GridViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    before = new QLineEdit(window.get());
    grid = new TXStringGrid(&cells, window.get());
    after = new QLineEdit(window.get());
    layout->addWidget(before);
    layout->addWidget(grid);
    layout->addWidget(after);
    window->resize(1121, 721);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    grid->setFocus();
  }

  QModelIndex At(int grid_row, int grid_column = 1) const {
    return grid->model()->index(grid_row - 1, grid_column - 1);
  }
  int CurrentGridRow() const { return grid->currentIndex().row() + 1; }
  std::vector<int> SelectedGridRows() const {
    std::vector<int> rows;
    for (const QModelIndex& i : grid->selectionModel()->selectedRows()) rows.push_back(i.row() + 1);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::vector<std::string> AllCells() const {
    std::vector<std::string> all;
    for (int r = 0; r < 1000; ++r) {
      for (int c = 0; c < 5; ++c) all.push_back(cells.GetCell(c, r));
    }
    return all;
  }
  // The change announcements that the store's calls so far have left pending.
  static void Deliver() { QCoreApplication::processEvents(); }

  ResultsGrid cells;  // outlives the window
  std::unique_ptr<QWidget> window;
  QLineEdit* before = nullptr;
  TXStringGrid* grid = nullptr;
  QLineEdit* after = nullptr;
};

TEST_F(GridViewTest, StartsWithRowOneCurrentAndTheStoreLayout) {
  EXPECT_EQ(CurrentGridRow(), 1);
  EXPECT_EQ(SelectedGridRows(), std::vector<int>{1});
  EXPECT_EQ(grid->model()->rowCount(), 499);
  EXPECT_EQ(grid->model()->columnCount(), 4);
  const int widths[] = {747, 189, 87, 64};
  const char* captions[] = {"Quotes/Tweets", "ShortlLinks", "Completed", ""};
  for (int c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(grid->columnWidth(c), widths[c] + 1);
    EXPECT_EQ(grid->model()->headerData(c, Qt::Horizontal).toString(), QString::fromUtf8(captions[c]));
  }
  EXPECT_EQ(grid->rowHeight(0), kSection);
  EXPECT_EQ(grid->rowHeight(498), kSection);
  EXPECT_EQ(grid->horizontalHeader()->height(), kSection);
  EXPECT_EQ(grid->verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
  EXPECT_TRUE(grid->verticalScrollBar()->isVisible());
}

TEST_F(GridViewTest, NothingTheUserTypesOrClicksEditsACell) {
  cells.SetCell(1, 1, "first");
  cells.SetCell(1, 5, "quote five");  // typing "q" must not jump here
  cells.SetCell(2, 1, "http://x.example/1");
  const std::vector<std::string> before_keys = AllCells();
  Deliver();

  QTest::keyClicks(grid, "qu x");
  QTest::keyClick(grid, Qt::Key_F2);
  QTest::keyClick(grid, Qt::Key_Return);
  QTest::keyClick(grid, Qt::Key_Enter);
  QTest::keyClick(grid, Qt::Key_Delete);
  QTest::keyClick(grid, Qt::Key_Backspace);
  EXPECT_EQ(CurrentGridRow(), 1);
  QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(At(5)).center());
  QTest::keyClicks(grid, "typed");
  QTest::keyClick(grid, Qt::Key_F2);

  EXPECT_EQ(AllCells(), before_keys);
  EXPECT_TRUE(grid->findChildren<QLineEdit*>().isEmpty()) << "an editor was opened";
  EXPECT_EQ(window->focusWidget(), grid);
  EXPECT_EQ(grid->model()->data(At(5)).toString(), QStringLiteral("quote five"));
}

TEST_F(GridViewTest, TabAndShiftTabLeaveTheGrid) {
  grid->setCurrentIndex(At(3));
  QTest::keyClick(grid, Qt::Key_Tab);
  EXPECT_EQ(window->focusWidget(), after);
  grid->setFocus();
  QTest::keyClick(grid, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(window->focusWidget(), before);
  EXPECT_EQ(CurrentGridRow(), 3);
}

TEST_F(GridViewTest, KeysMoveTheCurrentRow) {
  const struct {
    const char* name;
    Qt::Key key;
    int from;
    int lowest, highest;  // where the current row may end up
  } rows[] = {
      {"down", Qt::Key_Down, 1, 2, 2},
      {"right acts as down", Qt::Key_Right, 1, 2, 2},
      {"left acts as up", Qt::Key_Left, 5, 4, 4},
      {"up at the first row stays", Qt::Key_Up, 1, 1, 1},
      {"home", Qt::Key_Home, 200, 1, 1},
      {"end", Qt::Key_End, 10, 499, 499},
      {"page down", Qt::Key_PageDown, 1, 15, 40},
      {"page up", Qt::Key_PageUp, 300, 260, 285},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    grid->setCurrentIndex(At(r.from));
    QTest::keyClick(grid, r.key);
    EXPECT_GE(CurrentGridRow(), r.lowest);
    EXPECT_LE(CurrentGridRow(), r.highest);
    EXPECT_EQ(SelectedGridRows(), std::vector<int>{CurrentGridRow()});
  }
}

TEST_F(GridViewTest, ShiftArrowsAndDraggingSelectSeveralRows) {
  grid->setCurrentIndex(At(3));
  QTest::keyClick(grid, Qt::Key_Down, Qt::ShiftModifier);
  QTest::keyClick(grid, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(CurrentGridRow(), 5);
  EXPECT_EQ(SelectedGridRows(), (std::vector<int>{3, 4, 5}));

  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(At(8, 2)).center());
  EXPECT_EQ(SelectedGridRows(), std::vector<int>{8});
  QTest::mousePress(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(At(2)).center());
  QTest::mouseMove(grid->viewport(), grid->visualRect(At(6, 3)).center());
  QTest::mouseRelease(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(At(6, 3)).center());
  EXPECT_EQ(SelectedGridRows(), (std::vector<int>{2, 3, 4, 5, 6}));
}

// The user drags the "Completed" header to the first place: the store moves the
// column, the header stays in model order showing the store's captions and widths,
// and a command writing to place 1 writes under "Completed".
TEST_F(GridViewTest, DraggingAHeaderMovesTheColumnInTheStore) {
  cells.SetCell(3, 2, "done");
  cells.SetCell(3, 900, "done, past the shown rows");
  cells.SetCell(1, 2, "a quote");
  QHeaderView* header = grid->horizontalHeader();
  const QPoint grab(header->sectionViewportPosition(2) + 20, kSection / 2);
  const QPoint drop(header->sectionViewportPosition(0) + 20, kSection / 2);
  QTest::mousePress(header->viewport(), Qt::LeftButton, {}, grab);
  QTest::mouseMove(header->viewport(), grab + QPoint(40, 0));
  QTest::mouseMove(header->viewport(), drop);
  QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, drop);
  Deliver();

  EXPECT_EQ(cells.GetCell(1, 0), "Completed");
  EXPECT_EQ(cells.GetCell(2, 0), "Quotes/Tweets");
  EXPECT_EQ(cells.GetCell(1, 900), "done, past the shown rows");
  for (int c = 0; c < 4; ++c) EXPECT_EQ(header->visualIndex(c), c);
  EXPECT_EQ(header->sectionSize(0), 88);
  EXPECT_EQ(header->sectionSize(1), 748);
  EXPECT_EQ(grid->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Completed"));
  EXPECT_EQ(grid->model()->data(At(2, 1)).toString(), QStringLiteral("done"));
  EXPECT_EQ(grid->model()->data(At(2, 2)).toString(), QStringLiteral("a quote"));

  cells.SetCell(1, 7, "new quote");
  EXPECT_EQ(grid->model()->data(At(7, 1)).toString(), QStringLiteral("new quote"));

  // Widening a column in the header sets the width of whatever column stands there.
  header->resizeSection(0, 301);
  EXPECT_EQ(cells.ColumnWidth(1), 300);
  cells.MoveColumn(1, 3);
  EXPECT_EQ(header->sectionSize(2), 301);
  EXPECT_EQ(header->sectionSize(0), 748);
}

TEST_F(GridViewTest, ChangesAreAnnouncedOncePerPumpAndNotForHiddenRows) {
  Deliver();
  QSignalSpy changed(grid->model(), &QAbstractItemModel::dataChanged);
  QSignalSpy header_changed(grid->model(), &QAbstractItemModel::headerDataChanged);

  cells.SetCell(1, 600, "never shown");
  cells.SetCell(7, 3, "column never shown");
  Deliver();
  EXPECT_EQ(changed.count(), 0);

  cells.SetCell(2, 3, "one cell");
  Deliver();
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex(), At(3, 2));
  EXPECT_EQ(changed[0][1].toModelIndex(), At(3, 2));

  changed.clear();
  for (int r = 1; r < 500; ++r) {
    for (int c = 1; c <= 4; ++c) cells.SetCell(c, r, "x");
  }
  for (int r = 1; r < cells.RowCount(); ++r) cells.ClearRows(r, r);
  EXPECT_EQ(changed.count(), 0) << "announced before the event loop ran";
  Deliver();
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex(), At(1, 1));
  EXPECT_EQ(changed[0][1].toModelIndex(), At(499, 4));
  EXPECT_EQ(header_changed.count(), 0);

  cells.SetCell(2, 0, "Links");
  Deliver();
  EXPECT_EQ(header_changed.count(), 1);
  EXPECT_EQ(grid->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Links"));
}

// The batch calls are announced as the shown part of the rows they changed: one
// dataChanged over those rows (all columns for ClearRows, the one column for
// SetColumnCells), a headerDataChanged when row 0 is among them, nothing past row 499.
TEST_F(GridViewTest, BatchChangesAnnounceTheShownRowsTheyChanged) {
  struct Case {
    const char* name;
    bool clear;  // ClearRows(first, last), or SetColumnCells(column, rows first..last)
    int column, first, last;
    int top, bottom, left, right;  // the announced cells (grid rows and columns); top 0: none
    bool header;
  };
  const Case cases[] = {
      {"clear shown rows", true, 0, 1, 499, 1, 499, 1, 4, false},
      {"clear from row 0 past 499", true, 0, 0, 700, 1, 499, 1, 4, true},
      {"clear past 499 only", true, 0, 520, 530, 0, 0, 0, 0, false},
      {"fill column 2", false, 2, 10, 30, 10, 30, 2, 2, false},
      {"fill from row 0 across 499", false, 3, 0, 600, 1, 499, 3, 3, true},
      {"fill past 499 only", false, 1, 500, 800, 0, 0, 0, 0, false},
      {"fill a hidden column", false, 5, 1, 9, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int r = 0; r < 1000; ++r) {
      for (int col = 0; col < 6; ++col) cells.SetCell(col, r, "full");
    }
    Deliver();
    QSignalSpy changed(grid->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy header_changed(grid->model(), &QAbstractItemModel::headerDataChanged);
    if (c.clear) {
      cells.ClearRows(c.first, c.last);
    } else {
      const std::string text = "new";
      cells.SetColumnCells(c.column, static_cast<std::size_t>(c.last - c.first + 1), [&](std::size_t i) {
        return std::pair<int, std::string_view>(c.first + static_cast<int>(i), text);
      });
    }
    Deliver();
    if (c.top == 0) {
      EXPECT_EQ(changed.count(), 0);
    } else {
      ASSERT_EQ(changed.count(), 1);
      EXPECT_EQ(changed[0][0].toModelIndex(), At(c.top, c.left));
      EXPECT_EQ(changed[0][1].toModelIndex(), At(c.bottom, c.right));
    }
    EXPECT_EQ(header_changed.count(), c.header ? 1 : 0);
  }
}

TEST_F(GridViewTest, ShowsBytesAsUtf8AndKeepsThem) {
  const std::string bytes = "caf\xC3\xA9 \xFF & more";
  cells.SetCell(1, 4, bytes);
  EXPECT_EQ(grid->model()->data(At(4)).toString(), QString::fromUtf8(bytes.data(), qsizetype(bytes.size())));
  EXPECT_TRUE(grid->model()->data(At(4)).toString().startsWith(QStringLiteral(u"caf\u00E9 ")));
  QTest::keyClicks(grid, "abc");
  EXPECT_EQ(cells.GetCell(1, 4), bytes);
}

// A click and a shift-click on cells select the rows between; Ctrl+C and the context
// menu's "Copy" give those rows in order, four columns joined by tabs, cells as shown.
TEST_F(GridViewTest, CopyGivesTheTouchedRowsAsTabbedLines) {
  cells.SetCell(1, 2, "two\tquote\r\nwith breaks");
  cells.SetCell(2, 2, "http://s/a");
  cells.SetCell(3, 2, "Success");
  cells.SetCell(4, 3, "four");
  cells.SetCell(1, 4, "caf\xC3\xA9 \xFF");
  cells.SetCell(2, 5, "outside the selection");
  Deliver();
  const QString want = QString::fromUtf8(
      "two quote  with breaks\thttp://s/a\tSuccess\t\n"
      "\t\t\tfour\n"
      "caf\xC3\xA9 \xEF\xBF\xBD\t\t\t\n");

  QGuiApplication::clipboard()->clear();
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(At(4, 3)).center());
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::ShiftModifier, grid->visualRect(At(2, 1)).center());
  EXPECT_EQ(SelectedGridRows(), (std::vector<int>{2, 3, 4}));
  QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), want);

  QGuiApplication::clipboard()->clear();
  QStringList offered;
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    for (QAction* action : menu->actions()) offered << action->text();
    menu->actions().at(0)->trigger();
    menu->close();
  });
  const QPoint at = grid->visualRect(At(3, 2)).center();
  QContextMenuEvent right_click(QContextMenuEvent::Mouse, at, grid->viewport()->mapToGlobal(at));
  QApplication::sendEvent(grid->viewport(), &right_click);
  EXPECT_EQ(offered, QStringList{QStringLiteral("Copy")});
  EXPECT_EQ(QGuiApplication::clipboard()->text(), want);

  // With nothing selected, the highlighted current row is the one copied.
  grid->setCurrentIndex(At(3));
  grid->selectionModel()->clearSelection();
  EXPECT_EQ(grid->SelectedRowsText(), QStringLiteral("\t\t\tfour\n"));
}

// A cell cut off at its column's edge shows its whole text and its length as a
// tooltip; one that fits shows none.
TEST_F(GridViewTest, ACutCellShowsItsWholeTextAsATooltip) {
  const std::string quote = "<b>" + std::string(136, 'w') + "\xF0\x9F\x98\x80" + "end";  // 143 characters
  cells.SetCell(1, 1, quote);
  cells.SetCell(3, 1, "Success");
  cells.SetCell(4, 1, "a b & c, longer than its column of 64 pixels");
  Deliver();
  const struct {
    int column;
    const char* tip;  // "" for none
  } cases[] = {
      {1, "<qt>&lt;b&gt;wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww"
          "wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww\xF0\x9F\x98\x80" "end<br><br>143 characters</qt>"},
      {2, ""},  // empty
      {3, ""},  // fits
      {4, "<qt>a b &amp; c, longer than its column of 64 pixels<br><br>44 characters</qt>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(grid->CellToolTip(At(1, c.column)), QString::fromUtf8(c.tip));
  }
  // The viewport's tooltip event shows it.
  const QPoint at = grid->visualRect(At(1, 4)).center();
  QHelpEvent help(QEvent::ToolTip, at, grid->viewport()->mapToGlobal(at));
  QApplication::sendEvent(grid->viewport(), &help);
  EXPECT_EQ(QToolTip::text(), QString::fromUtf8(cases[3].tip));
}

// A window that owns its grid as a member loses the grid before its child widgets:
// the view then shows nothing and must not touch the dead grid, not even on its way out.
TEST_F(GridViewTest, TheGridMayDieBeforeItsView) {
  struct Owner : QWidget {
    ResultsGrid grid;
    TXStringGrid* view = new TXStringGrid(&grid, this);
  };
  auto owner = std::make_unique<Owner>();
  owner->grid.SetCell(1, 1, "held");
  owner->resize(600, 300);
  owner->show();
  Deliver();
  auto cells_gone = std::make_unique<ResultsGrid>();
  auto* orphan = new TXStringGrid(cells_gone.get(), window.get());
  cells_gone->SetCell(1, 1, "soon gone");
  cells_gone.reset();
  EXPECT_FALSE(orphan->model()->data(orphan->model()->index(0, 0)).isValid());
  EXPECT_FALSE(orphan->model()->headerData(0, Qt::Horizontal).isValid());
  orphan->horizontalHeader()->resizeSection(0, 50);
  Deliver();
  EXPECT_FALSE(orphan->grab().isNull());
  owner.reset();  // ~QWidget deletes the view after the member grid is gone
}

// Pixels of a rendered grid: highlight without the focus, window colour, silver grid
// lines, a black-outlined button-face header, and text cut at the cell's edge.
class GridPaintTest : public GridViewTest {
 protected:
  static int RightmostInk(const QImage& image, QRect area, QColor background) {
    int rightmost = -1;
    area &= image.rect();
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) {
        if (image.pixelColor(x, y) != background) rightmost = std::max(rightmost, x);
      }
    }
    return rightmost;
  }
};

TEST_F(GridPaintTest, CellsHeaderAndSelection) {
  cells.SetCell(1, 3, std::string(400, 'W'));
  cells.SetCell(1, 4, "ab");
  cells.SetCell(1, 5, "a&b");
  after->setFocus();  // the current row is highlighted all the same
  Deliver();
  ASSERT_NE(window->focusWidget(), grid);
  const QImage cells_image = grid->viewport()->grab().toImage();
  const QImage header_image = grid->horizontalHeader()->viewport()->grab().toImage();
  const QPalette palette = grid->palette();
  const QColor base = palette.color(QPalette::Active, QPalette::Base);
  const QColor highlight = palette.color(QPalette::Active, QPalette::Highlight);
  const QColor silver(192, 192, 192);
  auto row_top = [](int grid_row) { return (grid_row - 1) * kSection; };

  EXPECT_EQ(cells_image.pixelColor(740, row_top(1) + 20), highlight);
  EXPECT_EQ(cells_image.pixelColor(900, row_top(1) + 20), highlight);
  EXPECT_EQ(cells_image.pixelColor(740, row_top(2) + 20), base);
  EXPECT_EQ(cells_image.pixelColor(747, row_top(2) + 10), silver);  // right grid line
  EXPECT_EQ(cells_image.pixelColor(300, row_top(2) + 24), silver);  // bottom grid line

  // Row 3's long text runs to its cell's right edge and not one pixel further.
  EXPECT_GE(RightmostInk(cells_image, QRect(0, row_top(3), 747, 24), base), 735);
  EXPECT_EQ(RightmostInk(cells_image, QRect(748, row_top(3), 188, 24), base), -1);
  // Text starts 2 pixels in and "&" is drawn, not taken as a mnemonic marker.
  const int ab = RightmostInk(cells_image, QRect(0, row_top(4), 700, 24), base);
  const int a_and_b = RightmostInk(cells_image, QRect(0, row_top(5), 700, 24), base);
  EXPECT_GT(a_and_b, ab + 3);

  const QColor button = palette.color(QPalette::Active, QPalette::Button);
  EXPECT_EQ(header_image.pixelColor(700, 12), button);
  EXPECT_EQ(header_image.pixelColor(747, 12), QColor(Qt::black));
  EXPECT_EQ(header_image.pixelColor(300, 24), QColor(Qt::black));
  EXPECT_EQ(header_image.pixel(300, 0), palette.color(QPalette::Active, QPalette::Light).rgb());  // raised edge
  EXPECT_EQ(header_image.pixel(746, 12), palette.color(QPalette::Active, QPalette::Dark).rgb());
}

// The grid draws its lines as rectangles. Each cell must show what drawing its whole
// text with QPainter's single-line layout, cut at the cell's edge, and its lines as
// lines, shows: the same pixels, highlighted or not. Cases include right-to-left and
// other fonts' characters, a length-variant separator, and runs that kern or shrink
// all the way.
TEST_F(GridPaintTest, CellsShowTheirWholeTextCutAtTheEdge) {
  const std::string quote =
      "Love is patient and kind; it does not envy or boast, it is not arrogant or rude, and it keeps no record";
  std::string long_quote;
  for (int i = 0; i < 12; ++i) long_quote += quote + "\r\n";
  std::string kerned;
  for (int i = 0; i < 120; ++i) kerned += "AVAWTo.Ty,";
  std::string marks;  // every letter with two combining accents: drawn much narrower than its characters' sum
  for (int i = 0; i < 300; ++i) marks += "e\xCC\x81\xCC\x88";
  std::string soft_hyphens;  // U+00AD after each letter: drawn as nothing within a line
  for (int i = 0; i < 200; ++i) soft_hyphens += "x\xC2\xAD";
  const struct {
    const char* name;
    int column;
    std::string text;
  } cases[] = {
      {"short, with a CR LF and a tab", 1, "tab\there & amp\r\nnext line"},
      {"a quote twelve times, CR LF between", 1, long_quote},
      {"kerning pairs", 1, kerned},
      {"combining marks", 1, marks},
      {"soft hyphens", 1, soft_hyphens},
      {"right-to-left past the edge", 1, long_quote + "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
      {"right-to-left first", 1, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D " + long_quote},
      {"another font past the edge", 1, long_quote + "\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80 \xF0\x9D\x92\x9C \xE2\x88\xAB"},
      {"length variants", 1, quote + "\xC2\x9C" + long_quote},
      {"narrow column", 3, long_quote},
      {"links column", 2, std::string(300, 'W')},
  };
  const int first_row = 1;  // the current row: highlighted
  int row = first_row;
  for (const auto& c : cases) {
    cells.SetCell(c.column, row, c.text);
    ++row;
  }
  Deliver();
  const QImage shown = grid->viewport()->grab().toImage();
  ASSERT_GE(shown.height(), row * kSection) << "every case must be on screen";

  QImage expected = shown.copy();
  QPainter painter(&expected);
  painter.setFont(grid->font());
  painter.setLayoutDirection(grid->viewport()->layoutDirection());
  const QPalette palette = grid->palette();
  row = first_row;
  for (const auto& c : cases) {
    const bool current = row == CurrentGridRow();
    const QRect section(grid->columnViewportPosition(c.column - 1), grid->rowViewportPosition(row - 1),
                        grid->columnWidth(c.column - 1), kSection);
    const QRect cell = section.adjusted(0, 0, -1, -1);
    painter.fillRect(cell, palette.color(QPalette::Active, current ? QPalette::Highlight : QPalette::Base));
    painter.save();
    painter.setClipRect(cell);
    painter.setPen(palette.color(QPalette::Active, current ? QPalette::HighlightedText : QPalette::WindowText));
    painter.drawText(cell.adjusted(2, 2, -2, -2), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip,
                     grid->model()->data(At(row, c.column)).toString());
    painter.restore();
    painter.setPen(QColor(192, 192, 192));
    painter.drawLine(section.topRight(), section.bottomRight());
    painter.drawLine(section.bottomLeft(), section.bottomRight());
    ++row;
  }
  painter.end();

  row = first_row;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QRect section(grid->columnViewportPosition(c.column - 1), grid->rowViewportPosition(row - 1),
                        grid->columnWidth(c.column - 1), kSection);
    const QImage got = shown.copy(section), want = expected.copy(section);
    EXPECT_EQ(got, want);
    // The text is there at all: the cell is not only its background and lines.
    EXPECT_GE(RightmostInk(got, QRect(0, 0, section.width() - 1, kSection - 1), got.pixelColor(0, 0)), 4);
    ++row;
  }
}

}  // namespace
}  // namespace snibo
