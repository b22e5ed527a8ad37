/*
 * Shows grid columns 1 to 4 and rows 1 to 499 of a ResultsGrid in a Qt table, with row 0 as its
 * header. Changes in the store reach the model through an observer, are gathered into one range of
 * cells and one of captions, and are signalled together from the event loop. Dragging or resizing
 * a header section goes the other way, into the store, whose notice then brings the view into
 * line. While the view changes the header itself, `adjusting_header_` is set so that this isn't
 * taken for the user's doing.
 */
#include "grid/string_grid_view.h"

#include <QAbstractItemDelegate>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFont>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMetaObject>
#include <QPainter>
#include <QSet>
#include <QToolTip>
#include <qdrawutil.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace snibo {
namespace {

constexpr int kDataColumns = ResultsGrid::kLastDataColumn - ResultsGrid::kFirstDataColumn + 1;
// 499: grid row 0 is the header, so model row r is grid row r + 1.
constexpr int kDataRows = ResultsGrid::kRowCount - 1;
constexpr int kSectionHeight = TXStringGrid::kCellHeight + TXStringGrid::kGridLine;
constexpr int kTextInset = 2;

int GridColumn(int model_column) { return model_column + ResultsGrid::kFirstDataColumn; }
int ModelColumn(int grid_column) { return grid_column - ResultsGrid::kFirstDataColumn; }

QString Display(std::string_view bytes) {
  // Copies the bytes, which matters because CellText's view is valid only until the grid next
  // changes.
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QFont CellFont() {
  QFont font(QStringLiteral("Tahoma"));
  // 8 * 96 / 72 is 10.67, rounded to 11.
  font.setPixelSize(11);  // Tahoma's 8 points at 96 dots an inch
  return font;
}

// A cell's text as the grid draws it on its one line: a CR, LF or tab is a blank.
QString AsShown(QString text) {
  // One character is replaced by one, so CR LF becomes two blanks; the text came by value, so the
  // caller's stays as it was.
  for (QChar& c : text) {
    if (c == u'\r' || c == u'\n' || c == u'\t') c = u' ';
  }
  return text;
}

// Text inside `cell` shrunk by 2 pixels, left and top aligned, on one line, cut at the
// cell's edge without an ellipsis; "&" is an ordinary character here, and a CR, LF or
// tab shows as a blank (QPainter's single-line drawing).
void DrawCellText(QPainter* painter, const QRect& cell, const QString& text, const QColor& colour) {
  painter->save();
  // Intersected, so that a clip already set on the painter still holds. TextDontClip below lets
  // the text run past the inset, and this clip then stops it at the cell's edge.
  painter->setClipRect(cell, Qt::IntersectClip);
  painter->setPen(colour);
  const QRect inner = cell.adjusted(kTextInset, kTextInset, -kTextInset, -kTextInset);
  painter->drawText(inner, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip, text);
  painter->restore();
}

// Draws a data cell and its grid line (right and bottom pixel of the section). The
// current row is highlighted like a selected one, with or without the focus.
class CellDelegate : public QAbstractItemDelegate {
 public:
  explicit CellDelegate(TXStringGrid* grid) : QAbstractItemDelegate(grid), grid_(grid) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QPalette& palette = grid_->palette();
    // The current row is looked up at each paint, so a change of current row needs both whole rows
    // repainted; currentChanged sees to that.
    const bool highlighted =
        option.state.testFlag(QStyle::State_Selected) || index.row() == grid_->currentIndex().row();
    const QRect section = option.rect;
    const QRect cell = section.adjusted(0, 0, -TXStringGrid::kGridLine, -TXStringGrid::kGridLine);
    // The Active colour group is named outright, so the cells look the same when the window is
    // inactive.
    painter->fillRect(cell, palette.color(QPalette::Active, highlighted ? QPalette::Highlight : QPalette::Base));
    const QString text = index.data(Qt::DisplayRole).toString();
    const QColor ink = palette.color(QPalette::Active, highlighted ? QPalette::HighlightedText : QPalette::WindowText);
    DrawCellText(painter, cell, text, ink);
    // The grid line as two one-pixel rectangles: the same pixels as drawn lines, but
    // without the line stroker.
    const QColor silver(192, 192, 192);
    painter->fillRect(QRect(section.right(), section.top(), 1, section.height()), silver);
    // One pixel short of the full width, since the corner pixel belongs to the vertical line
    // above.
    painter->fillRect(QRect(section.left(), section.bottom(), section.width() - 1, 1), silver);
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return {option.rect.width(), kSectionHeight};
  }

 private:
  TXStringGrid* grid_;
};

// The header row, drawn from row 0's cells: button face, raised edges, black outline.
class GridHeader : public QHeaderView {
 public:
  explicit GridHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {}

