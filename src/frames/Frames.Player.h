#pragma once
// The Player page: the video of a file of a download, painted from libVLC's frames, with the controls, the
// keys, the controls that hide while the video plays, the pulse on play and pause, the loading indicator
// while the reader waits for bytes, the countdown to the next file at the end, and full screen.
//
// Frames: libVLC draws each frame into memory the page paints without a copy. On an X server that memory
// is shared with the server, and while the picture shows at its own size with nothing over it (the
// controls hidden, no overlay), the frames go from there straight to the window (TVideoSurface) instead of
// through the window's drawing, which would copy each into the window's buffer first.
//
// Threads: libVLC's callbacks and the reader's loading notice hand their work to the UI thread with queued
// invocations and never wait for it. Everything that may wait for libVLC (stopping or switching media,
// seeking, the volume) runs on the page's own serial worker, so the UI thread never waits for the network,
// the disk or libVLC, except ClosePlayer, which returns when the player has let go (waiting for the worker,
// which never waits for the UI thread, without processing events).
//
// Tracks: the audio and subtitle menus list the file's tracks as libVLC learns them; until the user picks
// one, the page picks by the preferred languages (and, on the next file of the same download, by the
// user's last pick), switching the track in place. Each file's position and subtitle delay are kept with
// its download, and the next play continues there.

#include <atomic>
#include <chrono>
#include <optional>
#include <utility>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "Core.DownloadManager.DownloadItem.h"
#include "Core.DownloadManager.FileItem.h"
#include "Core.Settings.h"
#include "Frames.Page.h"
#include "VLC.Player.h"
#include "VLC.Stream.h"

class QAction;
class QMenu;
class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QSlider;

namespace Frames {

class TLoadingIndicator;
class TVideoSurface;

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
  static constexpr int SubtitleDelayStep = 50;
  static constexpr int NoticeMSec = 1500;
  // The position is kept this often while a file plays (and at every pause, switch and end).
  static constexpr int KeepPositionMSec = 5000;
  // How often the downloaded ranges and the loading figures are read again.
  static constexpr int RefreshMSec = 1000;
  // The downloaded ranges are read in this many parts of the file.
  static constexpr int RangeParts = 400;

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

  // Closes the current file and plays AFile (none closes) of ADownload, whose figures the loading
  // indicator shows; FileItem is AFile from now on.
  void SetFileItem(const Core::IFilePtr& AFile, const Core::IDownloadPtr& ADownload = nullptr);
  // Stops playback and forgets the file; returns when the player has let go.
  void ClosePlayer();
  Core::IFilePtr FileItem() const { return FFileItem; }
  bool Available() const { return FPlayer != nullptr; }

  void SetOnChangeFullScreen(TOnChangeFullScreen AValue);
  // After the file changed (set, switched or closed), on the UI thread.
  void SetOnFileChanged(TOnFileChanged AValue) { FOnFileChanged = std::move(AValue); }
  // Where the autoplay choice is read, each time a file ends.
  void SetSettings(Core::ISettingsPtr AValue) { FSettings = std::move(AValue); }
  // The languages whose tracks a file opens with, in order, from the settings: no audio language there
  // means the interface's, no subtitle language keeps subtitles off.
  std::vector<std::string> PreferredLanguages(VLC::TTrackKind AKind) const;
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
  QAction* actNextAudio;
  QAction* actNextSubtitle;
  QAction* actSubtitlesEarlier;
  QAction* actSubtitlesLater;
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
  // Reads the downloaded ranges and the loading figures while a file plays.
  QTimer& RefreshTimer() { return FRefreshTimer; }
  QWidget& VideoView() const;
  QSlider& PositionSlider() const;
  QSlider& VolumeSlider() const { return *FVolumeSlider; }
  QPushButton& VolumeButton() const { return *FVolumeButton; }
  QPushButton& CancelSwitchButton() const { return *FCancelSwitch; }
  QWidget& Controls() const { return *FControls; }
  QLabel& CurrentTimeLabel() const { return *FCurrentTime; }
  QLabel& TotalTimeLabel() const { return *FTotalTime; }
  QLabel& FileNameLabel() const { return *FFileName; }
  // The tracks as the page last learnt them from libVLC, and the selected one (-1: none, subtitles off).
  const std::vector<VLC::TTrack>& Tracks(VLC::TTrackKind AKind) const { return State(AKind).Tracks; }
  int32_t CurrentTrack(VLC::TTrackKind AKind) const { return State(AKind).Current; }
  int64_t SubtitleDelay() const { return FSubtitleDelay; }
  // The track menu, filled as it is when the user opens it.
  QMenu& TrackMenu(VLC::TTrackKind AKind);
  QPushButton& TrackButton(VLC::TTrackKind AKind) const;
  // The notice shown briefly on the picture (empty when none shows).
  QString NoticeText() const;
  // How far libVLC lifts subtitles above the bottom of the picture now, in pixels of the frames.
  int32_t SubtitleMargin() const { return FSubtitleMargin; }
  // The downloaded parts of the playing file, as shares of its length, in order.
  const std::vector<std::pair<double, double>>& LoadedRanges() const;
  // The loading indicator's figures (empty while it has none).
  QString LoadingFigures() const;
  // The parts of AFile present on the disk, read in AParts equal parts, joined where they touch.
  static std::vector<std::pair<double, double>> ReadLoadedRanges(const Core::IFile& AFile, int AParts);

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
  void moveEvent(QMoveEvent* AEvent) override;
  void showEvent(QShowEvent* AEvent) override;
  void hideEvent(QHideEvent* AEvent) override;
  void changeEvent(QEvent* AEvent) override;
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
  // The page's own widgets, known only to its unit.
  class TVideoView;
  class TSeekSlider;
  class TPulse;
  class TCountdownCircle;

