#include "configurator/prompts.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

// The buttons are named here rather than left to Qt's translations, which a
// machine may lack: the configurator speaks Russian whatever the locale.
bool TDesktopPrompts::AskYesNo(QWidget* parent, const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::NoButton, parent);
  QPushButton* yes = box.addButton(QStringLiteral(u"Да"), QMessageBox::YesRole);
  box.addButton(QStringLiteral(u"Нет"), QMessageBox::NoRole);
  box.setDefaultButton(yes);
  box.exec();
  return box.clickedButton() == yes;
}

void TDesktopPrompts::ShowMessage(QWidget* parent, const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::NoButton, parent);
  box.addButton(QStringLiteral(u"ОК"), QMessageBox::AcceptRole);
  box.exec();
}

bool TDesktopPrompts::ChooseFolder(QWidget* parent, const QString& title, const QString& start, QString& chosen) {
  // The folder as picked (absolute, '/'-separated) is what gets stored.
  const QString folder = QFileDialog::getExistingDirectory(parent, title, start, QFileDialog::ShowDirsOnly);
  if (folder.isEmpty()) return false;
  chosen = folder;
  return true;
}

void TDesktopPrompts::OpenWebAddress(const QUrl& address) { QDesktopServices::openUrl(address); }
