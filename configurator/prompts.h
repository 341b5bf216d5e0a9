// Everything the configurator asks of the user or the desktop outside its own
// windows: message boxes, the folder picker and the web browser. The windows
// reach them only through TPrompts, so tests answer them without a display
// and without blocking; TDesktopPrompts is the real thing.
#pragma once

#include <QString>
#include <QUrl>

class QWidget;

class TPrompts {
 public:
  virtual ~TPrompts() = default;
  // A question with the buttons Yes and No; true for Yes.
  virtual bool AskYesNo(QWidget* parent, const QString& caption, const QString& text) = 0;
  // A message with an OK button: a warning, or why something was refused.
  virtual void ShowMessage(QWidget* parent, const QString& caption, const QString& text) = 0;
  // The folder picker titled title, opened at start (when not empty). True
  // with chosen set when the user confirmed a folder.
  virtual bool ChooseFolder(QWidget* parent, const QString& title, const QString& start, QString& chosen) = 0;
  // Hands an address to the desktop's browser; the outcome is not looked at.
  virtual void OpenWebAddress(const QUrl& address) = 0;
};

class TDesktopPrompts : public TPrompts {
 public:
  bool AskYesNo(QWidget* parent, const QString& caption, const QString& text) override;
  void ShowMessage(QWidget* parent, const QString& caption, const QString& text) override;
  bool ChooseFolder(QWidget* parent, const QString& title, const QString& start, QString& chosen) override;
  void OpenWebAddress(const QUrl& address) override;
};
