// The main window, headless: design values, saving through the button and
// the close question, the folder rows, the servers label, the log memo, and
// the documents it writes.
#include "configurator/MainUnit.h"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include <QAction>
#include <QCoreApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "configurator/AboutFormUnit.h"
#include "configurator/BackupServerOptionsUnit.h"
#include "configurator/string_grid.h"
#include "configurator/windows_test_support.h"
#include "platform/filesystem.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

// Turns UTF-8 literals into QString so expectations compare directly with widget text.
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }
// Turns an MString read from a saved document back into UTF-8 so stored values compare as
// std::string.
std::string S(const MString& text) { return text.ToUtf8(); }

// Each test gets a fresh data folder, scripted prompts and session. The window is built only when
// Open is called, so a test can write Config.bin beforehand.
class MainFormTest : public ::testing::Test {
 protected:
  // Log tests freeze the calendar; unfreezing here keeps a frozen clock from reaching the next
  // test.
  void TearDown() override { platform::UnfreezeClocks(); }

  // Builds and shows the window; showing it loads Config.bin.
  void Open() {
    // The window uses the fixture's session and prompts, so the test can read ConfigChanged and
    // the recorded dialogs afterwards. Calling Open again replaces the previous window.
    form = std::make_unique<TMainForm>(session, prompts);
    // The tests tick the timer themselves.
    form->MainTimer->stop();
    form->show();
  }

  // Saving drops folder rows and storage roots that do not exist on disk, so tests that expect a
  // stored path first create a real folder.
  std::string Folder(const std::string& name) {
    const std::string path = data.Dir().File(name);
    EXPECT_TRUE(platform::CreateFolder(path)) << path;
    return path;
  }

  // Double-clicks a cell of the folders grid (row 1 is the first data row).
  void DoubleClickCell(int column, int row) {
    TStringGrid* grid = form->UserDirsSG;
    // Grid row 1 is model row 0 because the header row is shown in the horizontal header, not in
    // the model.
    const QRect cell = grid->visualRect(grid->model()->index(row - 1, column));
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
  }

