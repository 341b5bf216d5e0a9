/*
 * Builds the main window in code and moves settings between its widgets and the session's
 * configuration tree. The constructor prepares the session's paths, builds the controls, creates
 * the servers and about windows, then starts the log timer. On the first show, the file is loaded
 * and ConfigToControls fills the port, storage root, folders grid and the servers window's grid.
 * Saving collects everything through Controls, including TServersForm::Rows, rebuilds the tree,
 * writes it, then refills the widgets. Handlers and the servers window share
 * session_.ConfigChanged, which the close handler consults before asking whether to save.
 */
#include "configurator/MainUnit.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "configurator/AboutFormUnit.h"
#include "configurator/BackupServerOptionsUnit.h"
#include "configurator/prompts.h"
#include "configurator/qt_text.h"
#include "configurator/string_grid.h"
#include "foundation/basics.h"
#include "fs/file_helpers.h"
#include "platform/platform.h"

namespace {

// Designed client-area size. The menu bar's height is added to it when the window is sized.
constexpr int kClientWidth = 614;
constexpr int kClientHeight = 542;
// Log polling period. Whether a tick actually reloads the log is decided by TakeLogLoadDue.
constexpr int kTimerMillis = 500;

QString Text(const char16_t* text) { return QString::fromUtf16(text); }

const char16_t kCaption[] = u"Karnhold Конфигуратор";
const char16_t kCloseQuestion[] =
    u"Похоже, что вы вносили изменения в конфигурацию сервиса. Сохранить настройки?";
const char16_t kCloseQuestionCaption[] = u"Что делать?";
const char16_t kRepoDialogTitle[] =
    u"Укажите путь к расположению хранилища резервных копий файлов клиентов вашего сервера";
const char16_t kControlDirDialogTitle[] =
    u"Выберите папку, содержимое которой требует наблюдения и резервного копирования";
const char16_t kNoMessages[] = u"Нет сообщений";

// Captions for the folders grid's three columns. They are written into row 0 only once a first
// data row exists.
QStringList DirsGridCaptions() {
  return {Text(u"Корневая директория"), Text(u"Исключить файлы и папки по имени"),
          Text(u"Исключить файлы по расширению")};
}

}  // namespace

TMainForm::TMainForm(MConfigSession& session, TPrompts& prompts, QWidget* parent)
    : QMainWindow(parent), session_(session), prompts_(prompts) {
  // Session paths are set before anything reads them. The timer starts last, so its first tick
  // finds every widget and the servers window in place.
  InitConfigSession(session_, DataFolderPath());
  BuildControls();
  // Parented to this window, so Qt deletes it with the window. It stays hidden until exec.
  ServersForm = new TServersForm(session_, prompts_, this);
  AboutForm = new TAboutForm(this);
  MainTimer->start();
}

TMainForm::~TMainForm() = default;

