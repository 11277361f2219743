/*
 * Builds the tray menu window and the card painting it shares with the balloon. Popup clamps the
 * window into the work area, runs OnPopup, refreshes the menu's actions, then shows and activates
 * it. The close button, a finished action, Esc and a loss of activation all end in CloseMenu,
 * whose visibility check limits OnClose to one call per opening.
 */
#include "Forms.Tray.h"

#include <algorithm>

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSvgWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "Frames.Style.h"
#include "Frames.TrayMenu.h"

namespace Forms {

void PaintTrayCard(QWidget& AWidget) {
  QPainter painter(&AWidget);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Frames::Colors::Divider, 1));
  painter.setBrush(Frames::Colors::Surface);
  // The rectangle is shrunk by half a pixel on each side, so the one-pixel antialiased border lies
  // wholly inside the widget.
  painter.drawRoundedRect(QRectF(AWidget.rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

TfrmTray::TfrmTray(QWidget* AParent) : QWidget(AParent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(ClientWidth, ClientHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 6, 8, 8);
  layout->setSpacing(2);
  auto* top = new QHBoxLayout;
  auto* logo = new QSvgWidget(":/pictures/header_logo.svg", this);
  logo->setFixedSize(103, 22);
  top->addWidget(logo);
  top->addStretch(1);
  auto* close = new QPushButton("close", this);
  close->setProperty("small", true);
  Frames::SetStyleClass(close, "icon");
  close->setCursor(Qt::PointingHandCursor);
  top->addWidget(close);
  layout->addLayout(top);
  FTray = new Frames::TfrTray(this);
  layout->addWidget(FTray, 1);
  FTray->setContentsMargins(0, 0, 4, 0);
  connect(close, &QPushButton::clicked, this, [this] { CloseMenu(); });
  FTray->SetOnActionDone([this](Frames::TfrTray&) { CloseMenu(); });
}

QPoint TfrmTray::Placement(QPoint APoint, QRect AWorkArea) {
  // Only overflow to the right and bottom is corrected. A point at x 1900 in a work area whose
  // right() is 1919 gives 1920 − 270 = 1650, so the menu's right edge meets the area's edge; a
  // point left of or above the area is kept as it is.
  return QPoint(std::min(APoint.x(), AWorkArea.right() + 1 - ClientWidth),
                std::min(APoint.y(), AWorkArea.bottom() + 1 - ClientHeight));
}

void TfrmTray::Popup(QPoint APoint) {
  // The screen under the pointer supplies the work area; when no screen is there, the primary
  // screen is used.
  const QScreen* screen = QGuiApplication::screenAt(APoint);
  if (!screen) screen = QGuiApplication::primaryScreen();
  move(Placement(APoint, screen->availableGeometry()));
  if (FOnPopup) FOnPopup(*this);
  FTray->UpdateActions();
  show();
  raise();
  activateWindow();
}

void TfrmTray::CloseMenu() {
  if (!isVisible()) return;
  hide();
  if (FOnClose) FOnClose(*this);
}

void TfrmTray::changeEvent(QEvent* AEvent) {
  QWidget::changeEvent(AEvent);
  // Losing the focus closes the menu; the check waits until the activation has settled.
  if (AEvent->type() == QEvent::ActivationChange && !isActiveWindow())
    QTimer::singleShot(0, this, [this] {
      if (!isActiveWindow()) CloseMenu();
    });
}

void TfrmTray::keyPressEvent(QKeyEvent* AEvent) {
  if (AEvent->key() == Qt::Key_Escape)
    CloseMenu();
  else
    QWidget::keyPressEvent(AEvent);
}

void TfrmTray::paintEvent(QPaintEvent*) { PaintTrayCard(*this); }

}  // namespace Forms