  // Replaces a cell's text by typing into its in-place editor, one key
  // event per character, and confirms with Enter.
  void TypeIntoCell(int column, int row, const QString& text) {
    TStringGrid* grid = form->UserDirsSG;
    grid->setCurrentCell(row - 1, column);
    // F2 opens the in-place editor the way a user would. The editor is then found as a child of
    // the viewport.
    QTest::keyClick(grid, Qt::Key_F2);
    auto* editor = grid->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    // Selecting everything first makes the typed text replace the old cell text instead of being
    // inserted into it.
    editor->selectAll();
    krn_test::TypeText(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    // The delegate commits and closes the editor from the event loop.
    QCoreApplication::processEvents();
    // Flushing the deferred delete removes the closed editor, so the next findChild cannot return
    // a stale editor.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void TypePort(const QString& text) {
    // The text is typed key by key, not set directly, so the field's digits-only filter applies to
    // it.
    form->MySrvPortEdit->clear();
    krn_test::TypeText(form->MySrvPortEdit, text);
  }

  // Adds a folder row and picks folder for it through the grid's picker.
  void AddFolderRow(const std::string& folder) {
    // The new row is appended last, and RowCount includes the header. After the first add,
    // RowCount is 2, so the new row is 1.
    form->AddDirsMenuItemClick();
    const int row = form->UserDirsSG->RowCount() - 1;
    // The answer is queued before the double-click, so the scripted picker returns this folder.
    prompts.folders.push_back(Q(folder));
    DoubleClickCell(0, row);
  }

  // Clicks the real button, so the button's connection to the save slot is exercised too.
  void ClickSave() { QTest::mouseClick(form->SaveConfigButton, Qt::LeftButton); }

  // Loads what the window wrote, with the service's loader.
  bool LoadSaved(MVarArray& tree) { return tree.LoadFromFile(MString::FromUtf8(data.ConfigPath())); }

  bool ConfigExists() { return platform::EntryExists(data.ConfigPath()); }

  void WriteConfig(MVarArray& tree) { ASSERT_TRUE(tree.SaveToFile(MString::FromUtf8(data.ConfigPath()))); }

  // Runs a modal window's exec() and closes it from inside its loop.
  template <class Closer>
  static void WhileModal(Closer close) {
    // A zero-delay shot runs only once the modal loop processes events. It must be queued before
    // the call that opens the modal window, because that call blocks until the window closes.
    QTimer::singleShot(0, close);
  }

  // Holds Config.bin and the service log for this test only.
  krn_test::DataFolder data;
  // Records questions, messages, folder picks and opened addresses, and supplies the scripted
  // answers.
  krn_test::ScriptedPrompts prompts;
  MConfigSession session;
  // Reset between opens so the next Open loads the document afresh.
  std::unique_ptr<TMainForm> form;
};

// ---------------------------------------------------------------- design values

TEST_F(MainFormTest, ShowsItsDesignValuesWithoutADocument) {
  Open();
  EXPECT_EQ(form->windowTitle(), Q("Karnhold Конфигуратор"));
  EXPECT_EQ(form->GroupBox1->title(), Q("Сервер на этом компьютере"));
  EXPECT_EQ(form->Label2->text(), Q("Порт"));
  EXPECT_EQ(form->MySrvPortEdit->text(), Q("4321"));
  EXPECT_EQ(form->MySrvPortEdit->toolTip(), Q("Порт вашего сервера. 0 - чтобы отключить."));
  EXPECT_EQ(form->Label1->text(), Q("Место хранения резервных копий файлов клиентов"));
  EXPECT_EQ(form->RepoDirEdit->text(), Q("...Выберите расположение для резервных копий..."));
  EXPECT_TRUE(form->RepoDirEdit->isReadOnly());
  EXPECT_EQ(form->SrvRepositoryBtn->toolTip(), Q("Укажите путь к хранилищу резервных копий файлов клиентов сервера"));
  EXPECT_EQ(form->GroupBox2->title(), Q("Резервное копирование ваших файлов"));
  EXPECT_EQ(form->Label3->text(),
            Q("Папки под контролем. Чтобы удалить или добавить, используйте правую кнопку мышки."));
  EXPECT_EQ(form->GroupBox4->title(), Q("Серверы резервного копирования для ваших файлов"));
  EXPECT_EQ(form->SrvsListLabel->text(), Q("Пока еще не настроены"));
  EXPECT_TRUE(form->SrvsListLabel->font().bold());
  EXPECT_EQ(form->BackupServersSetupBtn->text(), Q("Настроить"));
  EXPECT_EQ(form->SaveConfigButton->text(), Q("Применить все настройки"));
  EXPECT_EQ(form->GroupBox3->title(), Q("Последние сообщения службы"));
  EXPECT_EQ(form->SrvLogMemo->toPlainText(), Q("Нет сообщений"));
  EXPECT_TRUE(form->SrvLogMemo->isReadOnly());
  EXPECT_EQ(form->AboutMenuItem->text(), Q("О программе"));
  EXPECT_EQ(form->GoToWebMenuItem->text(), Q("Посетить сайт разработчика"));
  EXPECT_EQ(form->AddDirsMenuItem->text(), Q("Добавить"));
  EXPECT_EQ(form->DelDirsMenuItem->text(), Q("Удалить"));
  // The timer ticks every 500 ms; reading the log is throttled separately, to more than 30
  // seconds, by TakeLogLoadDue.
  EXPECT_EQ(form->MainTimer->interval(), 500);
  // Only the header row exists, and it shows no header until the first folder row is added.
  EXPECT_EQ(form->UserDirsSG->RowCount(), 1);
  EXPECT_FALSE(form->UserDirsSG->HasHeader());
  EXPECT_EQ(form->font().pixelSize(), 11);

  // Width fixed at 614; the height starts at 542 below the menu and may grow.
  EXPECT_EQ(form->minimumWidth(), 614);
  EXPECT_EQ(form->maximumWidth(), 614);
  EXPECT_EQ(form->width(), 614);
  EXPECT_EQ(form->centralWidget()->height(), 542);
  // After showing, the minimum height equals the height, so the window cannot shrink below its
  // starting size.
  EXPECT_EQ(form->minimumHeight(), form->height());
  EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);

  EXPECT_FALSE(form->ServersForm->isVisible());
  EXPECT_FALSE(form->AboutForm->isVisible());
  // Loading at show time must not count as a change.
  EXPECT_FALSE(session.ConfigChanged);
}

TEST_F(MainFormTest, ClosingRightAfterStartAsksNothing) {
  Open();
  // Nothing marked the configuration as changed, so closing asks no question and writes no file.
  EXPECT_TRUE(form->close());
  EXPECT_TRUE(prompts.questions.empty());
  EXPECT_FALSE(ConfigExists());
}

TEST_F(MainFormTest, ADamagedDocumentKeepsTheDesignValues) {
  // The file cannot be loaded as a document, so the controls keep their design values.
  krn_test::WriteWholeFile(data.ConfigPath(), {0x09, 0, 0, 0, 1, 2, 3});
  Open();
  EXPECT_EQ(form->MySrvPortEdit->text(), Q("4321"));
  EXPECT_EQ(form->RepoDirEdit->text(), Q("...Выберите расположение для резервных копий..."));
}

// ---------------------------------------------------------------- the port

