/*
 * Plots global download and upload speed as two filled areas over a sliding window of SamplesCount
 * points, with the current speeds shown as text above. SetDownloadManager seeds both series with
 * zeros. Each RefreshInfo then drops the oldest point, appends the new speed one x step further
 * on, updates the labels and refits the axes. A fold button hides the chart view, and only a click
 * reports the new state through FOnFoldChanged.
 */
#include "Frames.SpeedChart.h"

#include <algorithm>

#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QEvent>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineSeries>
#include <QPushButton>
#include <QValueAxis>
#include <QVBoxLayout>

#include "Common.TimeUtils.h"
#include "Frames.Style.h"

namespace Frames {

namespace {

constexpr int ChartHeight = 64;
constexpr const char* FoldText = "Свернуть график";
constexpr const char* UnfoldText = "Развернуть график";

// An area under ASeries down to the x axis, filled with a vertical fade of AColor.
QAreaSeries* AreaOf(QLineSeries* ASeries, const QColor& AColor) {
  // With no lower series, the area is filled from the line down to zero.
  auto* area = new QAreaSeries(ASeries);
  QLinearGradient fill(0, 0, 0, 1);
  // In bounding mode, 0 and 1 are the top and bottom of the area's own shape, so the fade runs
  // from alpha 110 at the peak to 10 at the base whatever the height.
  fill.setCoordinateMode(QGradient::ObjectBoundingMode);
  QColor top = AColor, bottom = AColor;
  top.setAlpha(110);
  bottom.setAlpha(10);
  fill.setColorAt(0, top);
  fill.setColorAt(1, bottom);
  area->setBrush(fill);
  area->setPen(QPen(AColor, 1.5));
  return area;
}

QLabel* SpeedLabel(const QString& AArrow, const QColor& AColor, QWidget* AParent, QHBoxLayout& ARow) {
  ARow.addWidget(CreateGlyph(AArrow, 16, AColor, AParent));
  auto* label = new QLabel(AParent);
  SetStyleClass(label, "secondary");
  label->setMinimumWidth(90);
  ARow.addWidget(label);
  return label;
}

}  // namespace

TfrSpeedChart::TfrSpeedChart(QWidget* AParent)
    : QWidget(AParent),
      FChart(new QChart),
      FView(new QChartView(FChart, this)),
      FDownload(new QLineSeries(this)),
      FUpload(new QLineSeries(this)),
      FAxisX(new QValueAxis(this)),
      FAxisY(new QValueAxis(this)),
      FFold(new QPushButton(this)) {
  FChart->legend()->hide();
  FChart->setBackgroundVisible(false);
  FChart->setMargins(QMargins(0, 0, 0, 0));
  FChart->layout()->setContentsMargins(0, 0, 0, 0);
  FChart->setBackgroundRoundness(0);
  // Upload is added before download; both share the same axes below.
  for (auto [series, color] : {std::pair{FUpload, Colors::TextSecondary}, std::pair{FDownload, Colors::Accent}}) {
    QAreaSeries* area = AreaOf(series, color);
    FChart->addSeries(area);
  }
  // The axes only fix the ranges; they are not drawn.
  FChart->addAxis(FAxisX, Qt::AlignBottom);
  // attachAxis needs the axis and the series to be in the chart already, so the axes are added
  // after the series and attached in this order.
  FChart->addAxis(FAxisY, Qt::AlignLeft);
  for (QAbstractSeries* series : FChart->series()) {
    series->attachAxis(FAxisX);
    series->attachAxis(FAxisY);
  }
  FAxisX->setVisible(false);
  FAxisY->setVisible(false);
  FView->setRenderHint(QPainter::Antialiasing);
  FView->setStyleSheet("background: transparent;");
  FView->setFixedHeight(ChartHeight);
  FView->setFrameShape(QFrame::NoFrame);

  auto* labels = new QHBoxLayout;
  labels->setSpacing(4);
  FDownloadLabel = SpeedLabel("arrow_downward", Colors::Accent, this, *labels);
  labels->addSpacing(12);
  FUploadLabel = SpeedLabel("arrow_upward", Colors::TextSecondary, this, *labels);
  labels->addStretch(1);
  SetStyleClass(FFold, "icon");
  FFold->setProperty("small", true);
  FFold->setCursor(Qt::PointingHandCursor);
  labels->addWidget(FFold);
  // A user click toggles the fold and then notifies; a SetFolded call from code changes the view
  // without notifying.
  connect(FFold, &QPushButton::clicked, this, [this] {
    SetFolded(!FFolded);
    if (FOnFoldChanged) FOnFoldChanged(FFolded);
  });
  ShowFold();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 4, 16, 8);
  layout->setSpacing(0);
  layout->addLayout(labels);
  layout->addWidget(FView);
}

