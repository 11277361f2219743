#pragma once
// The loading indicator of every page: a turning accent arc over a divider ring, centred at the top of the
// widget, turning only while it is shown, and under it a line of figures when the owner gives one.

#include <QVariantAnimation>
#include <QWidget>

namespace Frames {

class TLoadingIndicator : public QWidget {
public:
  static constexpr int Diameter = 32;
  static constexpr int TurnMSec = 900;

  static constexpr int ArcMargin = 4;
  static constexpr int FiguresWidth = 240;
  static constexpr int FiguresHeight = 24;

  explicit TLoadingIndicator(QWidget* AParent = nullptr);
  // The line under the arc (the player's download rate and peers); empty shows the arc alone.
  void SetFigures(const QString& AText);
  QString Figures() const { return FFigures; }

protected:
  void showEvent(QShowEvent* AEvent) override;
  void hideEvent(QHideEvent* AEvent) override;
  void paintEvent(QPaintEvent* AEvent) override;

private:
  QVariantAnimation FTurn;
  QString FFigures;
};

}  // namespace Frames