TEST_F(MainFormTest, PortTextsAreClampedWhenSaved) {
  struct Case {
    const char* typed;
    int32_t stored;
  } const cases[] = {{"0", 1}, {"70000", 65535}, {"4321", 4321}};
  for (const Case& c : cases) {
    Open();
    TypePort(Q(c.typed));
    // Typing into the port field is not a change of its own.
    EXPECT_FALSE(session.ConfigChanged);
    ClickSave();
    MVarArray tree;
    ASSERT_TRUE(LoadSaved(tree)) << c.typed;
    const MVariant& port = tree.Child(MVariant(u"Server")).Child(MVariant(u"Port")).Value;
    // The port is stored as an integer, not as the text typed.
    EXPECT_EQ(port.Type(), mvtInt);
    EXPECT_EQ(port.ToInt(), c.stored) << c.typed;
    // The window is refilled from what was stored.
    EXPECT_EQ(form->MySrvPortEdit->text(), QString::number(c.stored)) << c.typed;
    EXPECT_TRUE(prompts.messages.empty());
  }
}

TEST_F(MainFormTest, AnEmptyPortStopsTheSaveWithAMessage) {
  Open();
  // Adding a row sets ConfigChanged, so the test can check that a refused save leaves it set.
  form->AddDirsMenuItemClick();
  ASSERT_TRUE(session.ConfigChanged);
  TypePort(QString());
  ClickSave();
  ASSERT_EQ(prompts.messages.size(), 1u);
  // StrToInt rejects empty text, and the message quotes the text, which here is empty.
  EXPECT_EQ(prompts.messages[0].text, Q("'' не является допустимым целым числом"));
  // The tree is built aside and copied only on success, so nothing reaches the file.
  EXPECT_FALSE(ConfigExists());
  EXPECT_TRUE(session.ConfigChanged);
  // The rows stay as the user left them.
  EXPECT_EQ(form->UserDirsSG->RowCount(), 2);
}

TEST_F(MainFormTest, ThePortFieldTakesDigitsOnly) {
  Open();
  TypePort(Q("4a3-б 2"));
  // Only the digits survive the filter: 4, 3 and 2.
  EXPECT_EQ(form->MySrvPortEdit->text(), Q("432"));
}

// ---------------------------------------------------------------- folder rows

TEST_F(MainFormTest, AddingAFolderRowWritesTheHeaderAndTheDefaults) {
  Open();
  // The first added row also fills in the header captions.
  form->AddDirsMenuItemClick();
  TStringGrid* grid = form->UserDirsSG;
  ASSERT_EQ(grid->RowCount(), 2);
  EXPECT_TRUE(grid->HasHeader());
  const char* const header[] = {"Корневая директория", "Исключить файлы и папки по имени",
                                "Исключить файлы по расширению"};
  const char* const row[] = {"Даблклик для выбора папки", "release;debug;.svn;__history;__recovery",
                             "tmp;obj;tds;ild;ils;ilf;ilc"};
  for (int column = 0; column < 3; ++column) {
    EXPECT_EQ(grid->Cell(column, 0), Q(header[column]));
    EXPECT_EQ(grid->Cell(column, 1), Q(row[column]));
    // 200 by default, wider where the caption needs it in this face.
    EXPECT_GE(grid->columnWidth(column), 200);
    EXPECT_GE(grid->columnWidth(column), grid->horizontalHeader()->sectionSizeHint(column));
  }
  EXPECT_EQ(grid->horizontalHeader()->defaultSectionSize(), 200);
  EXPECT_EQ(grid->rowHeight(0), 16);
  EXPECT_TRUE(session.ConfigChanged);
}

TEST_F(MainFormTest, ListsAreLowerCasedInAToZAndTrimmedWhenSaved) {
  const std::string folder = Folder("docs");
  // No answers are queued, because saving here must ask no question.
  prompts.answers = {};
  Open();
  AddFolderRow(folder);
  ASSERT_EQ(form->UserDirsSG->Cell(0, 1), Q(folder));
  // Leading and trailing spaces and mixed case test the cleanup done at save time.
  TypeIntoCell(1, 1, Q(" Debug;OBJ;ТЕМП "));
  TypeIntoCell(2, 1, Q("\tTMP;Ёлка "));
  // The grid keeps the raw text; cleanup happens only when the document is built.
  ASSERT_EQ(form->UserDirsSG->Cell(1, 1), Q(" Debug;OBJ;ТЕМП "));
  prompts.answers = {};
  ClickSave();
  // One folder and no server: the warning, and the file all the same.
  ASSERT_EQ(prompts.messages.size(), 1u);
  EXPECT_EQ(prompts.messages[0].text,
            Q("Внимание! Вы не указали серверы резервного хранения для ваших файлов!\n"
              "Пожалуйста, настройте хотя бы один сервер."));
  MVarArray tree;
  ASSERT_TRUE(LoadSaved(tree));
  MVarArray& dir = tree.Child(MVariant(u"Dirs")).Child(MVariant(MString::FromUtf8(folder)));
  EXPECT_EQ(dir.Child(MVariant(u"IgnoreFiles")).Value.Type(), mvtString);
  // LowerAsciiLetters lowers only A to Z, so " Debug;OBJ;ТЕМП " becomes " debug;obj;ТЕМП ", which
  // TrimControls then trims to "debug;obj;ТЕМП".
  EXPECT_EQ(S(dir.Child(MVariant(u"IgnoreFiles")).Value.ToString()), "debug;obj;ТЕМП");
  // The leading tab is trimmed because TrimControls drops every code unit up to the space, and the
  // Cyrillic letters keep their case.
  EXPECT_EQ(S(dir.Child(MVariant(u"IgnoreExts")).Value.ToString()), "tmp;Ёлка");
  // Refilled from the stored document.
  EXPECT_EQ(form->UserDirsSG->Cell(1, 1), Q("debug;obj;ТЕМП"));
  // A successful write clears the change flag.
  EXPECT_FALSE(session.ConfigChanged);
}

