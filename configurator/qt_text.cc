#include "configurator/qt_text.h"

#include <QApplication>
#include <QFontDatabase>

QFont FormFont(int pixelHeight, bool bold) {
  // The application font is what the desktop (or fontconfig without one)
  // chose as its sans-serif face.
  QFont font = QFontDatabase::hasFamily(QStringLiteral("Tahoma")) ? QFont(QStringLiteral("Tahoma"))
                                                                 : QApplication::font();
  font.setPixelSize(pixelHeight);
  font.setBold(bold);
  return font;
}
