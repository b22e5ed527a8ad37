#pragma once

#include <QAbstractTableModel>
#include <QTableView>

#include <climits>

#include "grid/results_grid.h"

namespace snibo {

// The data rows 1..499 and data columns 1..4 of a ResultsGrid as a Qt table model:
// model row r is grid row r + 1, model column c is grid column c + 1, and the
// horizontal header is grid row 0. Cells are read from the store on every call.
//
// The store tells of changes as they happen; the model gathers them and announces them
// in one dataChanged / headerDataChanged when the event loop next runs (a command's
// wait for a transfer or its return), so that a command emptying 499 rows costs one repaint
// and a cell past row 499 costs none. Column moves and widths are announced at once.
class ResultsGridModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // Once `cells` is destroyed the model shows empty cells and headers.
  explicit ResultsGridModel(ResultsGrid& cells, QObject* parent = nullptr);
  ~ResultsGridModel() override;

  ResultsGrid& Cells() const { return *cells_; }
  bool HasCells() const { return cells_ != nullptr; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 signals:
  void ColumnWidthChanged(int grid_column);
  void ColumnsMoved();

 private:
  void Heard(const GridChange& change);
  void MarkCells(int top, int bottom, int left, int right);
  void MarkHeader(int left, int right);
  void Post();
  void Flush();

  ResultsGrid* cells_;  // null once the grid is gone
  int observer_ = 0;
  bool posted_ = false;
  int top_ = INT_MAX, bottom_ = -1, left_ = INT_MAX, right_ = -1;  // model cells to announce
  int header_left_ = INT_MAX, header_right_ = -1;
};

// The results grid on screen: a table view over a ResultsGrid with the look and the
// keys of the window's grid. Whole rows are selected, the current row always shows in
// the highlight colours, nothing is ever edited, Tab leaves the grid, and dragging a
// column header to another place moves that column in the store.
//
// Sections are one grid line wider than the cell widths kept in the store (a cell of
// width 747 takes a 748-pixel section, its grid line drawn in the last pixel); rows
// take 25 pixels: a 24-pixel cell and its line.
//
// Ctrl+C, or "Copy" on the grid's context menu, puts on the clipboard the rows that
// the selection touches (the current row when nothing is selected), in row order:
// one line each, its four data columns in their order joined by tabs, each cell as
// the grid shows it (a CR, LF or tab in it as a blank). A cell whose text is cut
// off at its column's edge shows its whole text as a tooltip, with its length in
// characters ("143 characters").
class TXStringGrid : public QTableView {
  Q_OBJECT

 public:
  static constexpr int kCellHeight = 24;
  static constexpr int kGridLine = 1;

  // Use Cells() only while `cells` lives; the view itself may outlive it.
  explicit TXStringGrid(ResultsGrid* cells, QWidget* parent = nullptr);

  ResultsGrid& Cells() const { return model_->Cells(); }

  void keyboardSearch(const QString& search) override;  // typed characters are ignored

  // What Copy puts on the clipboard: each line followed by "\n".
  QString SelectedRowsText() const;
  // Copies SelectedRowsText() to the clipboard.
  void CopySelectedRows() const;
  // The tooltip of a cell: its whole text and its length, or "" when the text fits.
  QString CellToolTip(const QModelIndex& index) const;

 protected:
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  void ApplyWidth(int grid_column);
  void ApplyWidths();
  void SectionMoved(int logical, int old_visual, int new_visual);
  void SectionResized(int logical, int old_size, int new_size);
  void UpdateRow(int model_row);

  ResultsGridModel* model_;
  bool adjusting_header_ = false;  // our own header changes are not the user's
};

}  // namespace snibo
