#pragma once
// The notice that the tray icon shows where the desktop has no notification service ("Загрузка завершена"
// with the download's name): a borderless card in the program's colours with its logo, a title and a line of
// text, beside the tray icon. It never takes the focus. A click on it runs OnClick and closes it; otherwise
// it closes by itself once its time is up. A newer notice takes the place of the one shown.

#include <functional>

#include <QWidget>

class QLabel;
class QTimer;

namespace Forms {

class TfrmTrayBalloon : public QWidget {
public:
  static constexpr int BalloonWidth = 320;
  // The gap to the tray icon and to the edges of the work area.
  static constexpr int Gap = 8;

  explicit TfrmTrayBalloon(QWidget* AParent = nullptr);

  // Shows ATitle and AText (plain text, never markup) next to AAnchor, the tray icon's place on the screen
  // (an empty one: unknown), for ATimeoutMSec.
  void ShowNotice(const QString& ATitle, const QString& AText, QRect AAnchor, int ATimeoutMSec);
  QString Title() const;
  QString Text() const;
  void SetOnClick(std::function<void()> AValue) { FOnClick = std::move(AValue); }
  // Where a balloon of ASize goes for the icon at AAnchor within AWorkArea: above the icon when the icon is in
  // the lower half of the work area, below it otherwise, centred on it and kept inside; without an icon, in
  // the work area's bottom right corner.
  static QPoint Placement(QSize ASize, QRect AAnchor, QRect AWorkArea);

protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;

private:
  QLabel* FTitle;
  QLabel* FText;
  QTimer* FTimer;
  std::function<void()> FOnClick;
};

}  // namespace Forms
