#pragma once
// The entry of one download in the list: the progress circle, the name, the size line, the state (in words,
// an error with its reason), time-left and speed groups, a retry button after an error, the download's stars
// and the menu with "Открыть папку назначения", pause or resume (of the downloading, or of the seeding once
// complete) and "Удалить загрузку". A click opens the download's details. The entry paints its texts and icons itself and
// makes its menu when it first opens, so that a list of a thousand entries is quick to build.

#include <functional>
#include <optional>

#include <QMenu>

#include "Core.DownloadManager.DownloadItem.h"
#include "Frames.DownloadState.h"
#include "Frames.ListItem.h"

class QPushButton;

namespace Frames {

class TfrRate;

// The download's progress: a faint ring, a sector from twelve o'clock clockwise, and the percentage (or a
// tick) in the middle in the sector's colour.
class TProgressCircle : public QWidget {
public:
  static constexpr int Size = 56;
  explicit TProgressCircle(QWidget* AParent);
  void SetColors(QColor ARing, QColor ASector);
  void SetPercent(float AValue);
  void SetCompleted(bool AValue);
  QColor Ring() const { return FRing; }
  QColor Sector() const { return FSector; }
  float Percent() const { return FPercent; }
  bool Completed() const { return FCompleted; }
  // What the middle shows: the whole percentage, or nothing under the tick.
  QString PercentText() const;

protected:
  void paintEvent(QPaintEvent* AEvent) override;

private:
  QColor FRing;
  QColor FSector;
  float FPercent = 0;
  bool FCompleted = false;
};

class TfrSeedingItem : public TfrItem {
public:
  using TOnItem = std::function<void(TfrSeedingItem& ASender, const Core::IDownloadPtr& ADownload)>;

  static constexpr int StarsCount = 5;
  static constexpr int RowHeight = 90;
  static constexpr int WatchedLineHeight = 3;
  static constexpr QRgb PausedRing = 0x28989898, PausedSector = 0xFF989898;
  static constexpr QRgb RunningRing = 0x2899CC00, RunningSector = 0xFF99CC00;

  TfrSeedingItem(QWidget* AParent, const Core::IDownloadPtr& ADownload);

  const Core::IDownloadPtr& Download() const { return FDownload; }
  // Remembers the download (or none, which disables the actions) and refreshes the entry.
  void SetDownload(const Core::IDownloadPtr& AValue);
  void SetOnSelectItem(TOnItem AValue) { FOnSelectItem = std::move(AValue); }
  void SetOnDeleteItem(TOnItem AValue) { FOnDeleteItem = std::move(AValue); }
  // "http://HOST:PORT" of the stream server, for the playlist link; empty: none.
  void SetStreamBase(std::string AValue) { FStreamBase = std::move(AValue); }
  // The playlist of the download's audio and video files on the stream server; empty without one.
  QString PlaylistLink() const;
  // Shows the download's present figures; only what changed is set.
  void RefreshInfo();

  // The menu's actions as they would be offered now.
  enum TAction { aOpenFolder, aPauseResume, aCopyPlaylist, aDelete };
  QAction& Action(TAction AAction);
  // Sets the actions' captions and enabled states from the download's present state.
  void UpdateActions();
  void Trigger(TAction AAction);

  // What the entry shows.
  const QString& NameText() const { return FNameText; }
  const QString& SizeText() const { return FSizeText; }
  const QString& StateText() const { return FState.Text; }
  const TDownloadState& State() const { return FState; }
  const QString& TimeText() const { return FTimeText; }
  const QString& SpeedText() const { return FSpeedText; }
  // The speed group's arrow: "arrow_downward" or "arrow_upward".
  const QString& SpeedArrow() const { return FSpeedArrow; }
  bool IsSpeedGroupShown() const { return FSpeedShown; }
  // The time left with its clock, while the download runs.
  bool IsTimeGroupShown() const { return FTimeShown; }
  // How far into the file in progress the viewer is (a thin line under the texts); nullopt: no line.
  std::optional<double> WatchedShare() const { return FWatched; }
  const TProgressCircle& Progress() const { return *FProgress; }
  const TfrRate& Rate() const { return *FRate; }
  QPushButton& MenuButton() const { return *FMenuButton; }
  // Shown after an error: runs the download again.
  QPushButton& RetryButton() const { return *FRetryButton; }
  QMenu& Menu();

protected:
  void ShowMenu(QPoint AGlobalPos) override;
  void paintEvent(QPaintEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;

private:
  Core::IDownloadPtr FDownload;
  TOnItem FOnSelectItem;
  TOnItem FOnDeleteItem;
  std::string FStreamBase;
  TProgressCircle* FProgress;
  TfrRate* FRate;
  QPushButton* FMenuButton;
  QPushButton* FRetryButton;
  QMenu* FMenu = nullptr;  // made when it first opens
  TDownloadState FState{TDownloadState::dsWaiting, {}, {}};
  QString FNameText, FSizeText, FTimeText, FSpeedText, FSpeedArrow;
  bool FSpeedShown = false, FTimeShown = false;
  std::optional<double> FWatched;

  // The column of the texts, between the circle and the stars (or the retry button).
  QRect TextColumn() const;
  void PlaceButtons();
  void OpenFolder();
  void PauseOrResume();
};

}  // namespace Frames