void TMainForm::BuildControls() {
  setWindowTitle(Text(kCaption));
  setFont(FormFont(11));
  // System menu and minimise button only: no maximise.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

  AboutMenuItem = menuBar()->addAction(Text(u"О программе"));
  GoToWebMenuItem = menuBar()->addAction(Text(u"Посетить сайт разработчика"));
  connect(AboutMenuItem, &QAction::triggered, this, [this] { AboutMenuItemClick(); });
  connect(GoToWebMenuItem, &QAction::triggered, this, [this] { GoToWebMenuItemClick(); });

  auto* central = new QWidget(this);
  auto* page = new QVBoxLayout(central);
  page->setContentsMargins(8, 6, 8, 8);
  page->setSpacing(6);

  // The local backup server.
  GroupBox1 = new QGroupBox(Text(u"Сервер на этом компьютере"), central);
  auto* serverGrid = new QGridLayout(GroupBox1);
  serverGrid->setContentsMargins(8, 4, 8, 8);
  serverGrid->setHorizontalSpacing(8);
  serverGrid->setVerticalSpacing(3);
  Label2 = new QLabel(Text(u"Порт"), GroupBox1);
  MySrvPortEdit = new QLineEdit(Text(kDesignPortText), GroupBox1);
  // Only digits are accepted, but an empty text still passes. ControlsToConfig reports a port that
  // is not a number.
  MySrvPortEdit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
  MySrvPortEdit->setToolTip(Text(u"Порт вашего сервера. 0 - чтобы отключить."));
  MySrvPortEdit->setFixedWidth(64);
  Label1 = new QLabel(Text(u"Место хранения резервных копий файлов клиентов"), GroupBox1);
  // Read-only: the storage root changes only through the folder picker button.
  RepoDirEdit = new QLineEdit(Text(kStorageRootPlaceholder), GroupBox1);
  RepoDirEdit->setReadOnly(true);
  SrvRepositoryBtn = new QToolButton(GroupBox1);
  SrvRepositoryBtn->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
  SrvRepositoryBtn->setToolTip(Text(u"Укажите путь к хранилищу резервных копий файлов клиентов сервера"));
  SrvRepositoryBtn->setFixedSize(26, 22);
  connect(SrvRepositoryBtn, &QToolButton::clicked, this, [this] { SrvRepositoryBtnClick(); });
  serverGrid->addWidget(Label2, 0, 0);
  serverGrid->addWidget(Label1, 0, 1, 1, 2);
  serverGrid->addWidget(MySrvPortEdit, 1, 0);
  serverGrid->addWidget(RepoDirEdit, 1, 1);
  serverGrid->addWidget(SrvRepositoryBtn, 1, 2);
  serverGrid->setColumnStretch(1, 1);
  page->addWidget(GroupBox1);

  // The watched folders.
  GroupBox2 = new QGroupBox(Text(u"Резервное копирование ваших файлов"), central);
  auto* dirsBox = new QVBoxLayout(GroupBox2);
  dirsBox->setContentsMargins(8, 4, 8, 8);
  dirsBox->setSpacing(3);
  Label3 = new QLabel(
      Text(u"Папки под контролем. Чтобы удалить или добавить, используйте правую кнопку мышки."), GroupBox2);
  Label3->setWordWrap(true);
  UserDirsSG = new TStringGrid(true, GroupBox2);
  UserDirsSG->SetPickerColumn(0);
  UserDirsSG->setFixedHeight(122);
  UserDirsSG->setContextMenuPolicy(Qt::CustomContextMenu);
  UserDirsPopupMenu = new QMenu(this);
  AddDirsMenuItem = UserDirsPopupMenu->addAction(Text(u"Добавить"));
  DelDirsMenuItem = UserDirsPopupMenu->addAction(Text(u"Удалить"));
  connect(AddDirsMenuItem, &QAction::triggered, this, [this] { AddDirsMenuItemClick(); });
  connect(DelDirsMenuItem, &QAction::triggered, this, [this] { DelDirsMenuItemClick(); });
  // The position the signal gives is in viewport coordinates, so it is mapped to global
  // coordinates for popup.
  connect(UserDirsSG, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { UserDirsPopupMenu->popup(UserDirsSG->viewport()->mapToGlobal(at)); });
  connect(UserDirsSG, &TStringGrid::DblClicked, this, [this] { UserDirsSGDblClick(); });
  dirsBox->addWidget(Label3);
  dirsBox->addWidget(UserDirsSG);
  page->addWidget(GroupBox2);

  // The backup servers, and the save button beside them.
  auto* serversRow = new QHBoxLayout();
  serversRow->setSpacing(8);
  GroupBox4 = new QGroupBox(Text(u"Серверы резервного копирования для ваших файлов"), central);
  auto* serversBox = new QHBoxLayout(GroupBox4);
  serversBox->setContentsMargins(8, 4, 8, 8);
  SrvsListLabel = new QLabel(Text(kNoServersYet), GroupBox4);
  SrvsListLabel->setFont(FormFont(11, true));
  SrvsListLabel->setAlignment(Qt::AlignCenter);
  SrvsListLabel->setWordWrap(true);
  SrvsListLabel->setMinimumHeight(34);
  BackupServersSetupBtn = new QPushButton(Text(u"Настроить"), GroupBox4);
  connect(BackupServersSetupBtn, &QPushButton::clicked, this, [this] { BackupServersSetupBtnClick(); });
  serversBox->addWidget(SrvsListLabel, 1);
  serversBox->addWidget(BackupServersSetupBtn, 0, Qt::AlignVCenter);
  SaveConfigButton = new QPushButton(Text(u"Применить все настройки"), central);
  SaveConfigButton->setMinimumHeight(40);
  // 16 pixels wider than the text needs, so the caption is not clipped.
  SaveConfigButton->setMinimumWidth(SaveConfigButton->sizeHint().width() + 16);
  connect(SaveConfigButton, &QPushButton::clicked, this, [this] { SaveConfigButtonClick(); });
  serversRow->addWidget(GroupBox4, 1);
  serversRow->addWidget(SaveConfigButton, 0, Qt::AlignBottom);
  page->addLayout(serversRow);

  // The service's messages; this part takes whatever height the window gains.
  GroupBox3 = new QGroupBox(Text(u"Последние сообщения службы"), central);
  auto* logBox = new QVBoxLayout(GroupBox3);
  logBox->setContentsMargins(8, 4, 8, 8);
  SrvLogMemo = new QPlainTextEdit(GroupBox3);
  SrvLogMemo->setReadOnly(true);
  SrvLogMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  SrvLogMemo->setPlainText(Text(kNoMessages));
  logBox->addWidget(SrvLogMemo);
  // Stretch factor 1: only the log box grows when the window is made taller.
  page->addWidget(GroupBox3, 1);

  setCentralWidget(central);

  MainTimer = new QTimer(this);
  MainTimer->setInterval(kTimerMillis);
  connect(MainTimer, &QTimer::timeout, this, [this] { MainTimerTimer(); });

  // Width fixed; the height may grow from the designed one.
  const int height = kClientHeight + menuBar()->sizeHint().height();
  setFixedWidth(kClientWidth);
  setMinimumHeight(height);
  resize(kClientWidth, height);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - QPoint(kClientWidth / 2, height / 2));
  }
}

