// Renders every page and popup of the desktop program to PNG files: the real window with its real core
// (on the folders the environment names) and a few real downloads, in Russian and in English, at the
// initial and at the minimum size. Usage: vimu_screenshots FOLDER TORRENT...

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QMouseEvent>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include "Core.DownloadManager.h"
#include "Core.Settings.h"
#include "Forms.Main.h"
#include "Forms.Share.h"
#include "Forms.Splash.h"
#include "Forms.Tray.h"
#include "Forms.TrayBalloon.h"
#include "Frames.AddSeeding.h"
#include "Frames.Confirm.Decision.h"
#include "Frames.Downloads.h"
#include "Frames.Files.FileItem.h"
#include "Frames.Files.h"
#include "Frames.Popup.Speed.h"
#include "Frames.Search.h"
#include "Frames.SeedingDetails.h"
#include "Frames.Player.h"
#include "Frames.Popups.h"
#include "Frames.SeedingItem.h"
#include "Frames.Settings.h"
#include "Frames.Style.h"
#include "VLC.Player.h"
#include "language.h"

namespace {

void Settle() {
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
}

// Runs the UI thread until APredicate holds or ASeconds pass; says so when they pass.
bool WaitFor(const std::function<bool()>& APredicate, const char* AWhat, int ASeconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
  while (!APredicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "screenshots: no %s\n", AWhat);
      return false;
    }
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

void Idle(int AMilliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
  WaitFor([until] { return std::chrono::steady_clock::now() >= until; }, "pause");
}

// The file named AName of the download that has one.
std::pair<Core::IDownloadPtr, Core::IFilePtr> FindFile(Forms::TfrmMain& AWindow, const std::string& AName) {
  for (const Core::IDownloadPtr& download : AWindow.VimuCore()->DownloadManager()->GetDownloads())
    for (const Core::IFilePtr& file : download->Files())
      if (std::filesystem::path(file->GetFullPath()).filename() == AName) return {download, file};
  return {};
}

class TShooter {
public:
  TShooter(Forms::TfrmMain& AWindow, QString AFolder) : FWindow(AWindow), FFolder(std::move(AFolder)) {}

  void Save(QWidget& AWidget, const QString& AName) {
    Settle();
    const QString file = FFolder + "/" + FPrefix + AName + ".png";
    if (!AWidget.grab().save(file)) std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(file));
  }

  void Shoot(const char* ALanguage, QSize ASize) {
    FPrefix = QString("%1-%2x%3-").arg(ALanguage).arg(ASize.width()).arg(ASize.height());
    ++FRound;
    FWindow.VimuCore()->Settings()->SetLanguage(ALanguage);
    Core::SetLanguage(ALanguage);
    Frames::RetranslateAll();
    FWindow.resize(ASize);
    Page(Frames::btHome, "home");
    Page(Frames::btDownloads, "downloads");
    Downloads();
    Details();
    auto& settings = FWindow.SettingsPage();
    settings.verticalScrollBar()->setValue(0);
    Page(Frames::btSettings, "settings");
    settings.ProxyType().button(2)->setChecked(true);
    settings.ProxyAccount().setChecked(true);
    settings.verticalScrollBar()->setValue(settings.verticalScrollBar()->maximum() / 3);
    Save(FWindow, "settings-proxy");
    settings.verticalScrollBar()->setValue(settings.verticalScrollBar()->maximum() * 2 / 3);
    Save(FWindow, "settings-bittorrent");
    settings.verticalScrollBar()->setValue(settings.verticalScrollBar()->maximum());
    Save(FWindow, "settings-end");
    settings.ProxyType().button(0)->setChecked(true);
    FWindow.SelectPage(Frames::btSettings, Frames::btHome);
    Core::SetLanguage(ALanguage);
    Frames::RetranslateAll();
    ShootPlayer();
    Page(Frames::btHome, "home");

    FWindow.Home().Edit().setText("magnet:?xt=urn:btih:broken");
    FWindow.Home().Add();
    Save(FWindow, "home-error");
    FWindow.Home().Edit().clear();
    FWindow.ShowAbout();
    Save(FWindow, "about");
    FWindow.About().hide();
    FWindow.ShowUpdateAvailable(Core::TUpdateOffer{"https://vimu.tv/vimu-1.16.deb"});
    Save(FWindow, "update");
    FWindow.UpdatePopup().hide();

    auto& tray = FWindow.TrayMenu();
    tray.Popup(QPoint(100, 100));
    Save(tray, "tray-menu");
    tray.CloseMenu();
    Forms::TfrmTrayBalloon balloon;
    balloon.ShowNotice(Frames::Tr("Загрузка завершена"), "Sintel trailer", QRect(), 60000);
    Save(balloon, "tray-balloon");
    Forms::TfrmShare share(&FWindow);
    share.show();
    Save(share, "share");
    share.hide();
    Forms::TfrmSplash splash;
    splash.show();
    splash.ShowStatus(Frames::Tr("Запуск Vimu torrent…"));
    Save(splash, "splash");
  }

private:
  Forms::TfrmMain& FWindow;
  QString FFolder;
  QString FPrefix;
  int FRound = 0;  // of Shoot