  QSize sizeHint() const override { return {QHeaderView::sizeHint().width(), kSectionHeight}; }

 protected:
  void paintSection(QPainter* painter, const QRect& section, int logical) const override {
    if (!section.isValid()) return;
    const QPalette& palette = this->palette();
    const QRect cell = section.adjusted(0, 0, -TXStringGrid::kGridLine, -TXStringGrid::kGridLine);
    painter->fillRect(cell, palette.color(QPalette::Active, QPalette::Button));
    qDrawShadePanel(painter, cell, palette, false, 1);
    DrawCellText(painter, cell, model()->headerData(logical, Qt::Horizontal).toString(),
                 palette.color(QPalette::Active, QPalette::WindowText));
    // Saved and restored so that the black pen doesn't carry over into whatever is painted next.
    painter->save();
    painter->setPen(Qt::black);
    painter->drawLine(section.topRight(), section.bottomRight());
    painter->drawLine(section.bottomLeft(), section.bottomRight());
    painter->restore();
  }
};

}  // namespace

// ---- ResultsGridModel ----

ResultsGridModel::ResultsGridModel(ResultsGrid& cells, QObject* parent) : QAbstractTableModel(parent), cells_(&cells) {
  // The callback holds a bare `this`, so it must be removed before the model goes, unless the grid
  // went first.
  observer_ = cells_->AddObserver([this](const GridChange& change) { Heard(change); });
}

ResultsGridModel::~ResultsGridModel() {
  // Null once kGridGone has been heard; the grid must not be called after that.
  if (cells_ != nullptr) cells_->RemoveObserver(observer_);
}

int ResultsGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kDataRows; }

int ResultsGridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kDataColumns; }

QVariant ResultsGridModel::data(const QModelIndex& index, int role) const {
  // checkIndex turns away an invalid index, one of another model and one out of range, so CellText
  // is asked only for shown cells.
  if (role != Qt::DisplayRole || cells_ == nullptr || !checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
  return Display(cells_->CellText(GridColumn(index.column()), index.row() + 1));
}

QVariant ResultsGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal || cells_ == nullptr) return {};
  // Without the lower bound, section -1 would read grid column 0, which is not shown.
  if (section < 0 || section >= kDataColumns) return {};
  return Display(cells_->CellText(GridColumn(section), 0));
}

Qt::ItemFlags ResultsGridModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;  // never editable, never dragged
}

