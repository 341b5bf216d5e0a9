/*
 * Builds the about dialog: a picture painted at run time on the left, and on the right a bold
 * title, a word-wrapped description and a build-date line, all placed at fixed positions computed
 * in the constructor. The description label's height follows its wrapped text at a fixed width,
 * and the build line and the window height follow that label, so the window grows but never
 * shrinks below its designed size. A press on the form itself closes it through mousePressEvent. A
 * press on the picture or the description closes it through the event filter installed on those
 * two labels.
 */
#include "configurator/AboutFormUnit.h"

#include <algorithm>

#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "configurator/qt_text.h"

namespace {

// Designed client size. The width is final, but the height is only a minimum, because the
// constructor raises it when the wrapped description needs more room.
constexpr int kClientWidth = 627;
constexpr int kClientHeight = 244;
// The picture fills the left edge from the top. The text column starts 16 pixels to its right.
constexpr int kImageWidth = 305;
constexpr int kImageHeight = 243;

// Turns the UTF-16 literals below into QStrings, so the Cyrillic text does not depend on how the
// source file is encoded.
QString Text(const char16_t* text) { return QString::fromUtf16(text); }

// Line breaks are the platform's; the third line is empty, and the first and
// fourth end with a blank. "Cлужба" begins with the Latin capital C.
const char16_t kDescription[] =
    u"заботится, \n"
    u"чтобы ваша драгоценная работа не канула в Лету.\n"
    u"\n"
    u"Программа Karnhold Конфигуратор предназначена для настройки работы службы KRN, которая, в свою "
    u"очередь, обеспечивает незаметную (то есть без помех работе пользователя) фоновую отправку "
    u"измененных и новых файлов на серверы резервного хранения. \n"
    u"Эта же служба выполняет функцию сервера резервного хранения, принимая от удаленных клиентов по "
    u"локальной сети или сети Интернет команды на обновление их файлов. C\u043bужба KRN использует "
    u"единственный TCP порт (тот, который вы укажете), кушает совсем немного памяти и процессора.";

// The product picture: a stack of disks under a shield, drawn rather than
// shipped so that the program needs no image files.
QPixmap ProductPicture() {
  // A new QPixmap's contents are undefined, so the gradient fill has to cover the whole rectangle
  // before anything else is drawn.
  QPixmap picture(kImageWidth, kImageHeight);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 0, kImageHeight);
  sky.setColorAt(0.0, QColor(0x1f, 0x4e, 0x79));
  sky.setColorAt(1.0, QColor(0x0b, 0x23, 0x3a));
  painter.fillRect(picture.rect(), sky);

  // Three disks.
  painter.setPen(QPen(QColor(0xdc, 0xe8, 0xf2), 2));
  for (int i = 0; i < 3; ++i) {
    // Each disk starts 26 pixels lower but is 36 tall, so it overlaps the one above by 10 and,
    // being drawn later, paints over it: i=0 spans y 128–164, i=1 spans 154–190 and i=2 spans
    // 180–216.
    const QRectF disk(62, 128 + i * 26, 180, 36);
    // Red and green rise with i while blue stays fixed, so each lower disk is lighter.
    painter.setBrush(QColor(0x3f + i * 0x18, 0x86 + i * 0x10, 0xc4));
    painter.drawRoundedRect(disk, 8, 8);
    painter.setBrush(QColor(0x9f, 0xe8, 0x7a));
    // A small light 20 pixels in from the disk's right edge (x 242 − 20 = 222), centred vertically
    // on the disk.
    painter.drawEllipse(QPointF(disk.right() - 20, disk.center().y()), 4, 4);
  }