// ---------------------------------------------------------------- the document

ConfigControls TMainForm::Controls() const {
  // Folder rows start at 1 so the header row is skipped. Each row gives folder, excluded names and
  // excluded extensions.
  ConfigControls controls;
  controls.portText = ToMString(MySrvPortEdit->text());
  controls.storageRoot = ToMString(RepoDirEdit->text());
  for (int row = 1; row < UserDirsSG->RowCount(); ++row) {
    controls.dirs.push_back({ToMString(UserDirsSG->Cell(0, row)), ToMString(UserDirsSG->Cell(1, row)),
                             ToMString(UserDirsSG->Cell(2, row))});
  }
  controls.servers = ServersForm->Rows();
  return controls;
}

void TMainForm::ConfigToControls() {
  // The picker's start folder is reset to the stored root. The grid is cut back to row 0, and the
  // header is rewritten only when the first folder is added. For example, two folders give
  // RowCount 3, while none leaves a single row.
  const ConfigControls controls = DocumentToControls(session_.ConfigTree);
  MySrvPortEdit->setText(ToQString(controls.portText));
  RepoDirEdit->setText(ToQString(controls.storageRoot));
  repoDialogStart_ = ToQString(controls.storageRoot);
  UserDirsSG->SetRowCount(1);
  for (const DirRow& dir : controls.dirs) {
    const int row = UserDirsSG->RowCount();
    if (row == 1) UserDirsSG->SetHeader(DirsGridCaptions());
    UserDirsSG->SetRowCount(row + 1);
    UserDirsSG->SetCell(0, row, ToQString(dir.folder));
    UserDirsSG->SetCell(1, row, ToQString(dir.ignoreFiles));
    UserDirsSG->SetCell(2, row, ToQString(dir.ignoreExts));
  }
  // The label is refreshed from the servers window's rows after they are refilled.
  ServersForm->FillRows(controls.servers);
  UpdateServersLabel();
}

bool TMainForm::ControlsToConfig() {
  // On failure the tree is left as it was and the reason is shown. The no-servers warning only
  // informs and does not stop the save.
  const BuildResult built = RebuildConfigTree(session_, Controls());
  if (!built.ok) {
    prompts_.ShowMessage(this, Text(kMessageCaption), ToQString(built.error));
    return false;
  }
  if (built.warnNoServers) prompts_.ShowMessage(this, Text(kMessageCaption), Text(kNoServersWarning));
  return true;
}

bool TMainForm::SaveConfig() {
  // Nothing is written when the controls do not convert. A failed write reports the configuration
  // path.
  if (!ControlsToConfig()) return false;
  if (!WriteConfigFile(session_)) {
    prompts_.ShowMessage(this, Text(kMessageCaption), ToQString(WriteFailedMessage(session_.ConfigPath)));
    return false;
  }
  return true;
}

void TMainForm::UpdateServersLabel() { SrvsListLabel->setText(ToQString(ServersLabelText(ServersForm->Rows()))); }

// ---------------------------------------------------------------- handlers

void TMainForm::FormShow() {
  // If loading fails, the controls keep their design values.
  if (LoadConfig(session_)) ConfigToControls();
}

void TMainForm::SaveConfigButtonClick() {
  // A refused save leaves the windows as the user left them.
  if (SaveConfig()) ConfigToControls();
}