// Translates a store change into model ranges and marks them for the next Flush; only the two
// signals about column places and widths go out at once.
void ResultsGridModel::Heard(const GridChange& change) {
  const auto shown_column = [](int c) { return c >= ResultsGrid::kFirstDataColumn && c <= ResultsGrid::kLastDataColumn; };
  switch (change.kind) {
    case GridChange::Kind::kCells:
    case GridChange::Kind::kRows: {
      // kRows concerns all columns, so its `column` is not looked at.
      const bool one_column = change.kind == GridChange::Kind::kCells;
      // The store also keeps columns and rows outside the shown block; changes wholly out there
      // need no repaint.
      if ((one_column && !shown_column(change.column)) || change.row >= ResultsGrid::kRowCount) return;
      const int left = one_column ? ModelColumn(change.column) : 0;
      const int right = one_column ? ModelColumn(change.column) : kDataColumns - 1;
      if (change.row == 0) MarkHeader(left, right);
      // Cuts the change to the shown data rows. Rows 0 to 600 mark the header and then grid rows 1
      // to 499, model rows 0 to 498; a change of row 0 alone gives top 1 and bottom 0, so no cells
      // are marked.
      const int top = std::max(change.row, 1);
      const int bottom = std::min(change.to, ResultsGrid::kRowCount - 1);
      if (top <= bottom) MarkCells(top - 1, bottom - 1, left, right);
      return;
    }
    case GridChange::Kind::kColumnMoved: {
      // The columns in between shift as well: a move from place 4 to 2 marks model columns 1 to 3.
      const int left = ModelColumn(std::min(change.column, change.to));
      const int right = ModelColumn(std::max(change.column, change.to));
      MarkHeader(left, right);
      MarkCells(0, kDataRows - 1, left, right);
      // Widths travel with their columns, so the view must read them all again.
      emit ColumnsMoved();
      return;
    }
    case GridChange::Kind::kColumnWidth:
      if (shown_column(change.column)) emit ColumnWidthChanged(change.column);
      return;
    case GridChange::Kind::kGridGone:
      // Cleared before marking, so that the repaint finds no store and shows blank cells.
      cells_ = nullptr;
      MarkHeader(0, kDataColumns - 1);
      MarkCells(0, kDataRows - 1, 0, kDataColumns - 1);
      return;
  }
}

// Widens the pending range to the smallest rectangle holding both. Marks at (0, 0) and (10, 3)
// thus repaint rows 0 to 10 in columns 0 to 3: perhaps more than changed, never less.
void ResultsGridModel::MarkCells(int top, int bottom, int left, int right) {
  top_ = std::min(top_, top);
  bottom_ = std::max(bottom_, bottom);
  left_ = std::min(left_, left);
  right_ = std::max(right_, right);
  Post();
}

void ResultsGridModel::MarkHeader(int left, int right) {
  header_left_ = std::min(header_left_, left);
  header_right_ = std::max(header_right_, right);
  Post();
}

void ResultsGridModel::Post() {
  // One queued Flush serves every mark made before it runs, so a batch of cell changes costs a
  // single dataChanged.
  if (posted_) return;
  posted_ = true;
  QMetaObject::invokeMethod(this, &ResultsGridModel::Flush, Qt::QueuedConnection);
}

void ResultsGridModel::Flush() {
  // Reset before the signals go out, so that a change made by a slot posts a Flush of its own.
  posted_ = false;
  if (bottom_ >= 0) {
    // Each exchange takes a bound and sets it back to the empty range, so the next mark starts
    // afresh.
    const QModelIndex top_left = index(std::exchange(top_, INT_MAX), std::exchange(left_, INT_MAX));
    const QModelIndex bottom_right = index(std::exchange(bottom_, -1), std::exchange(right_, -1));
    emit dataChanged(top_left, bottom_right, {Qt::DisplayRole});
  }
  if (header_right_ >= 0) {
    const int left = std::exchange(header_left_, INT_MAX);
    emit headerDataChanged(Qt::Horizontal, left, std::exchange(header_right_, -1));
  }
}

// ---- TXStringGrid ----

