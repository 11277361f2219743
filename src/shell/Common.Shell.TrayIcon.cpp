/*
 * Wraps a QSystemTrayIcon, owned as a Qt child, and a balloon window of the program's own held by
 * unique_ptr. Activations of the icon go to the matching mouse handler, and clicks on the balloon
 * go to the balloon handler.
 */
#include "Common.Shell.TrayIcon.h"

#include <QCursor>
#include <QIcon>
#include <QSystemTrayIcon>

#include "Forms.TrayBalloon.h"

namespace Common::Shell {

TTrayIcon::TTrayIcon(QObject* AParent)
    : QObject(AParent),
      FIcon(new QSystemTrayIcon(QIcon(":/pictures/logo.svg"), this)),
      FBalloon(std::make_unique<Forms::TfrmTrayBalloon>()) {
  SetHint("Vimu torrent");
  connect(FIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason AReason) {
    const QPoint point = QCursor::pos();
    // Other reasons, such as a middle click, match no handler and are ignored.
    const TOnMouse* handler = AReason == QSystemTrayIcon::Trigger       ? &FOnClick
                              : AReason == QSystemTrayIcon::Context     ? &FOnContextClick
                              : AReason == QSystemTrayIcon::DoubleClick ? &FOnDblClick
                                                                        : nullptr;
    if (handler && *handler) (*handler)(*this, point);
  });
  FBalloon->SetOnClick([this] {
    if (FOnBalloonClick) FOnBalloonClick(*this);
  });
}

TTrayIcon::~TTrayIcon() { FIcon->hide(); }

bool TTrayIcon::IsAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

bool TTrayIcon::Visible() const { return FIcon->isVisible(); }

// The icon is only shown while the desktop has a notification area.
void TTrayIcon::SetVisible(bool AValue) { FIcon->setVisible(AValue && IsAvailable()); }

void TTrayIcon::SetHint(const QString& AValue) {
  FHint = AValue.left(MaxHint);
  FIcon->setToolTip(FHint);
}

void TTrayIcon::ShowBalloonHint() {
  // The balloon is placed against the icon's on-screen geometry.
  if (Visible()) FBalloon->ShowNotice(FBalloonTitle, FBalloonHint, FIcon->geometry(), FBalloonTimeout);
}

}  // namespace Common::Shell
