#pragma once
// The program's only regular window. Its construction is the program's start-up: the splash, the language
// table, the pages, the worker pool with the periodic refreshes, the core, the tray icon and menu, the
// update check, the command line's torrents and the hand-over listener. It carries the header with the
// page tabs and the four pages (Home, Downloads, Player, Settings), adds torrents and magnet links, shows
// progress in its title and the tray tooltip, hides into the tray, and quits.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <string>

#include <QPointer>

#include "App.Instance.h"
#include "Core.DownloadManager.DownloadItem.h"
#include "Core.Update.h"
#include "Core.h"
#include "Forms.Persistent.h"
#include "Frames.Header.h"

class QPushButton;
class QStackedWidget;

namespace App { class TAppEvent; }
namespace Common { class TThreadPool; }
namespace Common::Shell {
class TNotifier;
class TTrayIcon;
}  // namespace Common::Shell
namespace Frames {
class IPageFrame;
class TfrAbout;
class TfrAddSeeding;
class TfrDownloads;
class TfrNotice;
class TfrPlayer;
class TfrSettings;
class TfrUpdate;
}  // namespace Frames

namespace Forms {

class TfrmShare;
class TfrmTray;

// The taskbar progress of a set of downloads: the first group of running (else paused) downloads.
struct TTaskbarProgress {
  int64_t Done = 0;
  int64_t Total = 0;  // 0: no progress shown
  bool Paused = false;
  bool operator==(const TTaskbarProgress&) const = default;
};

class TfrmMain : public TfrmPersistent {
public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  // Runs on a thread of its own; AIsCancelled turns true when the window goes.
  using TUpdateCheck = std::function<std::optional<Core::TUpdateOffer>(const Core::TIsCancelled& AIsCancelled)>;
  using TInstallerDownload =
      std::function<std::optional<std::string>(const std::string& AURL, const Core::TOnInstallerProgress& AOnProgress)>;

  static constexpr int InitialClientWidth = 1038;
  static constexpr int InitialClientHeight = 508;
  static constexpr int64_t RefreshDownloadsMSec = 500;
  static constexpr int64_t RefreshChartsMSec = 1000;
  static constexpr int64_t RetrySettingsMSec = 2000;
  static constexpr int ShareAfterMinutes = 20;

  // Runs the start-up with the program's arguments (as the command line gives them: bytes, not necessarily
  // UTF-8); AHandover, when given, names the hand-over that the listener serves once the start-up is done.
  explicit TfrmMain(const std::vector<std::string>& AArguments = {}, const App::THandoverNames* AHandover = nullptr);
  // Stops the refreshes and the listener and releases the core.
  ~TfrmMain() override;

  // Pages. What a page tab or its shortcut does:
  void SelectPage(Frames::TButtonType AOld, Frames::TButtonType ANew);
  Frames::TButtonType CurrentPage() const;
  // Puts AFrame on the page of AButton in place of what was there; the window owns it. A frame that is an
  // IPageFrame is refreshed before its page shows and hears the keys no shortcut took; the Downloads frame
  // that is an IDownloadsPage opens the details of the downloads the window shows.
  void SetPageFrame(Frames::TButtonType AButton, QWidget* AFrame);
  QWidget* PageFrame(Frames::TButtonType AButton) const;
  // The Player tab and Ctrl+3 work only while the player has a file.
  void SetPlayerHasFile(bool AValue);
  // AKeyText runs AAction only while the Player page is current and, for AFullScreenOnly, in full screen.
  void BindPlayerShortcut(const QString& AKeyText, std::function<void()> AAction, bool AFullScreenOnly);
  // The player's full-screen request: full screen only on the Player page; returns the new state.
  bool ChangeFullScreen();
  // Puts APlayer on the Player page and wires it: its keys, full screen, the Player tab that follows its file,
  // and the closing on quit. The window owns it.
  void SetPlayerPage(Frames::TfrPlayer* APlayer);
  Frames::TfrPlayer& PlayerPage() const { return *FPlayer; }
  // The play command of a file of a download: the Player page shows and plays it.
  void OnPlayFileClick(const Core::IDownloadPtr& ADownload, const Core::IFilePtr& AFile);
  // Before a download is deleted: the player closes when it plays one of its files.
  void OnDeleteDownload(const Core::IDownloadPtr& ADownload);
  // What the quit sequence runs first: closing the player and waiting for it.
  void SetOnClosePlayer(std::function<void()> AValue) { FOnClosePlayer = std::move(AValue); }
  // What the chart refresh runs on the UI thread every second.
  void SetOnRefreshCharts(std::function<void()> AValue) { FOnRefreshCharts = std::move(AValue); }
  Frames::TfrHeader& Header() const { return *FHeader; }

  // Torrent files and magnet links from a command line or a hand-over; the notice names each one refused.
  void AddTorrents(const std::vector<std::string>& AArguments);
  // Switches to the Downloads page, opening ADownload's details when given.
  void ShowDownloadsPage(const Core::IDownloadPtr& ADownload);
  // Makes the window visible and brings it to the front.
  void ShowWindow();
  // The Home page's two ways in; each shows the Downloads page or the Home page's error.
  bool AddTorrentFile(const QString& AFileName);
  bool AddMagnetLink(const QString& ALink);

  // The tray menu's "Выход" and the termination signals: closes the player, hides the tray icon and quits.
  // Nothing waits for the user here.
  void Quit();
  // Whether the share prompt is offered: after 20 whole minutes, two chances in three.
  bool ShareDue() const;
  int64_t MinutesUp() const;
  // Offers the share prompt, once a run and never modal, when it is due; the window does so once it has been
  // up 20 minutes, and each time it is brought to the front afterwards until the draw has been made.
  void OfferShare();
  TfrmShare* SharePrompt() const;
  void SetClock(TClock AValue) { FClock = std::move(AValue); }
  void SetDraw(std::function<int()> AValue) { FDraw = std::move(AValue); }

