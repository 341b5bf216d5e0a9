// The servers window, headless: its texts, adding, applying, clicking and
// deleting rows, and what each does to the changed flag.
#include "configurator/BackupServerOptionsUnit.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "configurator/string_grid.h"
#include "configurator/windows_test_support.h"

namespace {

// Turns UTF-8 literals into QString so the expectations can be compared directly with the window's
// Cyrillic texts.
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// Each test gets a fresh session, a fresh set of scripted prompts and a fresh form, so the changed
// flag and the grid never carry over from one test to the next.
class ServersFormTest : public ::testing::Test {
 protected:
  // Fills the three edit fields and calls the Add handler directly. speed is a combo index: 0 to 2
  // for the three items checked in ShowsItsDesignValues.
  void Add(const char* host, const char* port, int speed) {
    form.SrvHostEdit->setText(Q(host));
    form.SrvPortEdit->setText(Q(port));
    form.NetSpeedCB->setCurrentIndex(speed);
    form.AddRowBitBtnClick();
  }

  // Clicks a data row (row 1 is the first) as the user would.
  void ClickRow(int row) {
    TStringGrid* grid = form.SrvListSG;
    // Grid rows count the header as row 0, but the model's index starts at the first data row,
    // hence row - 1.
    const QRect cell = grid->visualRect(grid->model()->index(row - 1, 0));
    // The click goes through the viewport at the cell's centre, so the form reacts through the
    // grid's own click path, as it would for a user. This is why Apply is enabled afterwards.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
  }