void TMainForm::MainTimerTimer() {
  // processEvents below can deliver another timeout while this one is running. The flag makes that
  // nested tick return at once.
  if (timerBusy_) return;
  timerBusy_ = true;
  // A missing log file is not read. A failed read keeps the memo's previous text.
  if (TakeLogLoadDue(session_, platform::CalendarSeconds()) && PathExists(session_.LogPath)) {
    std::vector<MString> lines;
    if (LoadLogLines(session_.LogPath, lines)) {
      QStringList text;
      for (const MString& line : lines) text.append(ToQString(line));
      SrvLogMemo->setPlainText(text.join(QLatin1Char('\n')));
    }
  }
  QCoreApplication::processEvents();
  timerBusy_ = false;
}

void TMainForm::SrvRepositoryBtnClick() {
  // The picker opens at the stored root or the last pick while that folder exists, otherwise at
  // the home folder.
  const QString start = PathExists(ToMString(repoDialogStart_)) ? repoDialogStart_ : QDir::homePath();
  QString chosen;
  if (!prompts_.ChooseFolder(this, Text(kRepoDialogTitle), start, chosen)) return;
  RepoDirEdit->setText(chosen);
  repoDialogStart_ = chosen;
  // Only a confirmed pick marks the settings changed. A cancelled dialog returns before this.
  session_.ConfigChanged = true;
}

void TMainForm::BackupServersSetupBtnClick() {
  // Modal. The servers window sets ConfigChanged itself, so here only the summary label needs
  // refreshing, which happens even when nothing was edited.
  ServersForm->exec();
  UpdateServersLabel();
}

void TMainForm::UserDirsSGDblClick() {
  const int row = UserDirsSG->Row();
  // Only the folder column of data rows opens the picker. Row 0 is the header.
  if (UserDirsSG->Col() != 0 || row < 1) return;
  const QString cell = UserDirsSG->Cell(0, row);
  // Rooted at the computer's root when the cell names no folder yet.
  const QString start = PathExists(ToMString(cell)) ? cell : QDir::rootPath();
  QString chosen;
  if (!prompts_.ChooseFolder(this, Text(kControlDirDialogTitle), start, chosen)) return;
  UserDirsSG->SetCell(0, row, chosen);
  session_.ConfigChanged = true;
}

void TMainForm::AddDirsMenuItemClick() {
  // n is the row count before adding. The header is written when n is below 2. For example, n = 1
  // gives RowCount 2, with captions in row 0 and the placeholder and default exclusions in row 1.
  const int n = UserDirsSG->RowCount();
  UserDirsSG->SetRowCount(n + 1);
  if (n < 2) UserDirsSG->SetHeader(DirsGridCaptions());
  UserDirsSG->SetCell(0, n, Text(kDirRowPlaceholder));
  UserDirsSG->SetCell(1, n, Text(kDefaultIgnoreFiles));
  UserDirsSG->SetCell(2, n, Text(kDefaultIgnoreExts));
  session_.ConfigChanged = true;
}

void TMainForm::DelDirsMenuItemClick() {
  // Row 0 or no current row: nothing is deleted and the flag is untouched.
  const int r = UserDirsSG->Row();
  if (r <= 0) return;
  session_.ConfigChanged = true;
  const int last = UserDirsSG->RowCount() - 1;
  // Later rows are copied up one place, then the last row is dropped. For example, with 4 rows and
  // r = 1, row 2 moves to 1, row 3 moves to 2, and RowCount becomes 3.
  for (int row = r; row < last; ++row) {
    for (int column = 0; column < 3; ++column) UserDirsSG->SetCell(column, row, UserDirsSG->Cell(column, row + 1));
  }
  UserDirsSG->SetRowCount(last);
}

void TMainForm::AboutMenuItemClick() { AboutForm->exec(); }

void TMainForm::GoToWebMenuItemClick() { prompts_.OpenWebAddress(QUrl(QString::fromLatin1(kMakerWebAddress))); }

// ---------------------------------------------------------------- window events

void TMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Loaded once, when the window first appears; a restore from the task bar
  // must not throw away what the user typed.
  if (!shown_) {
    shown_ = true;
    FormShow();
  }
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // The question is asked only when something changed, and the save runs only after a Yes. A No
  // skips the save and lets the window close.
  if (session_.ConfigChanged &&
      prompts_.AskYesNo(this, Text(kCloseQuestionCaption), Text(kCloseQuestion)) && !SaveConfig()) {
    // The user asked to keep the changes and they were not written: the
    // window stays so they are not lost; closing again and answering No
    // leaves without them.
    event->ignore();
    return;
  }
  // The timer is stopped before the window closes, so no tick runs after that.
  MainTimer->stop();
  event->accept();
}
