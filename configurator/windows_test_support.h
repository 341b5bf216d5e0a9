// What the window tests share: scripted answers to the configurator's
// prompts, typing with one key event per character, and a data folder of
// the test's own.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <QUrl>

#include "configurator/prompts.h"
#include "tests/test_support.h"

class QWidget;

namespace krn_test {

// Answers every prompt from queues the test fills, and records what was
// shown. An unexpected question is answered No and an unexpected folder
// picker cancelled, and both are recorded, so a test fails instead of
// hanging.
class ScriptedPrompts : public TPrompts {
 public:
  struct Shown {
    QString caption;
    QString text;
  };

  bool AskYesNo(QWidget* parent, const QString& caption, const QString& text) override;
  void ShowMessage(QWidget* parent, const QString& caption, const QString& text) override;
  bool ChooseFolder(QWidget* parent, const QString& title, const QString& start, QString& chosen) override;
  void OpenWebAddress(const QUrl& address) override;

  std::deque<bool> answers;       // for AskYesNo, in order
  std::deque<QString> folders;    // for ChooseFolder; an empty text cancels
  std::vector<Shown> questions;   // every question asked
  std::vector<Shown> messages;    // every message shown
  std::vector<Shown> folderPicks; // title and start folder of every picker
  std::vector<QUrl> opened;
  int unexpected = 0;
};

// Sends one key press and release per character, with the character as the
// event's text (QTest::keyClicks cannot send non-ASCII characters).
void TypeText(QWidget* widget, const QString& text);

// Points KRN_DATA_DIR at a fresh folder for the test's lifetime.
class DataFolder {
 public:
  DataFolder();
  std::string Path() const { return dir_.Path() + "/"; }
  std::string ConfigPath() const { return Path() + "Config.bin"; }
  std::string LogPath() const { return Path() + "ServiceLog.txt"; }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace krn_test
