#include "Frames.LoadingIndicator.h"

#include <QPainter>

#include "Frames.Style.h"

namespace Frames {

TLoadingIndicator::TLoadingIndicator(QWidget* AParent) : QWidget(AParent) {
  FTurn.setStartValue(0);
  FTurn.setEndValue(360);
  FTurn.setDuration(TurnMSec);
  FTurn.setLoopCount(-1);
  connect(&FTurn, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void TLoadingIndicator::showEvent(QShowEvent* AEvent) {
  FTurn.start();
  QWidget::showEvent(AEvent);
}

void TLoadingIndicator::hideEvent(QHideEvent* AEvent) {
  FTurn.stop();
  QWidget::hideEvent(AEvent);
}

void TLoadingIndicator::SetFigures(const QString& AText) {
  if (AText == FFigures) return;
  FFigures = AText;
  update();
}

// A widget with room for the figures has the arc at its top; others have it in their middle.
void TLoadingIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool roomForFigures = height() >= ArcMargin + Diameter + ArcMargin + FiguresHeight;
  const double top = roomForFigures ? ArcMargin : height() / 2.0 - Diameter / 2.0;
  const QRectF arc(width() / 2.0 - Diameter / 2.0, top, Diameter, Diameter);
  if (roomForFigures && !FFigures.isEmpty()) {
    painter.setPen(Colors::Text);
    painter.setFont(TextFont(12));
    painter.drawText(QRectF(0, top + Diameter + ArcMargin, width(), FiguresHeight), Qt::AlignCenter,
                     painter.fontMetrics().elidedText(FFigures, Qt::ElideRight, width()));
  }
  painter.setPen(QPen(Colors::Divider, 3));
  painter.drawEllipse(arc);
  painter.setPen(QPen(Colors::Accent, 3, Qt::SolidLine, Qt::RoundCap));
  painter.drawArc(arc, -FTurn.currentValue().toInt() * 16, 100 * 16);
}

}  // namespace Frames
