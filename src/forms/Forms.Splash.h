#pragma once
// The start-up window: borderless, 525 × 316, centred, with the program's picture, its name and one status
// line.

#include <QWidget>

class QLabel;

namespace Forms {

class TfrmSplash : public QWidget {
public:
  static constexpr int ClientWidth = 525;
  static constexpr int ClientHeight = 316;

  TfrmSplash();
  // Sets the status line and lets the window show it at once.
  void ShowStatus(const QString& AText);
  QString Status() const;

private:
  QLabel* FStatus;
};

}  // namespace Forms