  // Runs ACheck on a thread of its own and shows the update notice when it offers one.
  void StartUpdateCheck(TUpdateCheck ACheck);
  void ShowUpdateAvailable(const Core::TUpdateOffer& AOffer);
  // How the update button fetches the installer (by default over HTTPS trusting the system's authorities).
  void SetInstallerDownload(TInstallerDownload AValue) { FInstallerDownload = std::move(AValue); }
  void ShowUpdatePopup();
  void ShowAbout();

  // The periodic tasks (on the window's pool).
  void RefreshDownloads();
  void RefreshCharts();
  // The figures of the downloads that are downloading or paused.
  struct TDownloadFigures {
    Bittorrent::TSeedingStates States;
    float Percent;
  };
  static TTaskbarProgress TaskbarProgress(std::vector<TDownloadFigures> ADownloads);
  // The progress as the tray tooltip shows it: "Vimu torrent — 40%".
  static QString ProgressCaption(const TTaskbarProgress& AProgress);
  // The window's own title for the progress: "40%". The platform adds the program's name to a title that is
  // not the name itself ("40% — Vimu torrent"), so the title leaves it out.
  static QString ProgressTitle(const TTaskbarProgress& AProgress);

  Core::IVimuCorePtr VimuCore() const { return FCore; }
  Frames::TfrAddSeeding& Home() const { return *FHome; }
  // The Downloads page's own frame (unless another was put there).
  Frames::TfrDownloads& DownloadsPage() const;
  Frames::TfrSettings& SettingsPage() const { return *FSettings; }
  TfrmTray& TrayMenu() const { return *FTrayMenu; }
  Common::Shell::TTrayIcon& TrayIcon() const { return *FTrayIcon; }
  Frames::TfrUpdate& UpdatePopup() const { return *FUpdatePopup; }
  Frames::TfrAbout& About() const { return *FAbout; }
  Frames::TfrNotice& Notice() const { return *FNotice; }
  QPushButton& VersionLabel() const { return *FVersionLabel; }

protected:
  bool DialogKey(QKeyEvent& AEvent) override;
  void changeEvent(QEvent* AEvent) override;

private:
  std::chrono::steady_clock::time_point FStartTime;
  TClock FClock;
  std::function<int()> FDraw;
  Frames::TfrHeader* FHeader = nullptr;
  QStackedWidget* FPages = nullptr;
  std::array<QWidget*, Frames::ButtonCount> FPageFrames{};
  Frames::TfrAddSeeding* FHome = nullptr;
  Frames::TfrSettings* FSettings = nullptr;
  Frames::TfrPlayer* FPlayer = nullptr;
  QPushButton* FVersionLabel = nullptr;
  QPushButton* FAboutLabel = nullptr;
  Frames::TfrAbout* FAbout = nullptr;
  Frames::TfrUpdate* FUpdatePopup = nullptr;
  Frames::TfrNotice* FNotice = nullptr;
  QPointer<TfrmShare> FSharePrompt;
  bool FShareDrawn = false;
  bool FUpdateAvailable = false;
  std::function<void()> FUpdateAction;
  TInstallerDownload FInstallerDownload;
  std::function<void()> FOnClosePlayer;
  std::function<void()> FOnRefreshCharts;
  TTaskbarProgress FTaskbar;
  std::atomic<bool> FTerminating{false};
  std::atomic<bool> FDownloadsRefreshQueued{false};
  std::atomic<bool> FChartsRefreshQueued{false};
  std::unique_ptr<Common::TThreadPool> FThreads;
  Core::IVimuCorePtr FCore;
  TfrmTray* FTrayMenu = nullptr;
  Common::Shell::TTrayIcon* FTrayIcon = nullptr;
  Common::Shell::TNotifier* FNotifier = nullptr;
  std::unique_ptr<App::TAppEvent> FAppEvent;
  std::vector<std::thread> FWorkers;
  std::unique_ptr<App::THandoverListener> FListener;

  // Stops the listener, the refreshes and the update threads, then releases the core.
  void Shutdown();
  void StartHandoverListener(const App::THandoverNames& ANames);
  void CreatePages();
  void CreateHomePage();
  void BindPageShortcuts();
  void SchedulePeriodic();
  // On the pool: writes the settings again while their file lacks a change, and keeps the notice in step.
  void RetrySettingsSave();
  // The notice of what the settings could not take at start.
  void NoticeReplacedSettings();
  void NoticeDHTPort(const Core::TVimuCore& ACore);
  void RestoreWindowState();
  void SetUpTray();
  void SetUpHiding();
  void Retranslate();
  void ClosePopups();
  Frames::IPageFrame* PageOf(Frames::TButtonType AButton) const;
  Core::ISettings& Settings() const;
  void ApplyLanguage();
  // Runs AProc on the UI thread once it is free; the calling thread goes on at once.
  void Post(std::function<void()> AProc);
  // The same for a periodic refresh, with at most one call queued (APending says one is).
  void PostRefresh(std::atomic<bool>& APending, std::function<void()> AProc);
  void ShowTaskbarProgress(const TTaskbarProgress& AProgress);
  void DownloadInstaller(const std::string& AURL);
  void OfferInstaller(const std::string& AURL);
  void SetVersionText(const QString& AText);
  bool HideToTray();
};

}  // namespace Forms
