/*
 * Edits the list of backup servers in a modal tool dialog. A host field, a digits-only port field
 * and a three-choice speed list feed a grid whose row 0 is a header and whose later rows hold
 * host, port and speed. FillRows loads the grid, Rows reads it back as ServerRow values, and the
 * buttons add, overwrite or delete the grid's current row. Clicking a row copies it into the
 * fields. Adding, applying and deleting all set the session's ConfigChanged flag, and the grid's
 * Tag is raised while a row is added so that selecting it does not copy the empty row into the
 * fields.
 */
#include "configurator/BackupServerOptionsUnit.h"

#include <algorithm>

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "configurator/MainUnit.h"
#include "configurator/prompts.h"
#include "configurator/qt_text.h"
#include "configurator/string_grid.h"

namespace {

// The window is fixed at this size, and the layout below has to fit inside it.
constexpr int kClientWidth = 628;
constexpr int kClientHeight = 261;

QString Text(const char16_t* text) { return QString::fromUtf16(text); }

// Line break: the platform's.
const char16_t kExplanation[] =
    u"Укажите один или несколько серверов, на которых будут храниться резервные копии ваших файлов. "
    u"Убедитесь, что они доступны (не заблокированы антивирусами или фаерволами, а также правилами "
    u"маршрутизации в сети). На каждом из указанных компьютеров должна быть установлена и настроена "
    u"программа KRN.\n"
    u"*можно настроить резервное копирование на этот же компьютер, используя имя localhost.";

}  // namespace

TServersForm::TServersForm(MConfigSession& session, TPrompts& prompts, QWidget* parent)
    : QDialog(parent), session_(session), prompts_(prompts) {
  setWindowTitle(Text(u"Серверы резервного хранения"));
  // A tool window of fixed size, centred on the main window when shown.
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFont(FormFont(11));
  setModal(true);

  SrvHostEditLabel = new QLabel(Text(u"Имя хоста или IP адрес сервера"), this);
  SrvHostEdit = new QLineEdit(QStringLiteral("localhost"), this);
  SrvHostEditLabel->setBuddy(SrvHostEdit);
  SrvPortEditLabel = new QLabel(Text(u"TCP Порт"), this);
  SrvPortEdit = new QLineEdit(QStringLiteral("4321"), this);
  // An empty field also passes this validator, so StrToInt can still reject the text in
  // ApplyRowBitBtnClick.
  SrvPortEdit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
  SrvPortEditLabel->setBuddy(SrvPortEdit);
  Label1 = new QLabel(Text(u"Ограничение скорости передачи"), this);
  NetSpeedCB = new QComboBox(this);
  // A drop-down list: only the three choices can be selected, so a speed
  // cell always holds one of them.
  NetSpeedCB->setEditable(false);
  NetSpeedCB->addItems({Text(kSpeedMaximum), Text(kSpeedOneMegabyte), Text(kSpeedHundredKilobytes)});
  // Index 1 is the one-megabyte choice, by the order of the items just added.
  NetSpeedCB->setCurrentIndex(1);
  AddRowBitBtn = new QPushButton(Text(u"Добавить"), this);
  ApplyRowBitBtn = new QPushButton(Text(u"Применить"), this);
  // Apply stays off until a server row is clicked, and deleting a row switches it off again.
  ApplyRowBitBtn->setEnabled(false);
  SrvListSG = new TStringGrid(false, this);
  DelRowBitBtn = new QPushButton(Text(u"Удалить"), this);
  CloseBitBtn = new QPushButton(Text(u"Закрыть"), this);
  Label2 = new QLabel(Text(kExplanation), this);
  Label2->setAlignment(Qt::AlignRight | Qt::AlignTop);
  Label2->setWordWrap(true);

  connect(SrvListSG, &TStringGrid::Clicked, this, [this] { SrvListSGClick(); });
  connect(AddRowBitBtn, &QPushButton::clicked, this, [this] { AddRowBitBtnClick(); });
  connect(ApplyRowBitBtn, &QPushButton::clicked, this, [this] { ApplyRowBitBtnClick(); });
  connect(DelRowBitBtn, &QPushButton::clicked, this, [this] { DelRowBitBtnClick(); });
  connect(CloseBitBtn, &QPushButton::clicked, this, [this] { CloseBitBtnClick(); });

  // The fields on top, the grid under them, and below it the row buttons
  // on the left, the explanation and the close button on the right.
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(8, 8, 8, 8);
  page->setSpacing(6);

  auto* fields = new QGridLayout();
  fields->setHorizontalSpacing(8);
  fields->setVerticalSpacing(2);
  fields->addWidget(SrvHostEditLabel, 0, 0);
  fields->addWidget(SrvPortEditLabel, 0, 1);
  fields->addWidget(Label1, 0, 2);
  fields->addWidget(SrvHostEdit, 1, 0);
  fields->addWidget(SrvPortEdit, 1, 1);
  fields->addWidget(NetSpeedCB, 1, 2);
  fields->setColumnStretch(0, 1);
  // The port field is 60 pixels wide, or as wide as its label when the label is wider.
  SrvPortEdit->setFixedWidth(std::max(60, SrvPortEditLabel->sizeHint().width()));
  NetSpeedCB->setMinimumWidth(Label1->sizeHint().width());
  page->addLayout(fields);

  // Stretch 1 gives the grid all the spare vertical space.
  page->addWidget(SrvListSG, 1);

  auto* bottom = new QHBoxLayout();
  bottom->setSpacing(10);
  auto* rowButtons = new QVBoxLayout();
  rowButtons->setSpacing(3);
  rowButtons->addWidget(AddRowBitBtn);
  rowButtons->addWidget(ApplyRowBitBtn);
  rowButtons->addWidget(DelRowBitBtn);
  rowButtons->addStretch(1);
  auto* closeButton = new QVBoxLayout();
  closeButton->addStretch(1);
  closeButton->addWidget(CloseBitBtn);
  bottom->addLayout(rowButtons);
  bottom->addWidget(Label2, 1);
  bottom->addLayout(closeButton);
  page->addLayout(bottom);

  // The fixed size also stops the layout from growing the window.
  setFixedSize(kClientWidth, kClientHeight);
}

