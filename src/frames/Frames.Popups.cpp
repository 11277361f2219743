#include "Frames.Popups.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Frames.Style.h"

namespace Frames {

TPopup::TPopup(TCallout ACallout, QWidget* AParent) : QWidget(AParent), FCallout(ACallout), FContent(new QVBoxLayout(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  const int top = Shadow + (FCallout == cTop ? CalloutHeight : 0);
  const int bottom = Shadow + (FCallout == cBottom ? CalloutHeight : 0);
  FContent->setContentsMargins(Shadow + 16, top + 16, Shadow + 16, bottom + 16);
  FContent->setSpacing(8);
  hide();
}

void TPopup::PopupAt(QPoint ATip, int ARight) {
  adjustSize();
  const int right = ARight >= 0 ? ARight + Shadow : ATip.x() + FCalloutOffset + Shadow;
  const int y = FCallout == cBottom ? ATip.y() - height() + Shadow : ATip.y() - Shadow;
  FCalloutOffset = right - Shadow - ATip.x();
  move(right - width(), y);
  raise();
  show();
}

void TPopup::PopupCentred() {
  adjustSize();
  move((parentWidget()->width() - width()) / 2, (parentWidget()->height() - height()) / 2);
  raise();
  show();
}

void TPopup::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF card = QRectF(rect()).adjusted(Shadow, Shadow, -Shadow, -Shadow);
  if (FCallout == cTop) card.setTop(card.top() + CalloutHeight);
  if (FCallout == cBottom) card.setBottom(card.bottom() - CalloutHeight);
  // A soft shadow: a few widening, fading outlines.
  for (int i = Shadow; i > 0; i -= 2) {
    QColor shade(0, 0, 0, 10 + (Shadow - i) * 3);
    painter.setPen(Qt::NoPen);
    painter.setBrush(shade);
    painter.drawRoundedRect(card.adjusted(-i / 2.0, -i / 2.0 + 3, i / 2.0, i / 2.0 + 3), 10 + i / 2.0, 10 + i / 2.0);
  }
  QPainterPath path;
  path.addRoundedRect(card, 10, 10);
  if (FCallout != cNone) {
    const double tipX = card.right() - FCalloutOffset;
    QPainterPath tip;
    if (FCallout == cTop) {
      tip.moveTo(tipX - CalloutHeight, card.top() + 1);
      tip.lineTo(tipX, card.top() - CalloutHeight);
      tip.lineTo(tipX + CalloutHeight, card.top() + 1);
    } else {
      tip.moveTo(tipX - CalloutHeight, card.bottom() - 1);
      tip.lineTo(tipX, card.bottom() + CalloutHeight);
      tip.lineTo(tipX + CalloutHeight, card.bottom() - 1);
    }
    tip.closeSubpath();
    path = path.united(tip);
  }
  painter.setBrush(Colors::Surface);
  painter.setPen(QPen(Colors::Divider, 1));
  painter.drawPath(path);
}

}  // namespace Frames
