// TStringGrid: the text grid of the configurator's windows, on a
// QTableWidget, addressed the way the windows' rules speak of it: cells by
// (column, row), row 0 the fixed header once captions are written into it,
// data rows 1 .. RowCount() - 1, and a current row.
//
// The header row is shown as the table's header; the data rows are the
// table's rows. Until a header is set the grid shows no header and no rows.
// User-interface thread only.
#pragma once

#include <QStringList>
#include <QTableWidget>

class TStringGrid : public QTableWidget {
  Q_OBJECT

 public:
  // Three columns of default width 200, rows 16 pixels high, columns
  // resizable. editable: the cells are edited in place.
  TStringGrid(bool editable, QWidget* parent);

  // Rows, the header row included; at least 1.
  int RowCount() const { return rowCount() + 1; }
  // Rows beyond count are dropped, new ones start empty. When the first
  // data row appears and no cell is current, the first data row becomes
  // current (without Clicked), as a fresh grid starts there.
  void SetRowCount(int count);
  // Makes row 0 the fixed header holding captions.
  void SetHeader(const QStringList& captions);
  bool HasHeader() const { return hasHeader_; }

  // Empty for a cell outside the grid.
  QString Cell(int column, int row) const;
  // Ignored for a cell outside the grid.
  void SetCell(int column, int row, const QString& text);

  // The current row (1 .. RowCount() - 1), or 0 when no data row is current.
  int Row() const;
  // The current column, or -1.
  int Col() const { return currentColumn(); }
  // Makes a data row current (in the current column, else the first);
  // emits Clicked when that changes the current cell.
  void SetRow(int row);

  // A double click in this column only reports DblClicked; elsewhere it also
  // opens the in-place editor of an editable grid. -1: no such column.
  void SetPickerColumn(int column) { pickerColumn_ = column; }

  // A free integer for the owner's use (non-zero while a row is being
  // added, in the servers window).
  int Tag = 0;

 signals:
  // A cell was clicked, or the current cell changed by the keyboard or by
  // SetRow (a click that moves the current cell may report twice).
  void Clicked();
  // A cell was double-clicked (it is current by then).
  void DblClicked();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  bool hasHeader_ = false;
  bool editable_ = false;
  int pickerColumn_ = -1;
  int silent_ = 0;  // > 0 while the grid itself moves the current cell
};
