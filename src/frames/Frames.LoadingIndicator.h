#pragma once
// The loading indicator of every page: a turning accent arc over a divider ring, centred in the widget,
// turning only while it is shown.

#include <QVariantAnimation>
#include <QWidget>

namespace Frames {

class TLoadingIndicator : public QWidget {
public:
  static constexpr int Diameter = 32;
  static constexpr int TurnMSec = 900;

  explicit TLoadingIndicator(QWidget* AParent = nullptr);

protected:
  void showEvent(QShowEvent* AEvent) override;
  void hideEvent(QHideEvent* AEvent) override;
  void paintEvent(QPaintEvent* AEvent) override;

private:
  QVariantAnimation FTurn;
};

}  // namespace Frames