TEST_F(MainFormTest, DuplicateFoldersKeepTheLaterRow) {
  const std::string folder = Folder("same");
  Open();
  AddFolderRow(folder);
  // Both rows name the same folder, so both map to one key under Dirs.
  AddFolderRow(folder);
  TypeIntoCell(1, 1, Q("first"));
  TypeIntoCell(1, 2, Q("second"));
  ClickSave();
  MVarArray tree;
  ASSERT_TRUE(LoadSaved(tree));
  MVarArray& dirs = tree.Child(MVariant(u"Dirs"));
  ASSERT_EQ(dirs.Count(), 1);
  // The second row's values overwrite the first's, because the later Child call reuses the same
  // node.
  EXPECT_EQ(S(dirs.ChildAt(0).Child(MVariant(u"IgnoreFiles")).Value.ToString()), "second");
  // After the save the grid is refilled from the document, so it shows the header and one data
  // row.
  EXPECT_EQ(form->UserDirsSG->RowCount(), 2);
}

TEST_F(MainFormTest, DoubleClickPicksAFolderOnlyInTheFirstColumnOfADataRow) {
  const std::string folder = Folder("picked");
  const std::string other = Folder("other");
  Open();
  form->AddDirsMenuItemClick();
  // Cleared here so the test can see whether the double-clicks below mark a change.
  session.ConfigChanged = false;
  // Columns 1 and 2 and the header do nothing.
  DoubleClickCell(1, 1);
  DoubleClickCell(2, 1);
  // Before the header double-click and the direct slot call, the current cell is set to a
  // non-first column, where no picker may open.
  form->UserDirsSG->setCurrentCell(0, 1);
  QTest::mouseDClick(form->UserDirsSG->horizontalHeader()->viewport(), Qt::LeftButton, Qt::NoModifier,
                     QPoint(20, 5));
  form->UserDirsSG->setCurrentCell(0, 2);
  form->UserDirsSGDblClick();
  EXPECT_TRUE(prompts.folderPicks.empty());
  EXPECT_FALSE(session.ConfigChanged);

  // A cancelled picker changes nothing; the placeholder names no folder,
  // so the picker opens at the root.
  prompts.folders = {QString()};
  DoubleClickCell(0, 1);
  // The picker was opened once, with its caption and starting folder recorded.
  ASSERT_EQ(prompts.folderPicks.size(), 1u);
  EXPECT_EQ(prompts.folderPicks[0].caption,
            Q("Выберите папку, содержимое которой требует наблюдения и резервного копирования"));
  // The placeholder text names no folder, so the picker starts at the root.
  EXPECT_EQ(prompts.folderPicks[0].text, Q("/"));
  EXPECT_EQ(form->UserDirsSG->Cell(0, 1), Q("Даблклик для выбора папки"));
  EXPECT_FALSE(session.ConfigChanged);

  prompts.folders = {Q(folder)};
  // Picking a folder writes it into the cell and marks a change.
  DoubleClickCell(0, 1);
  EXPECT_EQ(form->UserDirsSG->Cell(0, 1), Q(folder));
  EXPECT_TRUE(session.ConfigChanged);
  // A cell that names a folder is where the picker opens.
  prompts.folders = {Q(other)};
  DoubleClickCell(0, 1);
  EXPECT_EQ(prompts.folderPicks.back().text, Q(folder));
  EXPECT_EQ(form->UserDirsSG->Cell(0, 1), Q(other));
  EXPECT_EQ(prompts.unexpected, 0);
}