TXStringGrid::TXStringGrid(ResultsGrid* cells, QWidget* parent)
    : QTableView(parent), model_(new ResultsGridModel(*cells, this)) {
  // Comes before the header settings below, which would otherwise go to the header this one
  // replaces.
  setHorizontalHeader(new GridHeader(this));
  setModel(model_);
  setItemDelegate(new CellDelegate(this));
  setFont(CellFont());
  horizontalHeader()->setFont(CellFont());

  setShowGrid(false);  // the delegate and the header draw each cell's outline
  setWordWrap(false);
  setCornerButtonEnabled(false);
  setEditTriggers(NoEditTriggers);
  setTabKeyNavigation(false);
  setSelectionBehavior(SelectRows);
  setSelectionMode(ContiguousSelection);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setFrameStyle(QFrame::WinPanel | QFrame::Sunken);

  QHeaderView* rows = verticalHeader();
  rows->hide();  // the hidden column 0
  rows->setMinimumSectionSize(1);
  rows->setDefaultSectionSize(kSectionHeight);
  rows->setSectionResizeMode(QHeaderView::Fixed);

  QHeaderView* header = horizontalHeader();
  header->setSectionsClickable(false);
  header->setHighlightSections(false);
  header->setSectionsMovable(true);
  header->setMinimumSectionSize(kGridLine + 1);
  ApplyWidths();
  connect(header, &QHeaderView::sectionMoved, this, &TXStringGrid::SectionMoved);
  connect(header, &QHeaderView::sectionResized, this, &TXStringGrid::SectionResized);
  connect(model_, &ResultsGridModel::ColumnWidthChanged, this, &TXStringGrid::ApplyWidth);
  connect(model_, &ResultsGridModel::ColumnsMoved, this, &TXStringGrid::ApplyWidths);

  setCurrentIndex(model_->index(0, 0));  // grid row 1
}

void TXStringGrid::ApplyWidth(int grid_column) {
  // Once the grid is gone there is no store to ask, and the header keeps its sizes.
  if (!model_->HasCells()) return;
  const int width = Cells().ColumnWidth(grid_column);
  // resizeSection emits sectionResized straight away; without the flag SectionResized would write
  // the size back to the store.
  adjusting_header_ = true;
  // Stored widths leave out the grid line, so 747 becomes a section of 747 + kGridLine; -1 becomes
  // 0, a column that takes no room.
  horizontalHeader()->resizeSection(ModelColumn(grid_column), width < 0 ? 0 : width + kGridLine);
  adjusting_header_ = false;
}

void TXStringGrid::ApplyWidths() {
  for (int c = ResultsGrid::kFirstDataColumn; c <= ResultsGrid::kLastDataColumn; ++c) ApplyWidth(c);
}

// The header has just shown the section at its new place. Put the header back in
// model order and move the column in the store instead: the store is what the
// commands address by place, and the view follows it.
void TXStringGrid::SectionMoved(int, int old_visual, int new_visual) {
  if (adjusting_header_ || !model_->HasCells()) return;
  adjusting_header_ = true;
  // This emits sectionMoved again, and the flag makes that inner call return at once.
  horizontalHeader()->moveSection(new_visual, old_visual);
  adjusting_header_ = false;
  // Visual places can stand for model columns because the header is always put back in model
  // order. Dragging the first section to third place calls MoveColumn(1, 3); the store's notice
  // then has the cells, captions and widths shown anew.
  Cells().MoveColumn(GridColumn(old_visual), GridColumn(new_visual));
}

void TXStringGrid::SectionResized(int logical, int, int new_size) {
  if (adjusting_header_ || !model_->HasCells()) return;
  // The reverse of ApplyWidth, which the store's notice calls in turn.
  Cells().SetColumnWidth(GridColumn(logical), new_size - kGridLine);
}

// Rows are selected whole, so Left and Right step a row up or down, and Home and End go to the
// first and last row in the same column. With no current cell the column is -1, taken as 0.
QModelIndex TXStringGrid::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
  const int column = std::max(currentIndex().column(), 0);
  switch (action) {
    case MoveLeft:
      return QTableView::moveCursor(MoveUp, modifiers);
    case MoveRight:
      return QTableView::moveCursor(MoveDown, modifiers);
    case MoveHome:
      return model_->index(0, column);
    case MoveEnd:
      return model_->index(kDataRows - 1, column);
    default:
      return QTableView::moveCursor(action, modifiers);
  }
}

// Refuses every trigger, direct calls included, so no editor opens.
bool TXStringGrid::edit(const QModelIndex&, EditTrigger, QEvent*) { return false; }

// Typing letters leaves the current row where it is.
void TXStringGrid::keyboardSearch(const QString&) {}

