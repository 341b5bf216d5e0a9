/*
 * Implements TStringGrid on QTableWidget by shifting every row by one: grid row r is table row r -
 * 1, and grid row 0 is read from the horizontal header item. SetRowCount puts an item in every
 * cell, so SetCell and Cell can use item() directly. The silent_ counter keeps Clicked from firing
 * while the grid moves its own current cell. Double clicks go through mouseDoubleClickEvent, so
 * the picker column reports DblClicked without opening the editor.
 */
#include "configurator/string_grid.h"

#include <QHeaderView>
#include <QMouseEvent>

namespace {

constexpr int kColumns = 3;
constexpr int kColumnWidth = 200;
constexpr int kRowHeight = 16;

}  // namespace

// The table starts with zero rows, so RowCount() is 1: only the header row, which stays hidden
// until SetHeader.
TStringGrid::TStringGrid(bool editable, QWidget* parent) : QTableWidget(0, kColumns, parent), editable_(editable) {
  verticalHeader()->hide();
  verticalHeader()->setMinimumSectionSize(kRowHeight);
  verticalHeader()->setDefaultSectionSize(kRowHeight);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setMinimumSectionSize(16);
  horizontalHeader()->setDefaultSectionSize(kColumnWidth);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  horizontalHeader()->hide();
  setShowGrid(true);
  setWordWrap(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectItems);
  // In an editable grid a double click, the edit key or any typed key opens the editor. Otherwise
  // no trigger opens it.
  setEditTriggers(editable ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                 QAbstractItemView::AnyKeyPressed
                           : QAbstractItemView::NoEditTriggers);
  // This fires for keyboard moves, clicks, SetRow and setCurrentCell. Only SetRowCount silences
  // it.
  connect(this, &QTableWidget::currentCellChanged, this, [this](int, int, int, int) {
    if (silent_ == 0) emit Clicked();
  });
  // A click on the current cell changes nothing but is still a click.
  connect(this, &QTableWidget::cellClicked, this, [this](int row, int) {
    // On release the clicked row is already current, because the press made it current. A click
    // that moved the current cell therefore reports from both handlers.
    if (row == currentRow()) emit Clicked();
  });
}

void TStringGrid::SetRowCount(int count) {
  // For example, SetRowCount(4) leaves three table rows, which are data rows 1 .. 3. A count of 0
  // or less acts as 1, the header alone.
  if (count < 1) count = 1;
  // Shrinking the table or calling setCurrentCell below can fire currentCellChanged, and that must
  // not reach the owner as a Clicked.
  ++silent_;
  setRowCount(count - 1);
  for (int row = 0; row < rowCount(); ++row) {
    for (int column = 0; column < kColumns; ++column) {
      // Only missing items are made, so surviving rows keep their text. After this loop no cell in
      // range is null, which SetCell relies on.
      if (item(row, column) == nullptr) {
        auto* cell = new QTableWidgetItem();
        // Edit triggers are already off in a read-only grid. Clearing the flag on each item keeps
        // the cells from being edited by any other route too.
        if (!editable_) cell->setFlags(cell->flags() & ~Qt::ItemIsEditable);
        setItem(row, column, cell);
      }
    }
  }
  if (rowCount() > 0 && currentRow() < 0) setCurrentCell(0, 0);
  --silent_;
}

void TStringGrid::SetHeader(const QStringList& captions) {
  setHorizontalHeaderLabels(captions);
  horizontalHeader()->show();
  hasHeader_ = true;
  // A face wider than the designed one must not cut the captions off: such
  // a column starts as wide as its caption.
  for (int column = 0; column < kColumns; ++column) {
    // The hint is the caption measured in the header's font. A column is only widened, so a column
    // that is already wider keeps its width.
    const int needed = horizontalHeader()->sectionSizeHint(column);
    if (columnWidth(column) < needed) setColumnWidth(column, needed);
  }
}

QString TStringGrid::Cell(int column, int row) const {
  // Before SetHeader, row 0 reads empty even where Qt would supply a caption of its own.
  if (column < 0 || column >= kColumns) return QString();
  if (row == 0) {
    const QTableWidgetItem* caption = horizontalHeaderItem(column);
    return hasHeader_ && caption != nullptr ? caption->text() : QString();
  }
  // A row past the end, or below 0, has no item, so the result is empty.
  const QTableWidgetItem* cell = item(row - 1, column);
  return cell != nullptr ? cell->text() : QString();
}

void TStringGrid::SetCell(int column, int row, const QString& text) {
  // Row 0 is not writable here; captions change only through SetHeader.
  if (column < 0 || column >= kColumns || row < 1 || row >= RowCount()) return;
  item(row - 1, column)->setText(text);
}

// Table row 2 being current gives Row() == 3.
int TStringGrid::Row() const { return currentRow() < 0 ? 0 : currentRow() + 1; }

void TStringGrid::SetRow(int row) {
  if (row < 1 || row >= RowCount()) return;
  // Keeping the current column means a row change does not jump sideways. This call is not
  // silenced, so a changed cell emits Clicked.
  setCurrentCell(row - 1, currentColumn() < 0 ? 0 : currentColumn());
}

void TStringGrid::mouseDoubleClickEvent(QMouseEvent* event) {
  // A double click outside any cell gets Qt's default handling and no DblClicked.
  const QModelIndex index = indexAt(event->position().toPoint());
  if (!index.isValid()) {
    QTableWidget::mouseDoubleClickEvent(event);
    return;
  }
  // The cell is made current before DblClicked, so a handler's Row() and Col() name the clicked
  // cell. If that cell moved, Clicked fires first.
  setCurrentCell(index.row(), index.column());
  // Skipping the base handler is what keeps the editor closed in the picker column.
  if (index.column() != pickerColumn_) QTableWidget::mouseDoubleClickEvent(event);
  emit DblClicked();
}
