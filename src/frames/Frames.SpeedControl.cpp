/*
 * Holds two sliders that set the download and upload speed limits, with a label above each showing
 * the current limit. TSpeedSlider keeps a position clamped to 0..MaxPosition, paints it, and
 * reports every change through its callback. TfrSpeedControl maps positions to limits on a base-2
 * logarithmic scale with LimitOf and PositionOf. The labels are rewritten on every slider change
 * and on every language change.
 */
#include "Frames.SpeedControl.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "Common.TimeUtils.h"
#include "Frames.Style.h"

namespace Frames {

namespace {

constexpr const char* DownloadFormat = "Ограничение скорости загрузки: %s";
constexpr const char* UploadFormat = "Ограничение скорости отдачи: %s";
// Positions up to this value count as no limit, so the far left end of a slider means unlimited.
constexpr double NoLimitPosition = 0.01;
constexpr double LowestLimitExponent = 14;

}  // namespace

TSpeedSlider::TSpeedSlider(QWidget* AParent) : QWidget(AParent) {
  setFixedHeight(20);
  setMinimumWidth(120);
  setCursor(Qt::PointingHandCursor);
}

// Clears FMoved so that a position set from code is told apart from one the mouse set; either way
// the change callback still runs.
void TSpeedSlider::SetPosition(double AValue) {
  FMoved = false;
  Change(AValue);
}

void TSpeedSlider::Change(double AValue) {
  FPosition = std::clamp(AValue, 0.0, MaxPosition);
  update();
  if (FOnChange) FOnChange();
}

// Maps x so that position 0 puts the thumb centre at ThumbWidth/2 and MaxPosition puts it at width
// − ThumbWidth/2. The span is kept at least 1 so a very narrow slider never divides by zero.
double TSpeedSlider::PositionAt(int AX) const {
  const double span = std::max(1, width() - ThumbWidth);
  return MaxPosition * std::min(1.0, std::max(0.0, (AX - ThumbWidth / 2.0) / span));
}

void TSpeedSlider::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double span = width() - ThumbWidth;
  // The filled part of the track runs up to the thumb centre and turns grey while the slider is
  // disabled.
  const double thumbCentre = ThumbWidth / 2.0 + span * FPosition / MaxPosition;
  const QRectF track(ThumbWidth / 2.0, height() / 2.0 - 2, span, 4);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Colors::Divider);
  painter.drawRoundedRect(track, 2, 2);
  painter.setBrush(isEnabled() ? Colors::Accent : Colors::TextDisabled);
  painter.drawRoundedRect(QRectF(track.left(), track.top(), thumbCentre - track.left(), 4), 2, 2);
  painter.setBrush(Colors::Text);
  painter.drawEllipse(QPointF(thumbCentre, height() / 2.0), ThumbWidth / 2.0, ThumbWidth / 2.0);
}

void TSpeedSlider::mousePressEvent(QMouseEvent* AEvent) {
  if (AEvent->button() != Qt::LeftButton) return;
  // Grabbing the mouse keeps drag events coming even outside the widget until the release handler
  // lets go.
  grabMouse();
  FMoved = true;
  Change(PositionAt(AEvent->position().toPoint().x()));
}

void TSpeedSlider::mouseMoveEvent(QMouseEvent* AEvent) {
  if (!(AEvent->buttons() & Qt::LeftButton)) return;
  FMoved = true;
  Change(PositionAt(AEvent->position().toPoint().x()));
}

void TSpeedSlider::mouseReleaseEvent(QMouseEvent* AEvent) {
  if (AEvent->button() == Qt::LeftButton) releaseMouse();
}

TfrSpeedControl::TfrSpeedControl(QWidget* AParent)
    : QWidget(AParent),
      FLayout(new QVBoxLayout(this)),
      FDownloadLabel(new QLabel(this)),
      FDownloadSpeed(new TSpeedSlider(this)),
      FUploadLabel(new QLabel(this)),
      FUploadSpeed(new TSpeedSlider(this)) {
  FLayout->setContentsMargins(0, 0, 0, 0);
  FLayout->setSpacing(4);
  for (QLabel* label : {FDownloadLabel, FUploadLabel}) SetStyleClass(label, "secondary");
  FLayout->addWidget(FDownloadLabel);
  FLayout->addWidget(FDownloadSpeed);
  FLayout->addSpacing(8);
  FLayout->addWidget(FUploadLabel);
  FLayout->addWidget(FUploadSpeed);
  FDownloadSpeed->SetOnChange([this] { FDownloadLabel->setText(DownloadText()); });
  FUploadSpeed->SetOnChange([this] { FUploadLabel->setText(UploadText()); });
  Retranslate();
}

void TfrSpeedControl::SetCompact(bool AValue) {
  for (QLabel* label : {FDownloadLabel, FUploadLabel}) SetStyleClass(label, AValue ? "tray" : "secondary");
  for (TSpeedSlider* slider : {FDownloadSpeed, FUploadSpeed}) slider->setFixedHeight(AValue ? 16 : 20);
  FLayout->setSpacing(AValue ? 0 : 4);
  // Item 2 is the addSpacing(8) gap between the two sliders, so the layout's construction order
  // must stay as it is.
  FLayout->itemAt(2)->spacerItem()->changeSize(0, AValue ? 2 : 8);
  FLayout->invalidate();
}

int32_t TfrSpeedControl::LimitOf(double APosition) {
  if (APosition <= NoLimitPosition) return 0;
  // A limit doubles with each whole position step: position 1 gives 2^15 = 32768, and position 3
  // gives 131072.
  return static_cast<int32_t>(std::lround(std::pow(2.0, APosition + LowestLimitExponent)));
}

double TfrSpeedControl::PositionOf(int32_t ALimit) {
  if (ALimit <= 0) return 0;
  // The inverse of LimitOf: 32768 gives position 1. A limit under 16384 clamps to position 0, and
  // limits above the top of the scale clamp to MaxPosition.
  return std::clamp(std::log2(static_cast<double>(ALimit)) - LowestLimitExponent, 0.0, TSpeedSlider::MaxPosition);
}

QString TfrSpeedControl::LimitText(const char* ARussianFormat, int32_t ALimit) {
  // The Russian format is translated first and %s is filled in afterwards, so every translation
  // must keep the %s.
  const QString limit = ALimit == 0 ? Tr("отсутствует") : QString::fromStdString(Common::FormatSpeed(static_cast<float>(ALimit)));
  return Tr(ARussianFormat).replace("%s", limit);
}

QString TfrSpeedControl::DownloadText() const { return LimitText(DownloadFormat, DownloadLimit()); }

QString TfrSpeedControl::UploadText() const { return LimitText(UploadFormat, UploadLimit()); }

void TfrSpeedControl::Retranslate() {
  FDownloadLabel->setText(DownloadText());
  FUploadLabel->setText(UploadText());
}

void TfrSpeedControl::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) Retranslate();
  QWidget::changeEvent(AEvent);
}

}  // namespace Frames
