/*
 * Paints the entry's rounded background and a hover overlay. The overlay's opacity animates over
 * HoverFadeMSec toward 1 when the mouse enters and toward 0 when it leaves. A left press followed
 * by a left release becomes OnClick, and a context-menu event becomes ShowMenu.
 */
#include "Frames.ListItem.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>

#include "Frames.Style.h"

namespace Frames {

TfrItem::TfrItem(QWidget* AParent) : QWidget(AParent) {
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  FFade.setDuration(HoverFadeMSec);
  QObject::connect(&FFade, &QVariantAnimation::valueChanged, this, [this](const QVariant& AValue) {
    FHoverOpacity = AValue.toDouble();
    update();
  });
}

void TfrItem::FadeTo(double AOpacity) {
  FFade.stop();
  // Starting from the present opacity lets a fade reversed halfway turn back smoothly, for example
  // from 0.4 down to 0, without jumping.
  FFade.setStartValue(FHoverOpacity);
  FFade.setEndValue(AOpacity);
  FFade.start();
}

void TfrItem::SetSelected(bool AValue) {
  if (AValue == FSelected) return;
  FSelected = AValue;
  update();
}

void TfrItem::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(FSelected ? QPen(Colors::Accent, 2) : Qt::NoPen);
  painter.setBrush(FSelected ? Colors::Raised : Colors::Surface);
  // The 2 px ring is centred on the outline, so the rectangle is shrunk by 1 px on each side to
  // keep the ring inside the widget.
  painter.drawRoundedRect(FSelected ? QRectF(rect()).adjusted(1, 1, -1, -1) : QRectF(rect()), 8, 8);
  painter.setPen(Qt::NoPen);
  if (FHoverOpacity > 0) {
    QColor overlay = HoverColor;
    overlay.setAlphaF(HoverColor.alphaF() * FHoverOpacity);
    painter.setBrush(overlay);
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
  }
}

void TfrItem::enterEvent(QEnterEvent* AEvent) {
  FadeTo(1);
  QWidget::enterEvent(AEvent);
}

void TfrItem::leaveEvent(QEvent* AEvent) {
  FadeTo(0);
  QWidget::leaveEvent(AEvent);
}

void TfrItem::mousePressEvent(QMouseEvent* AEvent) {
  // A press of any other button clears FPressed, so its release cannot count as a click.
  FPressed = AEvent->button() == Qt::LeftButton;
  AEvent->accept();
}

// A click is a press and a release of the left button both on the entry.
void TfrItem::mouseReleaseEvent(QMouseEvent* AEvent) {
  const bool click = FPressed && AEvent->button() == Qt::LeftButton && rect().contains(AEvent->position().toPoint());
  FPressed = false;
  AEvent->accept();
  if (click && FOnClick) FOnClick(*this);
}

void TfrItem::contextMenuEvent(QContextMenuEvent* AEvent) {
  ShowMenu(AEvent->globalPos());
  AEvent->accept();
}

void TfrItem::ShowMenu(QPoint AGlobalPos) {
  if (FOnMenu) FOnMenu(*this, AGlobalPos);
}

}  // namespace Frames
