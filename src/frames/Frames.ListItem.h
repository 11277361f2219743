#pragma once
// A plain entry of a list: a rounded surface row over which the mouse fades in a dark overlay, and which
// reports a left click and a request for its menu (right click). The entry the keyboard has chosen is
// raised and ringed in the accent colour.

#include <functional>

#include <QVariantAnimation>
#include <QWidget>

namespace Frames {

class TfrItem : public QWidget {
public:
  using TOnEvent = std::function<void(TfrItem& ASender)>;
  using TOnMenu = std::function<void(TfrItem& ASender, QPoint AGlobalPos)>;

  static constexpr int HoverFadeMSec = 100;
  static inline const QColor HoverColor{0, 0, 0, 0x50};

  explicit TfrItem(QWidget* AParent = nullptr);

  void SetOnClick(TOnEvent AValue) { FOnClick = std::move(AValue); }
  void SetOnMenu(TOnMenu AValue) { FOnMenu = std::move(AValue); }
  // The overlay's present opacity, 0 to 1.
  double HoverOpacity() const { return FHoverOpacity; }
  void SetSelected(bool AValue);
  bool IsSelected() const { return FSelected; }

protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void enterEvent(QEnterEvent* AEvent) override;
  void leaveEvent(QEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
  void contextMenuEvent(QContextMenuEvent* AEvent) override;
  // Opens the entry's menu at a global position; the base hands the request to OnMenu.
  virtual void ShowMenu(QPoint AGlobalPos);

private:
  TOnEvent FOnClick;
  TOnMenu FOnMenu;
  double FHoverOpacity = 0;
  bool FPressed = false;
  bool FSelected = false;
  QVariantAnimation FFade;

  void FadeTo(double AOpacity);
};

}  // namespace Frames
