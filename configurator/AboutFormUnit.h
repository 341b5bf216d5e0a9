// TAboutForm: the about window, opened modally from the main window's menu;
// a click anywhere on it closes it. User-interface thread only.
#pragma once

#include <QDialog>

class QLabel;

class TAboutForm : public QDialog {
  Q_OBJECT

 public:
  explicit TAboutForm(QWidget* parent);

  // "Дата сборки: " and the compiler's build date ("Mar 16 2017").
  static QString BuildDateText();

  // ---- handlers: each closes the window
  void FormClick();
  void Image1Click();
  void Label2Click();

  // ---- controls
  QLabel* Image1;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* BuildLabel;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
};