// The current row is drawn highlighted across all columns, so repaint whole rows.
void TXStringGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QTableView::currentChanged(current, previous);
  if (previous.isValid()) UpdateRow(previous.row());
  if (current.isValid()) UpdateRow(current.row());
}

void TXStringGrid::UpdateRow(int model_row) {
  // The full viewport width, so that each column of the row is covered however far the view is
  // scrolled.
  viewport()->update(QRect(0, rowViewportPosition(model_row), viewport()->width(), rowHeight(model_row)));
}

// One line per row from top to bottom, its four cells parted by three tabs and ended by a line
// feed; empty when there is neither a selection nor a current row.
QString TXStringGrid::SelectedRowsText() const {
  // A set, because several ranges of a selection may touch the same row, which should be copied
  // once.
  QSet<int> touched;
  for (const QItemSelectionRange& range : selectionModel()->selection()) {
    for (int row = range.top(); row <= range.bottom(); ++row) touched.insert(row);
  }
  // The current row is drawn as selected, so with nothing selected it is the one meant.
  if (touched.isEmpty() && currentIndex().isValid()) touched.insert(currentIndex().row());
  // The set has no order of its own, hence the sort.
  QList<int> rows = touched.values();
  std::sort(rows.begin(), rows.end());
  QString text;
  for (const int row : rows) {
    for (int column = 0; column < kDataColumns; ++column) {
      if (column > 0) text += u'\t';
      // A tab or line break inside a cell becomes a blank, so the copied text keeps its columns
      // and rows.
      text += AsShown(model_->index(row, column).data(Qt::DisplayRole).toString());
    }
    text += u'\n';
  }
  return text;
}

void TXStringGrid::CopySelectedRows() const { QGuiApplication::clipboard()->setText(SelectedRowsText()); }

QString TXStringGrid::CellToolTip(const QModelIndex& index) const {
  if (!index.isValid()) return {};
  const QString text = index.data(Qt::DisplayRole).toString();
  // The width DrawCellText has between its insets: a stored width of 64 leaves 60 pixels. Only a
  // text wider than that gets a tip.
  const int room = columnWidth(index.column()) - kGridLine - 2 * kTextInset;
  if (text.isEmpty() || fontMetrics().horizontalAdvance(AsShown(text)) <= room) return {};
  // Characters as a reader counts them: a letter outside the BMP is one, not two.
  const qsizetype characters = text.toUcs4().size();
  const QString length = characters == 1 ? QStringLiteral("1 character") : QStringLiteral("%1 characters").arg(characters);
  // Always rich text, escaped, so that a quote holding "<b>" shows as written.
  return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("<br><br>") + length + QStringLiteral("</qt>");
}

void TXStringGrid::keyPressEvent(QKeyEvent* event) {
  // Caught before the base class, whose own Copy would take just the current cell.
  if (event->matches(QKeySequence::Copy)) {
    CopySelectedRows();
    event->accept();
    return;
  }
  QTableView::keyPressEvent(event);
}

void TXStringGrid::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("GridMenu"));
  // The action lives only as long as the menu, so the shortcut is here mainly to be shown;
  // keyPressEvent handles the key.
  menu.addAction(QStringLiteral("Copy"), this, &TXStringGrid::CopySelectedRows)->setShortcut(QKeySequence::Copy);
  menu.exec(event->globalPos());
}

bool TXStringGrid::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    const auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = indexAt(help->pos());
    const QString tip = CellToolTip(index);
    if (tip.isEmpty()) {
      // Takes away a tip still showing from another cell.
      QToolTip::hideText();
    } else {
      // Given the cell's rectangle, Qt hides the tip once the mouse leaves that cell.
      QToolTip::showText(help->globalPos(), tip, viewport(), visualRect(index));
    }
    // Handled here in full, so the base class doesn't go on to ask for a tip of its own.
    return true;
  }
  return QTableView::viewportEvent(event);
}

}  // namespace snibo
