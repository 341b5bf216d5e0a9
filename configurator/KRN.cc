// KRN: the configurator. It reads no arguments of its own (Qt's own, such as
// -platform, still apply).
#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "configurator/MainUnit.h"
#include "configurator/config_document.h"
#include "configurator/prompts.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("KRN"));
  // Qt's own dialogs (the folder picker) speak the configurator's language
  // where the translations are installed.
  QTranslator qtTexts;
  if (qtTexts.load(QLocale(QLocale::Russian), QStringLiteral("qtbase"), QStringLiteral("_"),
                   QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QApplication::installTranslator(&qtTexts);
  }

  MConfigSession session;
  TDesktopPrompts prompts;
  TMainForm mainForm(session, prompts);
  mainForm.show();
  return QApplication::exec();
}
