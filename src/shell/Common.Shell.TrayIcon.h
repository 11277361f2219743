#pragma once
// The notification-area icon: a hint, balloons and the mouse events the window acts on. Where the desktop
// has no notification area the icon stays hidden and the window does not hide into it. The balloon is a
// card of the program's own beside the icon (the framework's is black on pale yellow, and its labels took
// the program's light text).

#include <functional>
#include <memory>

#include <QObject>
#include <QPoint>
#include <QString>

class QSystemTrayIcon;

namespace Forms { class TfrmTrayBalloon; }

namespace Common::Shell {

class TTrayIcon : public QObject {
public:
  using TOnMouse = std::function<void(TTrayIcon& ASender, QPoint AScreenPoint)>;
  using TOnNotify = std::function<void(TTrayIcon& ASender)>;

  static constexpr int MaxHint = 127;
  static constexpr int MaxBalloonTitle = 63;
  static constexpr int MaxBalloonHint = 255;

  explicit TTrayIcon(QObject* AParent = nullptr);
  ~TTrayIcon() override;

  // Whether the desktop shows notification-area icons at all.
  static bool IsAvailable();
  bool Visible() const;
  void SetVisible(bool AValue);
  QString Hint() const { return FHint; }
  void SetHint(const QString& AValue);
  QString BalloonTitle() const { return FBalloonTitle; }
  void SetBalloonTitle(const QString& AValue) { FBalloonTitle = AValue.left(MaxBalloonTitle); }
  QString BalloonHint() const { return FBalloonHint; }
  void SetBalloonHint(const QString& AValue) { FBalloonHint = AValue.left(MaxBalloonHint); }
  int BalloonTimeout() const { return FBalloonTimeout; }
  void SetBalloonTimeout(int AValue) { FBalloonTimeout = AValue; }
  // Shows the balloon's title and hint beside the icon; nothing without a visible icon.
  void ShowBalloonHint();

  // A left click, a right click (with the pointer's screen position), a double click, a click on a balloon.
  void SetOnClick(TOnMouse AValue) { FOnClick = std::move(AValue); }
  void SetOnContextClick(TOnMouse AValue) { FOnContextClick = std::move(AValue); }
  void SetOnDblClick(TOnMouse AValue) { FOnDblClick = std::move(AValue); }
  void SetOnBalloonClick(TOnNotify AValue) { FOnBalloonClick = std::move(AValue); }

private:
  QSystemTrayIcon* FIcon;
  std::unique_ptr<Forms::TfrmTrayBalloon> FBalloon;  // a window of its own
  QString FHint;
  QString FBalloonTitle;
  QString FBalloonHint;
  int FBalloonTimeout = 10000;
  TOnMouse FOnClick;
  TOnMouse FOnContextClick;
  TOnMouse FOnDblClick;
  TOnNotify FOnBalloonClick;
};

}  // namespace Common::Shell