TEST_F(MainFormTest, DeletingRowOneOfThreeMovesTheOthersUp) {
  Open();
  for (int i = 0; i < 3; ++i) form->AddDirsMenuItemClick();
  // Each row is labelled so the test can see which rows moved.
  for (int row = 1; row <= 3; ++row) form->UserDirsSG->SetCell(0, row, QString("row%1").arg(row));
  session.ConfigChanged = false;
  // Selects the first data row for deletion.
  form->UserDirsSG->SetRow(1);
  form->DelDirsMenuItemClick();
  TStringGrid* grid = form->UserDirsSG;
  ASSERT_EQ(grid->RowCount(), 3);
  EXPECT_EQ(grid->Cell(0, 1), Q("row2"));
  EXPECT_EQ(grid->Cell(0, 2), Q("row3"));
  // The default lists move up with their row.
  EXPECT_EQ(grid->Cell(1, 2), Q("release;debug;.svn;__history;__recovery"));
  EXPECT_TRUE(session.ConfigChanged);

  // The header row cannot be deleted.
  form->DelDirsMenuItemClick();
  form->DelDirsMenuItemClick();
  ASSERT_EQ(grid->RowCount(), 1);
  session.ConfigChanged = false;
  // With only the header left, deleting does nothing and marks no change.
  form->DelDirsMenuItemClick();
  EXPECT_EQ(grid->RowCount(), 1);
  EXPECT_EQ(grid->Cell(0, 0), Q("Корневая директория"));
  EXPECT_FALSE(session.ConfigChanged);
}

// ---------------------------------------------------------------- closing

TEST_F(MainFormTest, ClosingAfterAddingARowAsksAndYesSavesWithoutTheUnpickedRow) {
  const std::string folder = Folder("kept");
  Open();
  AddFolderRow(folder);
  form->AddDirsMenuItemClick();  // never picked
  // Answers Yes to the save question.
  prompts.answers = {true};
  EXPECT_TRUE(form->close());
  ASSERT_EQ(prompts.questions.size(), 1u);
  EXPECT_EQ(prompts.questions[0].caption, Q("Что делать?"));
  EXPECT_EQ(prompts.questions[0].text,
            Q("Похоже, что вы вносили изменения в конфигурацию сервиса. Сохранить настройки?"));
  MVarArray tree;
  ASSERT_TRUE(LoadSaved(tree));
  MVarArray& dirs = tree.Child(MVariant(u"Dirs"));
  // The unpicked row still holds placeholder text, which is no existing path, so the build skips
  // it.
  ASSERT_EQ(dirs.Count(), 1);
  EXPECT_EQ(S(dirs.ChildAt(0).Key.ToString()), folder);
  EXPECT_FALSE(session.ConfigChanged);
}

TEST_F(MainFormTest, ClosingWithNoLeavesTheDocumentAsItWas) {
  Open();
  form->AddDirsMenuItemClick();
  // Answers No, so the window closes without writing.
  prompts.answers = {false};
  EXPECT_TRUE(form->close());
  EXPECT_EQ(prompts.questions.size(), 1u);
  EXPECT_FALSE(ConfigExists());
}

// Grid edits do not set ConfigChanged, so closing asks nothing and the stored bytes stay the same.
TEST_F(MainFormTest, TypingInAGridCellAloneAsksNothingAndIsLostOnClose) {
  const std::string folder = Folder("docs");
  MVarArray stored;
  stored.Child(MVariant(u"Server")).Child(MVariant(u"Port")).Value = MVariant(4321);
  MVarArray& dir = stored.Child(MVariant(u"Dirs")).Child(MVariant(MString::FromUtf8(folder)));
  dir.Child(MVariant(u"IgnoreFiles")).Value = MVariant(u"a");
  dir.Child(MVariant(u"IgnoreExts")).Value = MVariant(u"b");
  WriteConfig(stored);
  const std::vector<uint8_t> before = krn_test::ReadWholeFile(data.ConfigPath());
  Open();
  TypeIntoCell(1, 1, Q("changed"));
  EXPECT_FALSE(session.ConfigChanged);
  EXPECT_TRUE(form->close());
  EXPECT_TRUE(prompts.questions.empty());
  EXPECT_EQ(krn_test::ReadWholeFile(data.ConfigPath()), before);

  // The same edit with the save button is kept.
  form.reset();
  // Reopening loads the stored document again, so the same cell starts from the stored value.
  Open();
  TypeIntoCell(1, 1, Q("changed"));
  ClickSave();
  MVarArray tree;
  ASSERT_TRUE(LoadSaved(tree));
  EXPECT_EQ(S(tree.Child(MVariant(u"Dirs")).ChildAt(0).Child(MVariant(u"IgnoreFiles")).Value.ToString()), "changed");
}

TEST_F(MainFormTest, ASaveRefusedAtCloseKeepsTheWindowOpen) {
  Open();
  // Adds a row so closing asks the question, then empties the port so the save fails.
  form->AddDirsMenuItemClick();
  TypePort(QString());
  prompts.answers = {true};
  // Yes was answered, but the build refused the empty port; close returns false and the message
  // was shown.
  EXPECT_FALSE(form->close());
  EXPECT_EQ(prompts.messages.size(), 1u);
  EXPECT_FALSE(ConfigExists());
  // Answering No the next time leaves without saving.
  prompts.answers = {false};
  EXPECT_TRUE(form->close());
  EXPECT_FALSE(ConfigExists());
}

// ---------------------------------------------------------------- storage root