std::vector<ServerRow> TServersForm::Rows() const {
  std::vector<ServerRow> rows;
  // Row 0 is the header, so reading starts at row 1. A grid holding only the header yields an
  // empty list.
  for (int row = 1; row < SrvListSG->RowCount(); ++row) {
    rows.push_back({ToMString(SrvListSG->Cell(0, row)), ToMString(SrvListSG->Cell(1, row)),
                    ToMString(SrvListSG->Cell(2, row))});
  }
  return rows;
}

void TServersForm::ShowHeader() {
  SrvListSG->SetHeader({Text(u"Имя хоста или IP"), Text(u"TCP порт сервера"), Text(u"Скорость передачи")});
}

void TServersForm::FillRows(const std::vector<ServerRow>& servers) {
  // Cutting the grid back to one row drops any servers shown before. The header is written only
  // when the first server row is about to be added.
  SrvListSG->SetRowCount(1);
  for (const ServerRow& server : servers) {
    const int row = SrvListSG->RowCount();
    if (row == 1) ShowHeader();
    SrvListSG->SetRowCount(row + 1);
    SrvListSG->SetCell(0, row, ToQString(server.host));
    SrvListSG->SetCell(1, row, ToQString(server.port));
    SrvListSG->SetCell(2, row, ToQString(server.speed));
  }
}

void TServersForm::SrvListSGClick() {
  const int row = SrvListSG->Row();
  // A nonzero Tag means AddRowBitBtnClick is placing a new row. Row 0 is the header, so nothing is
  // copied from it.
  if (SrvListSG->Tag != 0 || row <= 0) return;
  SrvHostEdit->setText(SrvListSG->Cell(0, row));
  SrvPortEdit->setText(SrvListSG->Cell(1, row));
  // The stored speed text is mapped back to its position in the drop-down list.
  NetSpeedCB->setCurrentIndex(SpeedChoiceIndex(ToMString(SrvListSG->Cell(2, row))));
  ApplyRowBitBtn->setEnabled(true);
}

void TServersForm::ApplyRowBitBtnClick() {
  // The flag is set even when no server row is current or the port is rejected below.
  session_.ConfigChanged = true;
  const int row = SrvListSG->Row();
  if (row <= 0) return;
  // The host as typed: it is trimmed when the document is built.
  SrvListSG->SetCell(0, row, SrvHostEdit->text());
  int32_t port = 0;
  const MString portText = ToMString(SrvPortEdit->text());
  // On rejected text, the host cell has already been overwritten, but the port and speed cells
  // keep their old values.
  if (!StrToInt(portText, port)) {
    prompts_.ShowMessage(this, QString::fromUtf16(kMessageCaption), ToQString(NotAnIntegerMessage(portText)));
    return;
  }
  // The grid stores the clamped port, not the text as typed.
  SrvListSG->SetCell(1, row, QString::number(ClampPort(port)));
  SrvListSG->SetCell(2, row, NetSpeedCB->currentText());
}

void TServersForm::AddRowBitBtnClick() {
  const int n = SrvListSG->RowCount();
  // The new row gets index n. When n is below 2 the grid held no server rows, so the header is
  // written now; for n = 1, row 1 is created and the header shown.
  SrvListSG->SetRowCount(n + 1);
  if (n < 2) ShowHeader();
  // Making the new row current would otherwise copy it, still empty, into
  // the edit fields.
  SrvListSG->Tag = 1;
  // Apply then fills the new row from the current field values.
  SrvListSG->SetRow(n);
  ApplyRowBitBtnClick();
  SrvListSG->Tag = 0;
}

void TServersForm::DelRowBitBtnClick() {
  ApplyRowBitBtn->setEnabled(false);
  session_.ConfigChanged = true;
  const int r = SrvListSG->Row();
  if (r <= 0) return;
  const int last = SrvListSG->RowCount() - 1;
  // Each row after r moves up by one before the last row is dropped. For example, with rows 1–3
  // and r = 2, row 3 is copied into row 2 and the row count becomes 3.
  for (int row = r; row < last; ++row) {
    for (int column = 0; column < 3; ++column) SrvListSG->SetCell(column, row, SrvListSG->Cell(column, row + 1));
  }
  SrvListSG->SetRowCount(last);
}

// Closes the dialog as accepted. The grid edits are already in place, and nothing further is
// stored here.
void TServersForm::CloseBitBtnClick() { accept(); }