  struct TTrackState {
    std::vector<VLC::TTrack> Tracks;
    int32_t Current = -1;
    bool ChosenByUser = false;  // for this file
    // The page has set the selection on this file: from then on Current is the page's, never libVLC's
    // reading (libVLC's selection passes through earlier ones while its input thread catches up, silently).
    bool Commanded = false;
    std::optional<VLC::TTrackChoice> Carried;  // the user's pick on an earlier file of the download
  };

  VLC::TPlayerStream FStream;
  std::unique_ptr<VLC::TVLCPlayer> FPlayer;
  QString FUnavailable;
  Core::IFilePtr FFileItem;
  Core::IDownloadPtr FDownload;
  Core::ISettingsPtr FSettings;
  TOnChangeFullScreen FOnChangeFullScreen;
  TOnFileChanged FOnFileChanged;
  TClock FClock;

  // What libVLC last reported, kept on the UI thread.
  VLC::TPlayerState FState = VLC::TPlayerState::Nothing;
  int64_t FLength = 0;
  float FPosition = 0;
  // The frame painted, held so that libVLC draws into others meanwhile, and the image over its pixels.
  std::shared_ptr<const VLC::TDrawnFrame> FFrame;
  QImage FImage;
  // Frames straight to the window (null where the display cannot), whether they go there now, and where.
  std::shared_ptr<TVideoSurface> FSurface;
  bool FDirect = false;
  QRect FDirectRect;
  uint64_t FFramesShown = 0;
  uint64_t FFramesBeforeFile = 0;  // FFramesShown when the file was set
  std::atomic<bool> FFrameQueued{false};
  std::atomic<bool> FLoadingQueued{false};
  QTimer FLoadingDelay;
  std::chrono::steady_clock::time_point FWaitingSince;
  std::chrono::steady_clock::time_point FLastProgress;
  uint64_t FLoadingShows = 0;

  TTrackState FAudio, FSubtitles;
  std::atomic<bool> FTracksQueued{false};
  // Subtitle files of the download added to the media, and the languages their names state by track.
  std::vector<Core::IFilePtr> FSubtitleFiles;
  std::vector<Core::IFilePtr> FSubtitleFilesAdded;
  // Where each added file's track lies in the subtitle list, the language its name states, and whether
  // the page selects it once it is there (the user loaded it).
  struct TAddedSubtitles {
    size_t Index;
    std::string Language;
    bool Select;
  };
  std::vector<TAddedSubtitles> FAddedSubtitles;
  std::atomic<bool> FRefreshQueued{false};
  int64_t FSubtitleDelay = 0;
  int64_t FResumeTime = 0;  // where the file continues once libVLC can seek; 0 from the start
  bool FPositionKnown = false;  // libVLC has reported the file's length and it may be kept
  // From a request for another file until the switch is done: the events that arrive are the old media's.
  bool FSwitchPending = false;
  std::chrono::steady_clock::time_point FPositionKept;
  std::vector<std::pair<double, double>> FLoadedRanges;
  QTimer FRefreshTimer;
  QTimer FNoticeTimer;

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
  QPushButton* FAudioButton;
  QPushButton* FSubtitleButton;
  QMenu* FAudioMenu;
  QMenu* FSubtitleMenu;
  QLabel* FNotice;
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
  int32_t FSubtitleMargin = 0;  // as last handed to the player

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
  void UpdateSurface();
  void RepaintUnderSurface();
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

  TTrackState& State(VLC::TTrackKind AKind) { return AKind == VLC::TTrackKind::Audio ? FAudio : FSubtitles; }
  const TTrackState& State(VLC::TTrackKind AKind) const {
    return AKind == VLC::TTrackKind::Audio ? FAudio : FSubtitles;
  }
  void RefreshTracks();
  void TracksKnown(const Core::IFilePtr& AFile, std::vector<VLC::TTrack> AAudio,
                   int32_t AAudioCurrent, std::vector<VLC::TTrack> ASubtitles, int32_t ASubtitleCurrent);
  void SelectTrack(VLC::TTrackKind AKind, int32_t AId);
  void ChooseTrack(VLC::TTrackKind AKind, int32_t AId);
  void CycleTrack(VLC::TTrackKind AKind);
  void FillTrackMenu(VLC::TTrackKind AKind);
  void LoadSubtitleFile();
  void AddSubtitleFile(const std::string& APath, bool ASelect);
  void MoveSubtitles(int64_t AMilliseconds);
  void ShowNotice(const QString& AText);
  void KeepPosition();
  void ContinueWhereStopped();
  void Refresh();
  void FindSubtitleFiles(const Core::IFilePtr& AFile);

  void ShowLength(int64_t AMilliseconds);

  void NoteActivity();
  void UpdateTimers();
  void ShowControls(bool AShown);
  void PlaceSubtitles();
};

}  // namespace Frames