  // The list's question and an entry's menu.
  void Downloads() {
    Frames::TfrDownloads& page = FWindow.DownloadsPage();
    const std::vector<Frames::TfrSeedingItem*> entries = page.Entries();
    if (entries.empty()) return;
    Frames::TfrSeedingItem& entry = *entries.front();
    page.AskDeletion(entry.Download());
    Save(FWindow, "downloads-question");
    page.Question().CancelButton().click();
    entry.UpdateActions();
    entry.Menu().popup(entry.mapToGlobal(QPoint(entry.width() - 200, 40)));
    Save(entry.Menu(), "downloads-menu");
    entry.Menu().hide();
    // The entry chosen from the keyboard.
    Key(page, Qt::Key_Down);
    Key(page, Qt::Key_Down);
    Save(FWindow, "downloads-keys");
  }

  static void Key(Frames::IPageFrame& APage, Qt::Key AKey) {
    QKeyEvent key(QEvent::KeyPress, AKey, Qt::NoModifier);
    APage.DialogKey(key);
  }

  Core::IDownloadPtr Find(const std::string& AName) const {
    for (const Core::IDownloadPtr& download : FWindow.VimuCore()->DownloadManager()->GetDownloads())
      if (download->Name() == AName) return download;
    return nullptr;
  }

  Frames::TfrSeedingDetails& ShowDetails(const Core::IDownloadPtr& ADownload) {
    FWindow.ShowDownloadsPage(ADownload);
    return WaitListed();
  }

  Frames::TfrSeedingDetails& WaitListed() {
    Frames::TfrSeedingDetails& details = FWindow.DownloadsPage().Details();
    for (int i = 0; i < 100 && details.Files().IsFilling(); ++i) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    return details;
  }