  // prompts and session are declared before form, so they are built first and destroyed last, as
  // the form's constructor requires.
  krn_test::ScriptedPrompts prompts;
  MConfigSession session;
  TServersForm form{session, prompts, nullptr};
};

// A fresh window holds only the one header-less row, with Apply disabled and the second speed
// (index 1) preselected.
TEST_F(ServersFormTest, ShowsItsDesignValues) {
  EXPECT_EQ(form.windowTitle(), Q("Серверы резервного хранения"));
  EXPECT_TRUE(form.windowFlags() & Qt::Tool);
  EXPECT_EQ(form.width(), 628);
  EXPECT_EQ(form.height(), 261);
  EXPECT_EQ(form.font().pixelSize(), 11);
  EXPECT_EQ(form.SrvHostEditLabel->text(), Q("Имя хоста или IP адрес сервера"));
  EXPECT_EQ(form.SrvHostEdit->text(), Q("localhost"));
  EXPECT_EQ(form.SrvPortEditLabel->text(), Q("TCP Порт"));
  EXPECT_EQ(form.SrvPortEdit->text(), Q("4321"));
  EXPECT_EQ(form.Label1->text(), Q("Ограничение скорости передачи"));
  ASSERT_EQ(form.NetSpeedCB->count(), 3);
  EXPECT_EQ(form.NetSpeedCB->itemText(0), Q("Максимальная"));
  EXPECT_EQ(form.NetSpeedCB->itemText(1), Q("1 мегабайт в секунду"));
  EXPECT_EQ(form.NetSpeedCB->itemText(2), Q("100 килобайт в секунду"));
  EXPECT_EQ(form.NetSpeedCB->currentIndex(), 1);
  EXPECT_EQ(form.AddRowBitBtn->text(), Q("Добавить"));
  EXPECT_EQ(form.ApplyRowBitBtn->text(), Q("Применить"));
  EXPECT_FALSE(form.ApplyRowBitBtn->isEnabled());
  EXPECT_EQ(form.DelRowBitBtn->text(), Q("Удалить"));
  EXPECT_EQ(form.CloseBitBtn->text(), Q("Закрыть"));
  EXPECT_EQ(form.Label2->text(),
            Q("Укажите один или несколько серверов, на которых будут храниться резервные копии ваших файлов. "
              "Убедитесь, что они доступны (не заблокированы антивирусами или фаерволами, а также правилами "
              "маршрутизации в сети). На каждом из указанных компьютеров должна быть установлена и настроена "
              "программа KRN.\n"
              "*можно настроить резервное копирование на этот же компьютер, используя имя localhost."));
  EXPECT_TRUE(form.Label2->alignment() & Qt::AlignRight);
  EXPECT_EQ(form.SrvListSG->RowCount(), 1);
  EXPECT_EQ(form.SrvListSG->editTriggers(), QAbstractItemView::NoEditTriggers);
}

// The initial fields are localhost, 4321 and speed index 1. A real click on Add grows the grid
// from 1 to 2 rows, and the header captions appear in row 0 only now. Cell takes the column first,
// then the row.
TEST_F(ServersFormTest, AddingFromTheInitialFieldsMakesTheHeaderAndOneRow) {
  QTest::mouseClick(form.AddRowBitBtn, Qt::LeftButton);
  TStringGrid* grid = form.SrvListSG;
  ASSERT_EQ(grid->RowCount(), 2);
  EXPECT_EQ(grid->Cell(0, 0), Q("Имя хоста или IP"));
  EXPECT_EQ(grid->Cell(1, 0), Q("TCP порт сервера"));
  EXPECT_EQ(grid->Cell(2, 0), Q("Скорость передачи"));
  EXPECT_EQ(grid->Cell(0, 1), Q("localhost"));
  EXPECT_EQ(grid->Cell(1, 1), Q("4321"));
  EXPECT_EQ(grid->Cell(2, 1), Q("1 мегабайт в секунду"));
  EXPECT_TRUE(session.ConfigChanged);
  // Adding moved the current row without copying it into the fields.
  EXPECT_FALSE(form.ApplyRowBitBtn->isEnabled());
  EXPECT_EQ(form.SrvListSG->Tag, 0);
}

// Out-of-range numbers are clamped without any message: 0 becomes 1, 99999 becomes 65535, and 5000
// stays as it is. Each Add appends a row, so the newest one is RowCount - 1.
TEST_F(ServersFormTest, PortsAreClampedWhenARowIsFilled) {
  const std::pair<const char*, const char*> cases[] = {{"0", "1"}, {"99999", "65535"}, {"5000", "5000"}};
  for (const auto& [typed, shown] : cases) {
    Add("nas1", typed, 0);
    const int row = form.SrvListSG->RowCount() - 1;
    // Streaming typed labels a failure with the port that was entered.
    EXPECT_EQ(form.SrvListSG->Cell(1, row), Q(shown)) << typed;
  }
  EXPECT_TRUE(prompts.messages.empty());
}

// The host text goes into the grid untrimmed, and a second identical Add is accepted, giving the
// header plus two rows.
TEST_F(ServersFormTest, HostsKeepTheirBlanksInTheGrid) {
  Add(" nas1 ", "4321", 0);
  EXPECT_EQ(form.SrvListSG->Cell(0, 1), Q(" nas1 "));
  Add(" nas1 ", "4321", 0);
  EXPECT_EQ(form.SrvListSG->RowCount(), 3);  // the same host may stand twice
}

// The host is written before the port is parsed. An empty port therefore leaves the row half
// updated, with the new host but the old port 4321 and the old speed text of index 2. Exactly one
// message is reported.
TEST_F(ServersFormTest, AnEmptyPortIsRefusedAfterTheHostWasWritten) {
  Add("first", "4321", 2);
  // Applying to the existing row: the host changes, port and speed stay.
  ClickRow(1);
  form.SrvHostEdit->setText(Q("second"));
  form.SrvPortEdit->clear();
  form.NetSpeedCB->setCurrentIndex(0);
  form.ApplyRowBitBtnClick();
  ASSERT_EQ(prompts.messages.size(), 1u);
  EXPECT_EQ(prompts.messages[0].text, Q("'' не является допустимым целым числом"));
  EXPECT_EQ(form.SrvListSG->Cell(0, 1), Q("second"));
  EXPECT_EQ(form.SrvListSG->Cell(1, 1), Q("4321"));
  EXPECT_EQ(form.SrvListSG->Cell(2, 1), Q("100 килобайт в секунду"));
  // A row added that way keeps empty port and speed cells, and the tag is
  // back to 0.
  form.AddRowBitBtnClick();
  EXPECT_EQ(form.SrvListSG->RowCount(), 3);
  EXPECT_EQ(form.SrvListSG->Cell(0, 2), Q("second"));
  EXPECT_EQ(form.SrvListSG->Cell(1, 2), QString());
  EXPECT_EQ(form.SrvListSG->Cell(2, 2), QString());
  EXPECT_EQ(form.SrvListSG->Tag, 0);
}

// Row 2's speed cell is overwritten with text that matches no combo item. The click on row 2 is
// still expected to give index 0. The combo is reset to 1 before each click so that the change is
// visible.
TEST_F(ServersFormTest, ClickingARowCopiesItIntoTheFields) {
  Add("a", "1000", 2);
  Add("b", "2000", 0);
  form.SrvListSG->SetCell(2, 2, Q("something else"));
  form.SrvHostEdit->clear();
  struct Case {
    int row;
    const char* host;
    const char* port;
    int speed;
  } const cases[] = {{1, "a", "1000", 2}, {2, "b", "2000", 0}};
  for (const Case& c : cases) {
    form.NetSpeedCB->setCurrentIndex(1);
    ClickRow(c.row);
    EXPECT_EQ(form.SrvHostEdit->text(), Q(c.host));
    EXPECT_EQ(form.SrvPortEdit->text(), Q(c.port));
    EXPECT_EQ(form.NetSpeedCB->currentIndex(), c.speed);
    EXPECT_TRUE(form.ApplyRowBitBtn->isEnabled());
  }
  // Apply writes the fields into the current row.
  form.SrvHostEdit->setText(Q("c"));
  // Apply clamps too: 70000 becomes 65535. The flag is cleared first so the check shows that Apply
  // itself set it.
  form.SrvPortEdit->setText(Q("70000"));
  form.NetSpeedCB->setCurrentIndex(1);
  session.ConfigChanged = false;
  QTest::mouseClick(form.ApplyRowBitBtn, Qt::LeftButton);
  EXPECT_EQ(form.SrvListSG->Cell(0, 2), Q("c"));
  EXPECT_EQ(form.SrvListSG->Cell(1, 2), Q("65535"));
  EXPECT_EQ(form.SrvListSG->Cell(2, 2), Q("1 мегабайт в секунду"));
  EXPECT_TRUE(session.ConfigChanged);
}

// Deleting the last data row brings RowCount back to 1 but keeps the header captions in row 0.
TEST_F(ServersFormTest, DeletingTheOnlyRowLeavesTheHeaderAndDisablesApply) {
  Add("nas1", "4321", 1);
  ClickRow(1);
  ASSERT_TRUE(form.ApplyRowBitBtn->isEnabled());
  session.ConfigChanged = false;
  QTest::mouseClick(form.DelRowBitBtn, Qt::LeftButton);
  EXPECT_EQ(form.SrvListSG->RowCount(), 1);
  EXPECT_TRUE(form.SrvListSG->HasHeader());
  EXPECT_EQ(form.SrvListSG->Cell(0, 0), Q("Имя хоста или IP"));
  EXPECT_FALSE(form.ApplyRowBitBtn->isEnabled());
  EXPECT_TRUE(session.ConfigChanged);
}

// Rows after the deleted one move up one place with all their cells: c and its port 3 go from row
// 3 to row 2. Apply is disabled again.
TEST_F(ServersFormTest, DeletingAMiddleRowMovesTheRestUp) {
  Add("a", "1", 0);
  Add("b", "2", 0);
  Add("c", "3", 0);
  ClickRow(2);
  form.DelRowBitBtnClick();
  ASSERT_EQ(form.SrvListSG->RowCount(), 3);
  EXPECT_EQ(form.SrvListSG->Cell(0, 1), Q("a"));
  EXPECT_EQ(form.SrvListSG->Cell(0, 2), Q("c"));
  EXPECT_EQ(form.SrvListSG->Cell(1, 2), Q("3"));
  EXPECT_FALSE(form.ApplyRowBitBtn->isEnabled());
}

// With only the header row, Apply and Delete touch no row but both still set ConfigChanged.
TEST_F(ServersFormTest, ApplyWithoutADataRowOnlyMarksTheChange) {
  form.ApplyRowBitBtnClick();
  EXPECT_EQ(form.SrvListSG->RowCount(), 1);
  EXPECT_TRUE(session.ConfigChanged);
  session.ConfigChanged = false;
  form.DelRowBitBtnClick();  // nothing to delete, still a change
  EXPECT_TRUE(session.ConfigChanged);
}

// FillRows drops the earlier "old" row. Rows returns the data rows only, with the header excluded
// and index 0 being the first server. An empty list leaves just row 0 and disables Apply.
TEST_F(ServersFormTest, FillingReplacesTheRowsAndRowsReadsThemBack) {
  Add("old", "1", 0);
  form.FillRows({{MString(u"nas1"), MString(u"4321"), MString(kSpeedMaximum)},
                 {MString(u"nas2"), MString(u"5000"), MString(kSpeedOneMegabyte)}});
  const std::vector<ServerRow> rows = form.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].host.ToUtf8(), "nas2");
  EXPECT_EQ(rows[1].port.ToUtf8(), "5000");
  EXPECT_EQ(rows[1].speed.ToUtf8(), "1 мегабайт в секунду");
  form.FillRows({});
  EXPECT_EQ(form.SrvListSG->RowCount(), 1);
  EXPECT_FALSE(form.ApplyRowBitBtn->isEnabled());
}

// exec blocks in its own event loop. The zero-delay timer queues the Close click so it runs inside
// that loop, and exec then returns with the window hidden.
TEST_F(ServersFormTest, CloseEndsTheModalRun) {
  QTimer::singleShot(0, [this] { QTest::mouseClick(form.CloseBitBtn, Qt::LeftButton); });
  form.exec();
  EXPECT_FALSE(form.isVisible());
}

}  // namespace
