// TMainForm: the configurator's main window. It shows and edits the local
// backup server's port and storage root, the watched folders with their
// exclusion lists and (through TServersForm) the backup servers, saves them
// to Config.bin, and shows the service's latest log messages.
//
// The handlers carry the names of the window's events so that tests (and
// readers) can drive them directly; every dialog and message box goes
// through the TPrompts given at construction. User-interface thread only.
#pragma once

#include <QMainWindow>

#include "configurator/config_document.h"

class QAction;
class QCloseEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QShowEvent;
class QTimer;
class QToolButton;
class TAboutForm;
class TPrompts;
class TServersForm;
class TStringGrid;

// The maker's web address that the menu opens.
inline constexpr char kMakerWebAddress[] = "https://karnhold.example.org/";
// The caption of the configurator's message boxes other than the close question.
inline constexpr char16_t kMessageCaption[] = u"KRN";

class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  // Computes the data folder's paths into session (creating the folder),
  // builds the window, then the servers and about windows (hidden), and
  // starts the log timer. session and prompts must outlive the window.
  TMainForm(MConfigSession& session, TPrompts& prompts, QWidget* parent = nullptr);
  ~TMainForm() override;

  // ---- operations on the document
  // Fills this window and the servers window's grid from ConfigTree.
  void ConfigToControls();
  // Rebuilds ConfigTree from the two windows; false (tree as it was, the
  // reason shown) when a port is not a number. Shows the no-servers warning.
  bool ControlsToConfig();
  // ControlsToConfig, then writes ConfigPath and clears ConfigChanged. False,
  // with the reason shown and ConfigChanged kept, when nothing was written.
  bool SaveConfig();
  void UpdateServersLabel();
  // The windows' content as ControlsToConfig reads it.
  ConfigControls Controls() const;

  // ---- handlers
  void FormShow();
  void SaveConfigButtonClick();
  void MainTimerTimer();
  void SrvRepositoryBtnClick();
  void BackupServersSetupBtnClick();
  void UserDirsSGDblClick();
  void AddDirsMenuItemClick();
  void DelDirsMenuItemClick();
  void AboutMenuItemClick();
  void GoToWebMenuItemClick();

  // ---- controls
  QGroupBox* GroupBox1;
  QLabel* Label2;
  QLineEdit* MySrvPortEdit;
  QLabel* Label1;
  QLineEdit* RepoDirEdit;
  QToolButton* SrvRepositoryBtn;
  QGroupBox* GroupBox2;
  QLabel* Label3;
  TStringGrid* UserDirsSG;
  QGroupBox* GroupBox4;
  QLabel* SrvsListLabel;
  QPushButton* BackupServersSetupBtn;
  QPushButton* SaveConfigButton;
  QGroupBox* GroupBox3;
  QPlainTextEdit* SrvLogMemo;
  QTimer* MainTimer;
  QAction* AboutMenuItem;
  QAction* GoToWebMenuItem;
  QMenu* UserDirsPopupMenu;
  QAction* AddDirsMenuItem;
  QAction* DelDirsMenuItem;

  TServersForm* ServersForm;
  TAboutForm* AboutForm;

 protected:
  void showEvent(QShowEvent* event) override;
  // FormClose: asks whether to save when something changed.
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();

  MConfigSession& session_;
  TPrompts& prompts_;
  // Where the storage folder picker opens: the stored root, then the last pick.
  QString repoDialogStart_;
  bool timerBusy_ = false;
  bool shown_ = false;
};