TEST_F(MainFormTest, TheStorageRootIsPickedAndStoredOnlyWhenItExists) {
  const std::string root = Folder("store");
  Open();
  // An empty answer stands for a cancelled picker, which leaves the field and the change flag as
  // they were.
  prompts.folders = {QString()};
  form->SrvRepositoryBtnClick();
  EXPECT_FALSE(session.ConfigChanged);
  ASSERT_EQ(prompts.folderPicks.size(), 1u);
  EXPECT_EQ(prompts.folderPicks[0].caption,
            Q("Укажите путь к расположению хранилища резервных копий файлов клиентов вашего сервера"));
  prompts.folders = {Q(root)};
  // The second pick goes through the button's click, which must reach the same slot.
  QTest::mouseClick(form->SrvRepositoryBtn, Qt::LeftButton);
  EXPECT_EQ(form->RepoDirEdit->text(), Q(root));
  EXPECT_TRUE(session.ConfigChanged);
  ClickSave();
  MVarArray tree;
  ASSERT_TRUE(LoadSaved(tree));
  const MVariant& stored = tree.Child(MVariant(u"Server")).Child(MVariant(u"StorageRoot")).Value;
  EXPECT_EQ(stored.Type(), mvtString);
  EXPECT_EQ(S(stored.ToString()), root);

  // A root that went away is dropped, and the field then shows it empty.
  ASSERT_TRUE(platform::RemoveFolder(root));
  // The root no longer exists, so ControlsToDocument skips it.
  ClickSave();
  ASSERT_TRUE(LoadSaved(tree));
  // A negative index from FindChild means StorageRoot is absent from the saved Server section.
  EXPECT_LT(tree.Child(MVariant(u"Server")).FindChild(MVariant(u"StorageRoot"), false), 0);
  // The window is refilled from a document without StorageRoot, so the field shows empty text.
  EXPECT_EQ(form->RepoDirEdit->text(), QString());
}

// ---------------------------------------------------------------- servers

TEST_F(MainFormTest, TheServersLabelFollowsTheGridOrder) {
  Open();
  TServersForm* servers = form->ServersForm;
  const std::pair<const char*, const char*> rows[] = {{"nas1", "4321"}, {"10.0.0.5", "5000"}};
  for (const auto& [host, port] : rows) {
    servers->SrvHostEdit->setText(Q(host));
    servers->SrvPortEdit->setText(Q(port));
    servers->AddRowBitBtnClick();
  }
  // The close is queued before the servers window opens modally, and runs from inside its loop.
  WhileModal([servers] { QTest::mouseClick(servers->CloseBitBtn, Qt::LeftButton); });
  QTest::mouseClick(form->BackupServersSetupBtn, Qt::LeftButton);
  EXPECT_FALSE(servers->isVisible());
  // The label joins host:port pairs with "; " in grid order.
  EXPECT_EQ(form->SrvsListLabel->text(), Q("nas1:4321; 10.0.0.5:5000"));
}

TEST_F(MainFormTest, HostsAreTrimmedAndDuplicatesKeepTheLaterRow) {
  Open();
  TServersForm* servers = form->ServersForm;
  struct Row {
    const char* host;
    const char* port;
    int speed;
  } const rows[] = {{" nas1 ", "4321", 0}, {"   ", "5000", 0}, {"nas1", "7000", 2}};
  for (const Row& row : rows) {
    servers->SrvHostEdit->setText(Q(row.host));
    servers->SrvPortEdit->setText(Q(row.port));
    servers->NetSpeedCB->setCurrentIndex(row.speed);
    servers->AddRowBitBtnClick();
  }
  ClickSave();
  MVarArray tree;
  ASSERT_TRUE(LoadSaved(tree));
  MVarArray& clients = tree.Child(MVariant(u"Clients"));
  ASSERT_EQ(clients.Count(), 1);
  EXPECT_EQ(S(clients.ChildAt(0).Key.ToString()), "nas1");
  // The later row wins: its port 7000 overwrites 4321.
  EXPECT_EQ(clients.ChildAt(0).Value.ToInt(), 7000);
  // Speed choice index 2 is the 100 KB choice, whose text starts with 100, so 100000 is stored.
  EXPECT_EQ(clients.ChildAt(0).Child(MVariant(u"Speed")).Value.ToInt(), 100000);
  // Refilled: one row, and the label with it.
  EXPECT_EQ(servers->SrvListSG->RowCount(), 2);
  EXPECT_EQ(form->SrvsListLabel->text(), Q("nas1:7000"));
}

