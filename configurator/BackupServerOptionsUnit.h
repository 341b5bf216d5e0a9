// TServersForm: the servers window, the working copy of the list of backup
// servers that receive this computer's files. The main window opens it
// modally, fills its grid from the document and reads the grid back when
// saving; the window itself neither loads nor saves. User-interface thread
// only; its message boxes go through the TPrompts it was given.
#pragma once

#include <vector>

#include <QDialog>

#include "configurator/config_document.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TPrompts;
class TStringGrid;

class TServersForm : public QDialog {
  Q_OBJECT

 public:
  // Created hidden; session and prompts must outlive it.
  TServersForm(MConfigSession& session, TPrompts& prompts, QWidget* parent);

  // The grid's data rows as shown.
  std::vector<ServerRow> Rows() const;
  // Replaces the grid's rows (row count 1, then one row per server; the
  // header row before the first).
  void FillRows(const std::vector<ServerRow>& servers);

  // ---- handlers
  // Copies the current row into the edit fields and enables Apply.
  void SrvListSGClick();
  // Writes the edit fields into the current row; marks the settings changed.
  void ApplyRowBitBtnClick();
  // Adds a row filled from the edit fields.
  void AddRowBitBtnClick();
  // Deletes the current row.
  void DelRowBitBtnClick();
  void CloseBitBtnClick();

  // ---- controls
  QLabel* SrvHostEditLabel;
  QLineEdit* SrvHostEdit;
  QLabel* SrvPortEditLabel;
  QLineEdit* SrvPortEdit;
  QLabel* Label1;
  QComboBox* NetSpeedCB;
  QPushButton* AddRowBitBtn;
  QPushButton* ApplyRowBitBtn;
  TStringGrid* SrvListSG;
  QPushButton* DelRowBitBtn;
  QPushButton* CloseBitBtn;
  QLabel* Label2;

 private:
  void ShowHeader();

  MConfigSession& session_;
  TPrompts& prompts_;
};