void TfrSpeedChart::SetFolded(bool AValue) {
  FFolded = AValue;
  FView->setVisible(!AValue);
  ShowFold();
}

void TfrSpeedChart::ShowFold() {
  FFold->setText(FFolded ? "expand_less" : "expand_more");
  FFold->setToolTip(Tr(FFolded ? UnfoldText : FoldText));
}

void TfrSpeedChart::SetDownloadManager(const Core::IDownloadManagerPtr& AValue) {
  FDownloadManager = AValue;
  QList<QPointF> zeros;
  // Seeds x values 0 to 119 so the chart is full width from the start; each later Append keeps the
  // count at 120.
  for (int x = 0; x < SamplesCount; ++x) zeros.append(QPointF(x, 0));
  FDownload->replace(zeros);
  FUpload->replace(zeros);
  RefreshInfo();
}

void TfrSpeedChart::RefreshInfo() {
  if (!FDownloadManager) return;
  Append(*FDownload, *FDownloadLabel, FDownloadManager->DownloadSpeed());
  Append(*FUpload, *FUploadLabel, FDownloadManager->UploadSpeed());
  FitAxes();
}

void TfrSpeedChart::Append(QLineSeries& ASeries, QLabel& ALabel, double ASpeed) {
  ALabel.setText(QString::fromStdString(Common::FormatSpeed(static_cast<float>(ASpeed))));
  // The new point's x is one past the last, so x keeps climbing (120, 121, …) and the window
  // slides. On an empty series the first point gets x 0 and nothing is removed.
  const double next = ASeries.count() > 0 ? ASeries.at(ASeries.count() - 1).x() + 1 : 0;
  if (ASeries.count() > 0) ASeries.remove(0);
  ASeries.append(next, ASpeed);
}

void TfrSpeedChart::changeEvent(QEvent* AEvent) {
  // The present speeds in the new language's units.
  if (AEvent->type() == QEvent::LanguageChange) {
    ShowFold();
    for (auto [series, label] : {std::pair{FDownload, FDownloadLabel}, std::pair{FUpload, FUploadLabel}})
      if (series->count() > 0)
        label->setText(QString::fromStdString(Common::FormatSpeed(static_cast<float>(series->at(series->count() - 1).y()))));
  }
  QWidget::changeEvent(AEvent);
}

// The window of the last samples fills the width; the highest speed in it reaches near the top.
void TfrSpeedChart::FitAxes() {
  double top = 0;
  for (const QLineSeries* series : {FDownload, FUpload})
    for (const QPointF& point : series->points()) top = std::max(top, point.y());
  const QList<QPointF> points = FDownload->points();
  if (!points.isEmpty()) FAxisX->setRange(points.front().x(), points.back().x());
  // The 1.15 factor leaves headroom, so a peak of 2000 gives a top of 2300. With every sample at
  // zero the top is 1, so the range is never empty.
  FAxisY->setRange(0, std::max(top * 1.15, 1.0));
}

}  // namespace Frames
