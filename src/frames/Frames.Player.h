#pragma once
// The Player page: the video of a file of a download, painted from libVLC's frames, with the controls, the
// keys, the controls that hide while the video plays, the pulse on play and pause, the loading indicator
// while the reader waits for bytes, the countdown to the next file at the end, and full screen.
//
// Threads: libVLC's callbacks and the reader's loading notice hand their work to the UI thread with queued
// invocations and never wait for it. Everything that may wait for libVLC (stopping or switching media,
// seeking, the volume) runs on the page's own serial worker, so the UI thread never waits for the network,
// the disk or libVLC, except ClosePlayer, which returns when the player has let go (waiting for the worker,
// which never waits for the UI thread, without processing events).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "Core.DownloadManager.FileItem.h"
#include "Core.Settings.h"
#include "Frames.Page.h"
#include "VLC.Player.h"
#include "VLC.Stream.h"

class QAction;
class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QSlider;

namespace Frames {

class TLoadingIndicator;

class TfrPlayer : public QWidget, public IPageFrame {
public:
  using TOnChangeFullScreen = std::function<bool(TfrPlayer& APlayer)>;
  using TOnFileChanged = std::function<void(TfrPlayer& APlayer)>;
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr int AutoHideAfterMSec = 1500;
  static constexpr int AutoHideTickMSec = 100;
  static constexpr int FadeMSec = 200;
  static constexpr int CountdownTickMSec = 20;
  static constexpr int CountdownTicks = 360;  // one degree each, from -90 to 270
  static constexpr int VolumeStep = 5;
  static constexpr int PositionSteps = 10000;
  static constexpr int IdlePictureMargin = 180;
  // The loading indicator waits this long before it shows, so that a short wait does not flicker.
  static constexpr int LoadingDelayMSec = 500;

  // A key of the page and the action it runs; AFullScreenOnly keys act only in full screen.
  struct TShortcut {
    const char* Key;
    QAction* Action;
    bool FullScreenOnly;
  };

  // AVLCArgs follow libVLC's default arguments. Without a usable libVLC the page says so; the rest of the
  // program runs.
  explicit TfrPlayer(const std::vector<std::string>& AVLCArgs = {}, QWidget* AParent = nullptr);
  ~TfrPlayer() override;

  // Closes the current file and plays AFile (none closes); FileItem is AFile from now on.
  void SetFileItem(const Core::IFilePtr& AFile);
  // Stops playback and forgets the file; returns when the player has let go.
  void ClosePlayer();
  Core::IFilePtr FileItem() const { return FFileItem; }
  bool Available() const { return FPlayer != nullptr; }

  void SetOnChangeFullScreen(TOnChangeFullScreen AValue);
  // After the file changed (set, switched or closed), on the UI thread.
  void SetOnFileChanged(TOnFileChanged AValue) { FOnFileChanged = std::move(AValue); }
  // Where the autoplay choice is read, each time a file ends.
  void SetSettings(Core::ISettingsPtr AValue) { FSettings = std::move(AValue); }
  void SetClock(TClock AValue) { FClock = std::move(AValue); }

  // The page's keys, as the main window binds them.
  std::vector<TShortcut> Shortcuts() const;

  QAction* actTogglePause;
  QAction* actToggleMute;
  QAction* actToggleFullscreen;
  QAction* actVolUp;
  QAction* actVolDown;
  QAction* act5sForward;
  QAction* act5sBack;
  QAction* act30sForward;
  QAction* act30sBack;
  QAction* actPrevFile;
  QAction* actNextFile;
  QAction* actCancelSwitch;
  std::vector<QAction*> actT;  // actT0 ... actT90

  // What the page shows, for its owner, tests and screenshots.
  const QImage& VideoImage() const { return FImage; }
  uint64_t FramesShown() const { return FFramesShown; }
  bool Playing() const { return FStream.GetPlaying(); }
  VLC::TPlayerState State() const { return FState; }
  int64_t Length() const { return FLength; }
  float Position() const { return FPosition; }
  int Volume() const;
  bool IsLoadingShown() const;
  bool IsCountdownShown() const;
  bool AreControlsShown() const;
  int CountdownTick() const { return FCountdownTick; }
  QTimer& CountdownTimer() { return FCountdownTimer; }
  // One tick of the countdown: the pie grows by a degree; the last one switches to the next file.
  void TickCountdown();
  QWidget& CountdownCircle() const;
  // One tick of the auto-hide timer: the controls and the pointer hide when the user was idle long enough.
  void AutoHideTick();
  QTimer& AutoHideTimer() { return FAutoHideTimer; }
  QWidget& VideoView() const;
  QSlider& PositionSlider() const;
  QSlider& VolumeSlider() const { return *FVolumeSlider; }
  QPushButton& VolumeButton() const { return *FVolumeButton; }
  QPushButton& CancelSwitchButton() const { return *FCancelSwitch; }
  QWidget& Controls() const { return *FControls; }
  QLabel& CurrentTimeLabel() const { return *FCurrentTime; }
  QLabel& TotalTimeLabel() const { return *FTotalTime; }
  QLabel& FileNameLabel() const { return *FFileName; }
  // What the page says of a file that could not be read or played (empty when nothing went wrong).
  QString MessageText() const;
  VLC::TVLCPlayer* Player() const { return FPlayer.get(); }
  const VLC::TPlayerStream& Stream() const { return FStream; }