  // The window and its open menus as they lie on the screen, on a canvas that holds them all.
  void SaveWithMenus(std::initializer_list<QWidget*> AMenus, const QString& AName) {
    Settle();
    QRect area = FWindow.geometry();
    for (QWidget* menu : AMenus) area |= menu->geometry();
    QPixmap shot(area.size());
    shot.fill(Qt::black);
    QPainter painter(&shot);
    painter.drawPixmap(FWindow.geometry().topLeft() - area.topLeft(), FWindow.grab());
    for (QWidget* menu : AMenus) painter.drawPixmap(menu->pos() - area.topLeft(), menu->grab());
    painter.end();
    const QString file = FFolder + "/" + FPrefix + AName + ".png";
    if (!shot.save(file)) std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(file));
  }

  // The details: a long series with its batch entry, a search, a file's menu with the priorities, the speed
  // popup and the deletion question; the album's comments; the magnet link waiting for its metadata.
  void Details() {
    const Core::IDownloadPtr series = Find("Series"), album = Find("album"), magnet = Find("Big Buck Bunny");
    if (!series || !album || !magnet) return;
    Frames::TfrSeedingDetails& details = ShowDetails(series);
    Save(FWindow, "details-files");
    Key(FWindow.DownloadsPage(), Qt::Key_Down);
    Key(FWindow.DownloadsPage(), Qt::Key_Down);
    Save(FWindow, "details-files-keys");
    details.Files().verticalScrollBar()->setValue(details.Files().verticalScrollBar()->maximum());
    Save(FWindow, "details-files-more");
    details.Search().Edit().setText("Episode 1");
    WaitListed();
    Save(FWindow, "details-search");
    Frames::TfrFileItem& item = *details.Files().VisibleItems().front();
    item.OpenMenu();
    QMenu& menu = item.Menu();
    QMenu& priorities = item.PriorityMenu();
    menu.setActiveAction(priorities.menuAction());
    priorities.popup(menu.mapToGlobal(menu.actionGeometry(priorities.menuAction()).topRight()));
    SaveWithMenus({&menu, &priorities}, "details-menu");
    priorities.hide();
    menu.hide();
    details.Search().Edit().setText("Trailer");
    WaitListed();
    Save(FWindow, "details-search-nothing");
    details.Search().Edit().clear();
    details.ShowSpeedPopup();
    Save(FWindow, "details-speed");
    details.SpeedPopup().CancelButton().click();
    details.AskDeletion();
    Save(FWindow, "details-delete");
    details.Question().CancelButton().click();
    ShowDetails(album).ShowTab(Frames::TfrSeedingDetails::tbComments);
    Save(FWindow, "details-comments");
    ShowDetails(series).ShowTab(Frames::TfrSeedingDetails::tbComments);
    Save(FWindow, "details-comments-empty");
    ShowDetails(magnet);
    Save(FWindow, "details-metadata");
    details.Close();
  }

  // A video that plays (with its controls, and with them hidden), its track menus and subtitle delay, a
  // video downloaded in parts (the slider's ranges, the loading figures), a file whose bytes do not come
  // (the loading indicator), and the end of a track with the countdown to the next one.
  void ShootPlayer() {
    Frames::TfrPlayer& player = FWindow.PlayerPage();
    if (Play("Caminandes.mkv") && WaitFor([&] { return player.FramesShown() > 0; }, "video frame")) {
      WaitFor([&] { return player.CurrentTimeLabel().text() != "00:00:00"; }, "playback time", 5);
      ShowControls(player);
      Save(FWindow, "player");
      player.SetClock([] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); });
      WaitFor([&] { return !player.AreControlsShown(); }, "hidden controls", 5);
      Idle(Frames::TfrPlayer::FadeMSec + 100);
      Save(FWindow, "player-video");
      player.SetClock([] { return std::chrono::steady_clock::now(); });
      ShootTracks(player);
    }
    // A video of which only some parts are downloaded: the slider shows them, and a jump into a missing
    // part brings the loading indicator with the download's figures.
    // It plays from the start each time, and each time jumps to the start of a part the seeder has not yet
    // sent (it sends little meanwhile).
    const uint64_t shown = player.FramesShown();
    if (const Core::IFilePtr spring = FindFile(FWindow, "Spring.mkv").second)
      spring->SetPlayPosition(Core::TPlayPosition{spring->GetFileSize(), 0, 0, 0});
    if (Play("Spring.mkv", false) && WaitFor([&] { return player.FramesShown() > shown; }, "video frame")) {
      WaitFor([&] { return player.LoadedRanges().size() > 1; }, "downloaded ranges", 5);
      ShowControls(player);
      Save(FWindow, "player-buffered");
      const int jumps[] = {3, 7, 4, 8};  // to 30 %, 70 %, 40 %, 80 %
      player.actT.at(jumps[(FRound - 1) % 4])->trigger();
      WaitFor([&] { return player.IsLoadingShown() && !player.LoadingFigures().isEmpty(); }, "loading figures");
      Idle(Frames::TfrPlayer::AutoHideTickMSec + Frames::TfrPlayer::FadeMSec + 100);
      Save(FWindow, "player-buffered-loading");
    }
    // The controls show again after the switch and at the end, fading in.
    if (Play("Song 03.flac", false) && WaitFor([&] { return player.IsLoadingShown(); }, "loading indicator")) {
      Idle(Frames::TfrPlayer::AutoHideTickMSec + Frames::TfrPlayer::FadeMSec + 100);
      Save(FWindow, "player-loading");
    }
    if (Play("Song 01.flac") && WaitFor([&] { return player.IsCountdownShown(); }, "countdown")) {
      player.CountdownTimer().stop();
      while (player.CountdownTick() < 120) player.TickCountdown();
      Idle(Frames::TfrPlayer::FadeMSec + 100);
      Save(FWindow, "player-countdown");
    }
    // A file libVLC cannot play: random bytes named like a film.
    if (Play("Cosmos Laundromat.mkv") && WaitFor([&] { return !player.MessageText().isEmpty(); }, "player's notice")) {
      player.CountdownTimer().stop();
      Idle(Frames::TfrPlayer::FadeMSec + 100);
      Save(FWindow, "player-error");
    }
    player.ClosePlayer();
  }

  // The pointer moves over the video: the controls show.
  void ShowControls(Frames::TfrPlayer& APlayer) {
    QMouseEvent move(QEvent::MouseMove, QPointF(200, 100), QPointF(200, 100), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&APlayer.Controls(), &move);
    Idle(Frames::TfrPlayer::FadeMSec + 100);
  }

  // The audio and subtitle menus of a two-language video with a subtitle file beside it, and the subtitle
  // delay on the picture with the subtitles on.
  void ShootTracks(Frames::TfrPlayer& APlayer) {
    using VLC::TTrackKind;
    WaitFor([&] { return APlayer.Tracks(TTrackKind::Audio).size() == 2; }, "audio tracks", 5);
    WaitFor([&] { return APlayer.Tracks(TTrackKind::Subtitle).size() == 2; }, "subtitle tracks", 5);
    const std::pair<TTrackKind, const char*> menus[] = {{TTrackKind::Audio, "player-audio"},
                                                       {TTrackKind::Subtitle, "player-subtitles"}};
    for (const auto& [kind, name] : menus) {
      ShowControls(APlayer);
      QPushButton& button = APlayer.TrackButton(kind);
      QMenu& menu = APlayer.TrackMenu(kind);
      menu.popup(button.mapToGlobal(QPoint(0, -menu.sizeHint().height())));
      SaveWithMenus({&menu}, name);
      menu.hide();
    }
    APlayer.actNextSubtitle->trigger();
    WaitFor([&] { return APlayer.CurrentTrack(TTrackKind::Subtitle) != -1; }, "subtitles on", 5);
    // The keys bring the controls; they fade out again well within the notice's time.
    // A moved subtitle shows from the next one on (one a second): the keys come shortly before it.
    WaitFor([&] { return APlayer.Player()->GetTime() % 1000 >= 700; }, "a moment before the next subtitle", 5);
    const int64_t next = APlayer.Player()->GetTime() / 1000 * 1000 + 1000 + 3 * Frames::TfrPlayer::SubtitleDelayStep + 200;
    for (int i = 0; i < 3; ++i) APlayer.actSubtitlesLater->trigger();
    APlayer.SetClock([] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); });
    WaitFor([&] { return !APlayer.AreControlsShown(); }, "hidden controls", 5);
    Idle(Frames::TfrPlayer::FadeMSec + 100);
    WaitFor([&] { return APlayer.Player()->GetTime() >= next; }, "the next subtitle", 5);
    if (APlayer.NoticeText().isEmpty()) std::fprintf(stderr, "screenshots: the delay's notice went before the picture\n");
    Save(FWindow, "player-subtitle-delay");
    APlayer.SetClock([] { return std::chrono::steady_clock::now(); });
    // Back as it was, for the next language: no delay, subtitles off (after the second track).
    for (int i = 0; i < 3; ++i) APlayer.actSubtitlesEarlier->trigger();
    for (int i = 0; i < 2; ++i) APlayer.actNextSubtitle->trigger();
  }

  // Plays AName once complete (or, without AComplete, as it is).
  bool Play(const std::string& AName, bool AComplete = true) {
    const auto [download, file] = FindFile(FWindow, AName);
    if (!file) {
      std::fprintf(stderr, "screenshots: no file %s\n", AName.c_str());
      return false;
    }
    if (AComplete) WaitFor([&] { return file->GetPercentComplete() >= 100; }, "complete file");
    FWindow.OnPlayFileClick(download, file);
    return true;
  }

  void Page(Frames::TButtonType AButton, const QString& AName) {
    FWindow.SelectPage(FWindow.CurrentPage(), AButton);
    Save(FWindow, AName);
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  VLC::TVLCPlayer::AddOwnModules();
  if (argc < 2) {
    std::fprintf(stderr, "usage: vimu_screenshots FOLDER [TORRENT|MAGNET]...\n");
    return 2;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName("Vimu torrent");
  Frames::ApplyStyle(application);
  Frames::InstallTranslator();
  std::vector<std::string> sources(argv + 2, argv + argc);
  Forms::TfrmMain window(sources);
  window.show();
  Settle();
  // The list shows a download in each state: the album paused, the film running, one complete once checked,
  // and the magnet link waiting for its metadata.
  Core::IDownloadManager& manager = *window.VimuCore()->DownloadManager();
  for (const Core::IDownloadPtr& download : manager.GetDownloads()) {
    if (download->Name() == "album")
      download->Pause();
    else
      download->Resume();  // a torrent without peers runs once resumed
  }
  for (int i = 0; i < 500 && manager.GetDownloads({Bittorrent::ssCompleted}).empty(); ++i) {
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  // A few comments with stars on the album, as peers leave them.
  for (const Core::IDownloadPtr& download : manager.GetDownloads())
    if (download->Name() == "album") {
      download->LeaveComment("Отличное качество записи, спасибо!", 5);
      download->LeaveComment("Третий трек тише остальных.", 3);
      download->LeaveComment("Great sound, thanks for sharing.", 4);
      download->LeaveComment("Слушал весь альбом в дороге: первые два трека звучат чисто и ровно, у третьего "
                             "громкость заметно ниже, и его приходится подкручивать. В остальном запись отличная, "
                             "раздача быстрая, спасибо всем, кто её держит.", 4);
      for (int i = 0; i < 200 && download->CommentsCount() < 4; ++i)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
  manager.Refresh();
  for (int i = 0; i < 50; ++i) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  QDir().mkpath(argv[1]);
  TShooter shooter(window, argv[1]);
  for (const char* language : {"RU", "EN"})
    for (const QSize size : {QSize(1038, 508), QSize(950, 500)}) shooter.Shoot(language, size);
  return 0;
}