TEST_F(MainFormTest, StoredSpeedsAreShownByRangeAndStoredBackAsTheirChoice) {
  MVarArray stored;
  stored.Child(MVariant(u"Server")).Child(MVariant(u"Port")).Value = MVariant(4321);
  // The speeds 0, 250000 and 600000 fall into the three display ranges of SpeedChoiceText.
  const std::pair<const char16_t*, int32_t> clients[] = {{u"a", 0}, {u"b", 250000}, {u"c", 600000}};
  for (const auto& [host, speed] : clients) {
    MVarArray& client = stored.Child(MVariant(u"Clients")).Child(MVariant(host));
    client.Value = MVariant(4321);
    client.Child(MVariant(u"Speed")).Value = MVariant(speed);
  }
  WriteConfig(stored);
  Open();
  TStringGrid* grid = form->ServersForm->SrvListSG;
  // The header row plus three clients.
  ASSERT_EQ(grid->RowCount(), 4);
  EXPECT_EQ(grid->Cell(0, 0), Q("Имя хоста или IP"));
  EXPECT_EQ(grid->Cell(1, 0), Q("TCP порт сервера"));
  EXPECT_EQ(grid->Cell(2, 0), Q("Скорость передачи"));
  EXPECT_EQ(grid->Cell(2, 1), Q("Максимальная"));
  EXPECT_EQ(grid->Cell(2, 2), Q("100 килобайт в секунду"));
  // 600000 is above 500000, so it shows as 1 MB; 250000 is not, so it shows as 100 KB.
  EXPECT_EQ(grid->Cell(2, 3), Q("1 мегабайт в секунду"));
  EXPECT_EQ(form->SrvsListLabel->text(), Q("a:4321; b:4321; c:4321"));
  ClickSave();
  MVarArray tree;
  ASSERT_TRUE(LoadSaved(tree));
  // Only the choice is stored back: 250000 returns as 100000 and 600000 as 1000000.
  const std::pair<const char16_t*, int32_t> back[] = {{u"a", 0}, {u"b", 100000}, {u"c", 1000000}};
  for (const auto& [host, speed] : back) {
    EXPECT_EQ(tree.Child(MVariant(u"Clients")).Child(MVariant(host)).Child(MVariant(u"Speed")).Value.ToInt(), speed);
  }
}

TEST_F(MainFormTest, SavingWithoutRowsWritesTheThreeSectionsAndNoWarning) {
  Open();
  ClickSave();
  // The no-servers warning needs at least one stored folder, so an empty save shows none.
  EXPECT_TRUE(prompts.messages.empty());
  MVarArray tree;
  ASSERT_TRUE(LoadSaved(tree));
  ASSERT_EQ(tree.Count(), 3);
  EXPECT_EQ(tree.Child(MVariant(u"Dirs")).Count(), 0);
  EXPECT_EQ(tree.Child(MVariant(u"Clients")).Count(), 0);
  // Server holds only Port, because the placeholder storage root names no existing path.
  EXPECT_EQ(tree.Child(MVariant(u"Server")).Count(), 1);
}

// ---------------------------------------------------------------- the log memo

TEST_F(MainFormTest, TheLogIsReadAtOnceThenAboutEveryThirtyOneSeconds) {
  const int64_t start = 1'800'000'000;
  // With the calendar frozen, TakeLogLoadDue sees times the test controls.
  platform::FreezeCalendar(start);
  Open();
  // Without a log the memo keeps its text.
  form->MainTimerTimer();
  // This first tick is due, but no log file exists, so the memo keeps its text.
  EXPECT_EQ(form->SrvLogMemo->toPlainText(), Q("Нет сообщений"));

  const std::string first = "02.01.2027 10:00:01 > Служба запущена\n02.01.2027 10:00:00 ERROR > old\n";
  krn_test::WriteWholeFile(data.LogPath(), std::vector<uint8_t>(first.begin(), first.end()));
  // 31 seconds is more than the 30-second gap, so the next tick reads the new file.
  platform::AdvanceCalendar(31);
  form->MainTimerTimer();
  EXPECT_EQ(form->SrvLogMemo->toPlainText(),
            Q("02.01.2027 10:00:01 > Служба запущена\n02.01.2027 10:00:00 ERROR > old"));

  const std::string second = "02.01.2027 10:01:00 > Новое сообщение\n";
  krn_test::WriteWholeFile(data.LogPath(), std::vector<uint8_t>(second.begin(), second.end()));
  // Exactly 30 seconds is not more than 30, so the tick skips reading and the old text stays.
  platform::AdvanceCalendar(30);
  form->MainTimerTimer();
  EXPECT_EQ(form->SrvLogMemo->toPlainText(),
            Q("02.01.2027 10:00:01 > Служба запущена\n02.01.2027 10:00:00 ERROR > old"));
  // One more second makes the gap 31, so the rewritten log is read.
  platform::AdvanceCalendar(1);
  form->MainTimerTimer();
  EXPECT_EQ(form->SrvLogMemo->toPlainText(), Q("02.01.2027 10:01:00 > Новое сообщение"));
}

