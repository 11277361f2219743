/*
 * Draws a row of star glyphs and maps the mouse onto them. Each star owns a square of StarsHeight
 * plus a gap of an eighth of it. StarAt picks each glyph from the value, and StarUnder turns a
 * point into a star number for hover and clicks.
 */
#include "Frames.Rate.h"

#include <QMouseEvent>
#include <QPainter>

#include "Frames.Style.h"

namespace Frames {

TfrRate::TfrRate(QWidget* AParent) : QWidget(AParent) {
  // Move events without a pressed button are what feed the hover preview.
  setMouseTracking(true);
  setAttribute(Qt::WA_TranslucentBackground);
  UpdateGeometry();
}

void TfrRate::SetStarsCount(int AValue) {
  FStarsCount = std::max(AValue, 0);
  FStarsValue = 0;
  UpdateGeometry();
}

void TfrRate::SetStarsValue(float AValue) {
  if (AValue == FStarsValue) return;
  FStarsValue = AValue;
  update();
}

void TfrRate::SetReadOnly(bool AValue) {
  FIsReadOnly = AValue;
  FHover = 0;
  setCursor(FIsReadOnly ? Qt::ArrowCursor : Qt::PointingHandCursor);
  update();
}

void TfrRate::SetStarsHeight(int AValue) {
  FStarsHeight = std::max(AValue, 1);
  UpdateGeometry();
}

// With AValue 2.5, star 2 is full, star 3 is half (2.5 > 2) and star 4 is empty.
TfrRate::TStar TfrRate::StarAt(int AIndex, float AValue) {
  if (AValue >= AIndex) return sFull;
  return AValue > AIndex - 1 ? sHalf : sEmpty;
}

int TfrRate::StarUnder(QPoint APoint) const {
  if (APoint.x() < 0 || APoint.y() < 0 || APoint.y() >= height()) return 0;
  // At height 16 the pitch is 18, so x = 40 gives 40 / 18 + 1 = 3. The gap after a star counts as
  // that star.
  const int star = APoint.x() / StarPitch() + 1;
  return star <= FStarsCount ? star : 0;
}

QSize TfrRate::sizeHint() const { return {std::max(FStarsCount * StarPitch(), 1), FStarsHeight}; }

void TfrRate::UpdateGeometry() {
  // A fixed size keeps the drawn stars and StarUnder's arithmetic on the same grid.
  setFixedSize(sizeHint());
  update();
}

void TfrRate::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(GlyphFont(FStarsHeight));
  for (int i = 1; i <= FStarsCount; ++i) {
    // While the mouse is over the row, the stars up to it show what a click would give.
    const TStar star = FHover ? (i <= FHover ? sFull : sEmpty) : Star(i);
    // Indexed by TStar, so the order of the names must follow the enum's.
    static const char* const Glyphs[] = {"star_border", "star_half", "star"};
    painter.setPen(star == sEmpty ? Colors::Divider : Colors::Star);
    painter.drawText(QRect((i - 1) * StarPitch(), 0, FStarsHeight, FStarsHeight), Qt::AlignCenter, Glyphs[star]);
  }
}

void TfrRate::mouseReleaseEvent(QMouseEvent* AEvent) {
  const int star = StarUnder(AEvent->position().toPoint());
  if (AEvent->button() != Qt::LeftButton || star == 0) return QWidget::mouseReleaseEvent(AEvent);
  if (FIsReadOnly) {
    if (!FOnStarClick) return QWidget::mouseReleaseEvent(AEvent);
    AEvent->accept();
    FOnStarClick(*this, star);
    return;
  }
  // Set directly rather than through SetStarsValue, so clicking the current star still repaints
  // and calls OnChange.
  FStarsValue = static_cast<float>(star);
  update();
  if (FOnChange) FOnChange(*this);
}

void TfrRate::mouseMoveEvent(QMouseEvent* AEvent) {
  const int hover = FIsReadOnly ? 0 : StarUnder(AEvent->position().toPoint());
  if (hover != FHover) {
    FHover = hover;
    update();
  }
  QWidget::mouseMoveEvent(AEvent);
}

void TfrRate::leaveEvent(QEvent* AEvent) {
  FHover = 0;
  update();
  QWidget::leaveEvent(AEvent);
}

}  // namespace Frames
