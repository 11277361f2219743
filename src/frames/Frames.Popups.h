#pragma once
// Popups over the pages: a rounded surface card with a soft shadow and, optionally, a callout that points at
// the control it belongs to.

#include <QWidget>

class QVBoxLayout;

namespace Frames {

class TPopup : public QWidget {
public:
  enum TCallout { cNone, cTop, cBottom };
  static constexpr int CalloutHeight = 8;
  static constexpr int Shadow = 12;

  TPopup(TCallout ACallout, QWidget* AParent);
  // The layout of the card's content.
  QVBoxLayout& Content() const { return *FContent; }
  // Shows the popup with the callout's tip at APoint (in the parent's coordinates), its right edge at
  // ARight when given; without a callout, centred in the parent.
  void PopupAt(QPoint ATip, int ARight = -1);
  void PopupCentred();
  // The callout's distance from the card's right edge.
  void SetCalloutOffset(int AValue) { FCalloutOffset = AValue; }

protected:
  void paintEvent(QPaintEvent* AEvent) override;

private:
  TCallout FCallout;
  int FCalloutOffset = 32;
  QVBoxLayout* FContent;
};

}  // namespace Frames
