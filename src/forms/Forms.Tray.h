#pragma once
// The tray menu window: borderless, topmost, 270 × 166, opened at the pointer from the tray icon. It closes on
// its close button, when it loses the focus, on Esc and after any of its actions ran.

#include <functional>

#include <QWidget>

namespace Frames { class TfrTray; }

namespace Forms {

// The card of the tray's windows (the menu, the balloon): the surface with a divider line, rounded as popups
// are, filling AWidget.
void PaintTrayCard(QWidget& AWidget);

class TfrmTray : public QWidget {
public:
  using TOnEvent = std::function<void(TfrmTray& AWindow)>;
  static constexpr int ClientWidth = 270;
  static constexpr int ClientHeight = 166;

  explicit TfrmTray(QWidget* AParent = nullptr);

  // Opens the menu with its top left corner at APoint, moved left or up to stay inside the work area of the
  // screen under it.
  void Popup(QPoint APoint);
  // Hides the menu and calls OnClose (once per opening).
  void CloseMenu();
  void SetOnPopup(TOnEvent AValue) { FOnPopup = std::move(AValue); }
  void SetOnClose(TOnEvent AValue) { FOnClose = std::move(AValue); }
  Frames::TfrTray& Tray() const { return *FTray; }
  // Where Popup puts the menu for APoint within AWorkArea.
  static QPoint Placement(QPoint APoint, QRect AWorkArea);

protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void changeEvent(QEvent* AEvent) override;
  void keyPressEvent(QKeyEvent* AEvent) override;

private:
  Frames::TfrTray* FTray;
  TOnEvent FOnPopup;
  TOnEvent FOnClose;
};

}  // namespace Forms