  // "01:23:45".
  static QString TimeText(int64_t AMilliseconds);
  // Whether the loading indicator shows: the reader has waited for bytes for AWaited and the picture (or,
  // without one, the position) has stood still for AStill, both at least the delay. libVLC reads ahead of
  // what it shows, so a reader that waits while the video plays on keeps the indicator away.
  static bool LoadingShown(std::chrono::milliseconds AWaited, std::chrono::milliseconds AStill);
  // How often the indicator came up since the page was made, for tests.
  uint64_t LoadingShows() const { return FLoadingShows; }

protected:
  void resizeEvent(QResizeEvent* AEvent) override;
  void changeEvent(QEvent* AEvent) override;
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
  // The page's own widgets, known only to its unit.
  class TVideoView;
  class TSeekSlider;
  class TPulse;
  class TCountdownCircle;

  VLC::TPlayerStream FStream;
  std::unique_ptr<VLC::TVLCPlayer> FPlayer;
  QString FUnavailable;
  Core::IFilePtr FFileItem;
  Core::ISettingsPtr FSettings;
  TOnChangeFullScreen FOnChangeFullScreen;
  TOnFileChanged FOnFileChanged;
  TClock FClock;

  // What libVLC last reported, kept on the UI thread.
  VLC::TPlayerState FState = VLC::TPlayerState::Nothing;
  int64_t FLength = 0;
  float FPosition = 0;
  QImage FImage;
  uint64_t FFramesShown = 0;
  uint64_t FFramesBeforeFile = 0;  // FFramesShown when the file was set
  std::atomic<bool> FFrameQueued{false};
  std::atomic<bool> FLoadingQueued{false};
  QTimer FLoadingDelay;
  std::chrono::steady_clock::time_point FWaitingSince;
  std::chrono::steady_clock::time_point FLastProgress;
  uint64_t FLoadingShows = 0;

  TVideoView* FView;
  QWidget* FNamePanel;
  QLabel* FFileName;
  QLabel* FUnavailableLabel;
  QLabel* FMessage;
  QWidget* FControls;
  QGraphicsOpacityEffect* FControlsOpacity;
  QGraphicsOpacityEffect* FNameOpacity;
  QPropertyAnimation* FControlsFade;
  QPropertyAnimation* FNameFade;
  TSeekSlider* FPositionSlider;
  QSlider* FVolumeSlider;
  QPropertyAnimation* FVolumeAnimation;
  int FMutedVolume = 100;
  QPushButton* FPlayButton;
  QPushButton* FPrevButton;
  QPushButton* FNextButton;
  QPushButton* FVolumeButton;
  QPushButton* FFullScreenButton;
  QLabel* FCurrentTime;
  QLabel* FTotalTime;
  TLoadingIndicator* FLoading;
  TPulse* FPulse;
  QWidget* FCountdown;
  QLabel* FNextName;
  TCountdownCircle* FCircle;
  QPushButton* FCancelSwitch;
  QTimer FCountdownTimer;
  int FCountdownTick = 0;
  QTimer FAutoHideTimer;
  std::chrono::steady_clock::time_point FLastActivity;
  bool FControlsHidden = false;

  // Declared last: destroyed first, so that no switch runs while the rest goes.
  std::unique_ptr<VLC::TSerialWorker> FWorker;

  void CreateActions();
  void CreateControls();
  void CreateOverlays();
  void ConnectPlayer();
  void Retranslate();
  void LayOut();

  void Request(const Core::IFilePtr& AFile, bool ANormalPriority);
  // The switch of media on the worker; ANormalPriority puts the old file back to the normal priority.
  void Switch(const Core::IFilePtr& AFile, bool ANormalPriority);
  void Switched(const Core::IFilePtr& AFile);
  void Queue(std::function<void()> AWork);

  void TogglePause();
  void ToggleMute();
  void ToggleFullScreen();
  void PlaySibling(bool ANext);
  void SeekBy(int64_t AMilliseconds);
  void SeekTo(float APosition);
  void SetVolume(int AVolume);

  void ShowFrame();
  void ShowPlayingImage(bool APlaying);
  void EndReached();
  void ReadFailed(const Core::IFilePtr& AFile, const QString& AReason);
  void ShowMessage(const QString& AText);
  void ShowCountdown(const Core::IFilePtr& ANext);
  void HideCountdown();
  void ShowLoading(bool AWaiting);
  void CheckLoading();
  void SetLoadingShown(bool AShown);
  void NoteProgress();
  void ShowPosition(float APosition);
  void ShowLength(int64_t AMilliseconds);

  void NoteActivity();
  void UpdateAutoHide();
  void ShowControls(bool AShown);
};

}  // namespace Frames
