/*
 * Gives the window tests a prompt object that answers from queues the test fills. Each call is
 * recorded before its queue is checked, so a test can still see what was asked when the queue ran
 * dry. TypeText delivers its key events synchronously through sendEvent. main picks the offscreen
 * platform before QApplication exists.
 */
#include "configurator/windows_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace krn_test {

bool ScriptedPrompts::AskYesNo(QWidget*, const QString& caption, const QString& text) {
  // The question is recorded first, so it is kept even when no answer is queued.
  questions.push_back({caption, text});
  if (answers.empty()) {
    ++unexpected;
    return false;
  }
  const bool answer = answers.front();
  answers.pop_front();
  return answer;
}

void ScriptedPrompts::ShowMessage(QWidget*, const QString& caption, const QString& text) {
  messages.push_back({caption, text});
}

bool ScriptedPrompts::ChooseFolder(QWidget*, const QString& title, const QString& start, QString& chosen) {
  folderPicks.push_back({title, start});
  if (folders.empty()) {
    ++unexpected;
    return false;
  }
  const QString folder = folders.front();
  folders.pop_front();
  // An empty entry is used up like any other answer; chosen is left as the caller had it.
  if (folder.isEmpty()) return false;
  chosen = folder;
  return true;
}

void ScriptedPrompts::OpenWebAddress(const QUrl& address) { opened.push_back(address); }

void TypeText(QWidget* widget, const QString& text) {
  for (const QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
  }
}

// dir_ is declared before env_, so the folder exists before its path is put into KRN_DATA_DIR.
DataFolder::DataFolder() : env_("KRN_DATA_DIR", dir_.Path().c_str()) {}

}  // namespace krn_test

// The windows need an application object; the offscreen platform lets them
// exist without a display.
int main(int argc, char** argv) {
  // This is set only when unset, so a run can still choose another platform. It must come before
  // the QApplication, which reads it on construction.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