TEST_F(MainFormTest, TheFirstTickReadsTheLogAtOnce) {
  const std::string log = "one\n";
  krn_test::WriteWholeFile(data.LogPath(), std::vector<uint8_t>(log.begin(), log.end()));
  platform::FreezeCalendar(1'800'000'000);
  Open();
  // The first tick reads at once, without waiting for the gap.
  form->MainTimerTimer();
  EXPECT_EQ(form->SrvLogMemo->toPlainText(), Q("one"));
}

// ---------------------------------------------------------------- menus

TEST_F(MainFormTest, TheMenusOpenTheWebAddressAndTheAboutWindow) {
  Open();
  // The scripted prompts record the address instead of opening it.
  form->GoToWebMenuItem->trigger();
  ASSERT_EQ(prompts.opened.size(), 1u);
  EXPECT_EQ(prompts.opened[0], QUrl(QString::fromLatin1(kMakerWebAddress)));

  bool wasModal = false;
  TAboutForm* about = form->AboutForm;
  // Checks from inside the modal loop that the About window is both visible and modal; FormClick
  // then closes it.
  WhileModal([about, &wasModal] {
    wasModal = about->isVisible() && about->isModal();
    about->FormClick();
  });
  form->AboutMenuItem->trigger();
  EXPECT_TRUE(wasModal);
  EXPECT_FALSE(about->isVisible());
}

TEST_F(MainFormTest, ThePopupMenuOfTheGridAddsAndDeletesRows) {
  Open();
  form->AddDirsMenuItem->trigger();
  form->AddDirsMenuItem->trigger();
  EXPECT_EQ(form->UserDirsSG->RowCount(), 3);
  form->DelDirsMenuItem->trigger();
  EXPECT_EQ(form->UserDirsSG->RowCount(), 2);
  // The grid's context menu is shown by the window's own handler, not Qt's default.
  EXPECT_EQ(form->UserDirsSG->contextMenuPolicy(), Qt::CustomContextMenu);
}

// ---------------------------------------------------------------- krnctl

// Runs the built krnctl with the test's data folder; its exit code.
int Krnctl(const std::vector<std::string>& args) { return krn_test::RunProgram(KRNCTL_PATH, args).code; }

TEST_F(MainFormTest, KrnctlAndTheWindowWriteTheSameBytes) {
  const std::string root = Folder("store");
  const std::string docs = Folder("docs");
  const std::string src = Folder("src");

  Open();
  TypePort(Q("5000"));
  prompts.folders = {Q(root)};
  form->SrvRepositoryBtnClick();
  AddFolderRow(src);
  AddFolderRow(docs);
  TypeIntoCell(1, 2, Q(" Debug;OBJ;ТЕМП "));
  TypeIntoCell(2, 2, Q("TMP"));
  TServersForm* servers = form->ServersForm;
  // The client port 70000 is typed out of range on purpose; after the reload the label shows it as
  // 65535.
  const std::tuple<const char*, const char*, int> rows[] = {{" nas1 ", "4321", 2}, {"10.0.0.5", "70000", 0}};
  for (const auto& [host, port, speed] : rows) {
    servers->SrvHostEdit->setText(Q(host));
    servers->SrvPortEdit->setText(Q(port));
    servers->NetSpeedCB->setCurrentIndex(speed);
    servers->AddRowBitBtnClick();
  }
  ClickSave();
  ASSERT_TRUE(prompts.messages.empty());
  const std::vector<uint8_t> byWindow = krn_test::ReadWholeFile(data.ConfigPath());
  ASSERT_FALSE(byWindow.empty());
  form->close();
  form.reset();

  ASSERT_TRUE(platform::RemoveFile(data.ConfigPath()));
  // The commands run in a different order from the window's rows, so equal bytes show that the
  // order rows were added in does not change the file.
  const std::vector<std::vector<std::string>> commands = {
      {"client", "add", "10.0.0.5", "70000", "--speed", "max"},
      {"dir", "add", docs, "--ignore-files", " Debug;OBJ;ТЕМП ", "--ignore-exts", "TMP"},
      {"server", "--port", "5000", "--storage", root},
      {"client", "add", " nas1 ", "4321", "--speed", "100kb"},
      {"dir", "add", src},
  };
  // Each command must exit with 0, because later commands add to what earlier ones wrote.
  for (const auto& command : commands) ASSERT_EQ(Krnctl(command), 0) << command[0];
  EXPECT_EQ(krn_test::ReadWholeFile(data.ConfigPath()), byWindow);

  // And the window, opening what krnctl wrote and saving it unchanged,
  // writes it again byte for byte.
  Open();
  EXPECT_EQ(form->SrvsListLabel->text(), Q("10.0.0.5:65535; nas1:4321"));
  // Removed so the save below must recreate the file from the reloaded controls.
  ASSERT_TRUE(platform::RemoveFile(data.ConfigPath()));
  ClickSave();
  EXPECT_EQ(krn_test::ReadWholeFile(data.ConfigPath()), byWindow);
}

}  // namespace
