/*
 * Draws a spinner: a looping animation from 0 to 360 over TurnMSec asks for a repaint on every
 * value, and it runs only between showEvent and hideEvent. paintEvent draws a divider ring with a
 * 100 degree accent arc turned by the current value. When the widget is tall enough and figures
 * are set, it also draws one elided line of figures on a rounded dark backdrop under the arc.
 */
#include "Frames.LoadingIndicator.h"

#include <algorithm>

#include <QPainter>

#include "Frames.Style.h"

namespace Frames {

TLoadingIndicator::TLoadingIndicator(QWidget* AParent) : QWidget(AParent) {
  FTurn.setStartValue(0);
  FTurn.setEndValue(360);
  FTurn.setDuration(TurnMSec);
  // A loop count of -1 repeats until hideEvent stops it.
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
  // Equal text skips the repaint.
  if (AText == FFigures) return;
  FFigures = AText;
  update();
}

// A widget with room for the figures has the arc at its top; others have it in their middle.
void TLoadingIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // With ArcMargin 4, Diameter 32 and FiguresHeight 24, the figures need a height of at least
  // 4+32+4+24 = 64; a shorter widget gets the arc centred vertically and no figures.
  const bool roomForFigures = height() >= ArcMargin + Diameter + ArcMargin + FiguresHeight;
  const double top = roomForFigures ? ArcMargin : height() / 2.0 - Diameter / 2.0;
  const QRectF arc(width() / 2.0 - Diameter / 2.0, top, Diameter, Diameter);
  // The figures lie on a dark backdrop of their own, readable over any picture.
  if (roomForFigures && !FFigures.isEmpty()) {
    painter.setFont(TextFont(12));
    // Eliding to the width minus FiguresHeight leaves room for the backdrop's rounded ends.
    const QString text = painter.fontMetrics().elidedText(FFigures, Qt::ElideRight, width() - FiguresHeight);
    const QRectF line(0, top + Diameter + ArcMargin, width(), FiguresHeight);
    // The backdrop is the text's advance plus one FiguresHeight, so each round end sits beside the
    // text, but never wider than the widget.
    const double backdrop = std::min<double>(width(), painter.fontMetrics().horizontalAdvance(text) + FiguresHeight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 160));
    painter.drawRoundedRect(QRectF(line.center().x() - backdrop / 2, line.top(), backdrop, line.height()),
                            FiguresHeight / 2.0, FiguresHeight / 2.0);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(Colors::Text);
    painter.drawText(line, Qt::AlignCenter, text);
  }
  painter.setPen(QPen(Colors::Divider, 3));
  painter.drawEllipse(arc);
  painter.setPen(QPen(Colors::Accent, 3, Qt::SolidLine, Qt::RoundCap));
  // Angles are in sixteenths of a degree, counted anticlockwise from three o'clock: the negated
  // value turns the arc clockwise.
  painter.drawArc(arc, -FTurn.currentValue().toInt() * 16, 100 * 16);
}

}  // namespace Frames
