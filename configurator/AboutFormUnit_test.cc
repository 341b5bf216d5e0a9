// The about window, headless: its texts, size and colours, the build date,
// and that a click anywhere closes it.
#include "configurator/AboutFormUnit.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

namespace {

// The test's literals are UTF-8 source text, so comparisons with the form's strings go through
// this conversion.
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

TEST(AboutForm, ShowsItsTexts) {
  TAboutForm form(nullptr);
  EXPECT_EQ(form.windowTitle(), Q("О программе Karnhold"));
  EXPECT_EQ(form.width(), 627);
  // Only a lower bound, because the form grows when a wider font wraps the description onto more
  // lines.
  EXPECT_GE(form.height(), 244);
  EXPECT_EQ(form.palette().color(QPalette::Window), QColor(Qt::white));
  EXPECT_EQ(form.font().pixelSize(), 11);
  EXPECT_EQ(form.Image1->geometry(), QRect(0, 0, 305, 243));
  EXPECT_EQ(form.Label1->text(), Q("Karnhold v 1.1"));
  EXPECT_TRUE(form.Label1->font().bold());
  EXPECT_EQ(form.Label1->font().pixelSize(), 13);
  EXPECT_EQ(form.Label2->width(), 289);
  EXPECT_GE(form.Label2->height(), 190);
  EXPECT_TRUE(form.Label2->wordWrap());
  EXPECT_TRUE(form.Label2->alignment() & Qt::AlignHCenter);

  // The description holds four line breaks, so splitting gives five parts, and the third part is
  // the empty line.
  const QStringList lines = form.Label2->text().split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 5);
  EXPECT_EQ(lines[0], Q("заботится, "));
  EXPECT_EQ(lines[1], Q("чтобы ваша драгоценная работа не канула в Лету."));
  EXPECT_EQ(lines[2], QString());
  EXPECT_EQ(lines[3], Q("Программа Karnhold Конфигуратор предназначена для настройки работы службы KRN, которая, "
                        "в свою очередь, обеспечивает незаметную (то есть без помех работе пользователя) фоновую "
                        "отправку измененных и новых файлов на серверы резервного хранения. "));
  EXPECT_EQ(lines[4], Q("Эта же служба выполняет функцию сервера резервного хранения, принимая от удаленных "
                        "клиентов по локальной сети или сети Интернет команды на обновление их файлов. Cлужба KRN "
                        "использует единственный TCP порт (тот, который вы укажете), кушает совсем немного "
                        "памяти и процессора."));
  // "Cлужба" begins with the Latin C.
  const qsizetype at = lines[4].indexOf(Q("лужба KRN"));
  ASSERT_GT(at, 0);
  // This character is checked on its own, so a failure points straight at the Latin C rather than
  // at a long line mismatch.
  EXPECT_EQ(lines[4][at - 1], QChar(u'C'));
}

TEST(AboutForm, TheBuildLineCarriesTheCompilersDate) {
  TAboutForm form(nullptr);
  EXPECT_EQ(form.BuildLabel->text(), TAboutForm::BuildDateText());
  // __DATE__ pads a one-digit day with a space, hence the class [ 123] before the final day digit.
  const QRegularExpression pattern(
      QStringLiteral(u"^Дата сборки: (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\\d \\d{4}$"));
  EXPECT_TRUE(pattern.match(form.BuildLabel->text()).hasMatch()) << form.BuildLabel->text().toStdString();
  // 13 is the length of "Дата сборки: " in UTF-16 units: 4 + 1 + 7 + 1.
  EXPECT_EQ(form.BuildLabel->text().mid(13), QString::fromLatin1(__DATE__));
}

TEST(AboutForm, AClickAnywhereClosesIt) {
  TAboutForm form(nullptr);
  // Label1 has no event filter, so its press has to reach the form's own mousePressEvent.
  QWidget* const targets[] = {&form, form.Image1, form.Label2, form.Label1};
  for (QWidget* target : targets) {
    bool shown = false;
    // A zero timer runs the click inside exec()'s event loop, once the modal form is shown. exec()
    // returns when the click closes the form.
    QTimer::singleShot(0, [&] {
      shown = form.isVisible();
      QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    });
    form.exec();
    // shown confirms the click landed while the form was visible, so the closed state afterwards
    // really comes from the click.
    EXPECT_TRUE(shown) << target->metaObject()->className();
    EXPECT_FALSE(form.isVisible()) << target->metaObject()->className();
  }
}

}  // namespace
