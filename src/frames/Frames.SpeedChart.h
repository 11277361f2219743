#pragma once
// The global download and upload speeds of the last two minutes: two area series of 120 samples each,
// refreshed once a second, with the present speeds beside them. The chart folds away to the speeds' line,
// leaving the list its rows.

#include <functional>

#include <QWidget>

#include "Core.DownloadManager.h"

class QLabel;
class QPushButton;
class QChart;
class QChartView;
class QLineSeries;
class QValueAxis;

namespace Frames {

class TfrSpeedChart : public QWidget {
public:
  static constexpr int SamplesCount = 120;

  explicit TfrSpeedChart(QWidget* AParent = nullptr);

  const Core::IDownloadManagerPtr& DownloadManager() const { return FDownloadManager; }
  // Fills both series with 120 zero samples, then refreshes.
  void SetDownloadManager(const Core::IDownloadManagerPtr& AValue);
  // Drops each series' oldest sample and appends the present speed; nothing without a download manager.
  void RefreshInfo();

  const QLineSeries& Download() const { return *FDownload; }
  const QLineSeries& Upload() const { return *FUpload; }
  const QLabel& DownloadLabel() const { return *FDownloadLabel; }
  const QLabel& UploadLabel() const { return *FUploadLabel; }

  bool IsFolded() const { return FFolded; }
  // Shows only the speeds' line, or the chart below it as well; AOnFoldChanged hears the user's folds.
  void SetFolded(bool AValue);
  void SetOnFoldChanged(std::function<void(bool)> AValue) { FOnFoldChanged = std::move(AValue); }
  QPushButton& FoldButton() const { return *FFold; }

protected:
  void changeEvent(QEvent* AEvent) override;

private:
  Core::IDownloadManagerPtr FDownloadManager;
  QChart* FChart;
  QChartView* FView;
  QLineSeries* FDownload;
  QLineSeries* FUpload;
  QValueAxis* FAxisX;
  QValueAxis* FAxisY;
  QLabel* FDownloadLabel;
  QLabel* FUploadLabel;
  QPushButton* FFold;
  bool FFolded = false;
  std::function<void(bool)> FOnFoldChanged;

  void Append(QLineSeries& ASeries, QLabel& ALabel, double ASpeed);
  void FitAxes();
  void ShowFold();
};

}  // namespace Frames
