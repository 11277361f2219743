// Renders every page and popup of the desktop program to PNG files: the real window with its real core
// (on the folders the environment names) and a few real downloads, in Russian and in English, at the
// initial and at the minimum size. Usage: vimu_screenshots FOLDER TORRENT...

#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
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
#include "Frames.AddSeeding.h"
#include "Frames.Confirm.Decision.h"
#include "Frames.Downloads.h"
#include "Frames.Popups.h"
#include "Frames.SeedingItem.h"
#include "Frames.Settings.h"
#include "Frames.Style.h"
#include "language.h"

namespace {

void Settle() {
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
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
    FWindow.VimuCore()->Settings()->SetLanguage(ALanguage);
    Core::SetLanguage(ALanguage);
    Frames::RetranslateAll();
    FWindow.resize(ASize);
    Page(Frames::btHome, "home");
    Page(Frames::btDownloads, "downloads");
    Downloads();
    Page(Frames::btSettings, "settings");
    auto& settings = FWindow.SettingsPage();
    settings.ProxyType().button(2)->setChecked(true);
    settings.ProxyAccount().setChecked(true);
    settings.verticalScrollBar()->setValue(settings.verticalScrollBar()->maximum() / 3);
    Save(FWindow, "settings-proxy");
    settings.verticalScrollBar()->setValue(settings.verticalScrollBar()->maximum());
    Save(FWindow, "settings-end");
    settings.ProxyType().button(0)->setChecked(true);
    FWindow.SelectPage(Frames::btSettings, Frames::btHome);
    Core::SetLanguage(ALanguage);
    Frames::RetranslateAll();
    FWindow.SetPlayerHasFile(true);
    Page(Frames::btPlayer, "player");
    FWindow.SetPlayerHasFile(false);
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
  }

  void Page(Frames::TButtonType AButton, const QString& AName) {
    FWindow.SelectPage(FWindow.CurrentPage(), AButton);
    Save(FWindow, AName);
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vimu_screenshots FOLDER [TORRENT|MAGNET]...\n");
    return 2;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName("Vimu torrent");
  Frames::ApplyStyle(application);
  Frames::InstallTranslator();
  QStringList sources;
  for (int i = 2; i < argc; ++i) sources << QString::fromLocal8Bit(argv[i]);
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
  manager.Refresh();
  for (int i = 0; i < 50; ++i) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  QDir().mkpath(argv[1]);
  TShooter shooter(window, argv[1]);
  for (const char* language : {"RU", "EN"})
    for (const QSize size : {QSize(1038, 508), QSize(950, 500)}) shooter.Shoot(language, size);
  return 0;
}