  // The shield above them.
  QPainterPath shield;
  // The outline is symmetric about x = 152. It runs from the top point to the right shoulder at
  // 204, curves down to the bottom point at (152, 126), and curves back up to the left shoulder at
  // 100.
  shield.moveTo(152, 24);
  shield.lineTo(204, 42);
  shield.cubicTo(204, 90, 186, 112, 152, 126);
  shield.cubicTo(118, 112, 100, 90, 100, 42);
  shield.closeSubpath();
  painter.setBrush(QColor(0xf2, 0xb1, 0x34));
  painter.setPen(QPen(QColor(0xff, 0xf4, 0xd8), 3));
  painter.drawPath(shield);
  // The tick mark across the shield uses a thick round pen with no brush, so the polyline is
  // stroked but not filled.
  painter.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPolyline(QPolygonF({QPointF(128, 74), QPointF(146, 92), QPointF(178, 56)}));
  return picture;
}

}  // namespace

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle(Text(u"О программе Karnhold"));
  // Single border, system menu only.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  // The dialog's font is inherited by the labels, except Label1, which sets its own.
  setFont(FormFont(11));
  setModal(true);
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  white.setColor(QPalette::WindowText, Qt::black);
  setPalette(white);
  setAutoFillBackground(true);

  Image1 = new QLabel(this);
  Image1->setPixmap(ProductPicture());
  Image1->setGeometry(0, 0, kImageWidth, kImageHeight);

  // With these sizes the text column starts at 305 + 16 = 321 and is 627 − 321 − 16 = 290 wide.
  const int textLeft = kImageWidth + 16;
  const int textWidth = kClientWidth - textLeft - 16;
  Label1 = new QLabel(QStringLiteral("Karnhold v 1.1"), this);
  Label1->setFont(FormFont(13, true));
  Label1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  Label1->setGeometry(textLeft, 8, textWidth, 20);

  Label2 = new QLabel(Text(kDescription), this);
  Label2->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  Label2->setWordWrap(true);

  BuildLabel = new QLabel(BuildDateText(), this);
  BuildLabel->setAlignment(Qt::AlignLeft | Qt::AlignBottom);

  // 289 x 190 as designed; a wider fallback face than Tahoma needs more
  // lines, and then the window grows rather than cut the text off.
  const int labelWidth = 289;
  // The label is centred in the column: 321 + (290 − 289) / 2 = 321 with integer division.
  const int labelLeft = textLeft + (textWidth - labelWidth) / 2;
  // heightForWidth counts wrapped lines only because word wrap was switched on above.
  const int labelHeight = std::max(190, Label2->heightForWidth(labelWidth));
  Label2->setGeometry(labelLeft, 32, labelWidth, labelHeight);
  // At the minimum height of 190, the build line starts at 32 + 190 + 4 = 226.
  const int buildTop = 32 + labelHeight + 4;
  const int buildHeight = BuildLabel->sizeHint().height();
  BuildLabel->setGeometry(textLeft, buildTop, textWidth, buildHeight);
  // If the build line's hint were 14, for example, 226 + 14 + 6 = 246 would exceed 244, and the
  // window would be 246 tall.
  setFixedSize(kClientWidth, std::max(kClientHeight, buildTop + buildHeight + 6));

  // The filters let presses on these two labels be handled in eventFilter before the labels
  // themselves see them.
  Image1->installEventFilter(this);
  Label2->installEventFilter(this);
}

// __DATE__ is the date this translation unit was compiled, in "Mmm dd yyyy" form with a
// space-padded day. It changes only when this file is rebuilt.
QString TAboutForm::BuildDateText() { return Text(u"Дата сборки: ") + QString::fromLatin1(__DATE__); }

void TAboutForm::FormClick() { close(); }
void TAboutForm::Image1Click() { close(); }
void TAboutForm::Label2Click() { close(); }

void TAboutForm::mousePressEvent(QMouseEvent* event) {
  // The base handler runs first, and then the window closes.
  QDialog::mousePressEvent(event);
  FormClick();
}

bool TAboutForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    if (watched == Image1) {
      Image1Click();
      // Returning true marks the press as handled, so the label does not process it further.
      return true;
    }
    if (watched == Label2) {
      Label2Click();
      return true;
    }
  }
  // Every other event, and presses on any other watched object, go to the base class.
  return QDialog::eventFilter(watched, event);
}
