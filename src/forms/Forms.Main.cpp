/*
 * Ties the window to the core. The constructor shows a splash, builds the header and the stacked
 * pages, then creates the core and connects the pages, the notices, the tray and the update check
 * to it. Repeating work runs on a thread pool whose jobs schedule their own next run until
 * FTerminating is set; the update check and the installer download run on worker threads. All of
 * them hand results to the UI thread through Post or PostRefresh, which skip calls once shutdown
 * has begun. Shutdown keeps a fixed order and frees the core last.
 */
#include "Forms.Main.h"

#include <algorithm>
#include <random>

#include <filesystem>

#include <QApplication>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "App.Events.h"
#include "Bittorrent.h"
#include "Common.Log.h"
#include "Common.Shell.Notifier.h"
#include "Common.Shell.TrayIcon.h"
#include "Common.Shell.h"
#include "Common.ThreadPool.h"
#include "Core.DownloadManager.h"
#include "Core.Files.h"
#include "Core.Settings.h"
#include "Forms.Share.h"
#include "Forms.Splash.h"
#include "Forms.Tray.h"
#include "Frames.AddSeeding.h"
#include "Frames.Downloads.h"
#include "Frames.Notice.h"
#include "Frames.Page.h"
#include "Frames.Player.h"
#include "Frames.Popups.h"
#include "Frames.Settings.h"
#include "Frames.SpeedChart.h"
#include "Frames.SpeedControl.h"
#include "Frames.Style.h"
#include "Frames.Text.h"
#include "Frames.TrayMenu.h"
#include "language.h"

namespace Forms {

using namespace Frames;
using Bittorrent::ssDownloading;
using Bittorrent::ssPaused;

namespace {

// Ids given as the first argument of Schedule and Exec. Each repeating job and the window-state
// write uses its own id.
constexpr int32_t RefreshDownloadsConveyer = 1;
constexpr int32_t RefreshChartsConveyer = 2;
constexpr int32_t RetrySettingsConveyer = 3;
constexpr int32_t WindowStateConveyer = 4;
// What the window keeps of its own look between starts, beside the settings (whose file stays as it is).
constexpr const char* WindowStateFile = "window.json";
// Key of the one value kept in the window-state JSON object.
constexpr const char* SpeedChartFoldedKey = "SpeedChartFolded";
// Source texts in Russian. Tr translates them where they are shown, and the notice calls take them
// as they stand, with %s filled from the argument.
constexpr const char* UpdateAvailableText = "Доступно обновление";
constexpr const char* BadTorrentText = "Выбранный файл поврежден, или не является торрентом";
constexpr const char* V2OnlyTorrentText = "Торренты только версии 2 не поддерживаются";
constexpr const char* BadMagnetText = "Пожалуйста, проверьте правильность ввода magnet-ссылки";
constexpr const char* InstallerFailedText = "Не удалось загрузить обновление";
constexpr const char* RefusedInstallerText =
    "Этот файл обновления не устанавливается автоматически. Загрузите обновление с сайта.";
constexpr const char* SettingsNotSavedText = "Не удалось сохранить настройки: %s. Сохранение будет повторено.";
constexpr const char* SettingsReplacedText = "Недопустимые значения настроек заменены значениями по умолчанию: %s";
// One key for both the failure and the later success, so a save that works after a failure removes
// the notice the failure added.
const QString SettingsNotSavedKey = "settings not saved";
const QString SettingsReplacedKey = "settings replaced";
// The three %s are filled in order: the configured listen port, the system's error and the port
// the DHT actually took.
constexpr const char* DHTPortTakenText = "UDP-порт %s занят (%s): DHT работает на порту %s";
const QString DHTPortTakenKey = "dht port taken";

// What the user is told of a torrent file that was refused: a kind of torrent the engine does not take is
// named as such, since the file itself is sound.
const char* RefusedTorrentText(const std::exception& AError) {
  // Only the unsupported-metafile exception gets its own text; every other failure gets the
  // generic damaged-file text.
  return dynamic_cast<const Bittorrent::EMetafileUnsupportedException*>(&AError) ? V2OnlyTorrentText : BadTorrentText;
}

}  // namespace

// The clock, the draw and the installer download are held as callables, and the rest of the file
// reaches them only through these members.
TfrmMain::TfrmMain(const std::vector<std::string>& AArguments, const App::THandoverNames* AHandover)
    : FStartTime(std::chrono::steady_clock::now()),
      FClock([] { return std::chrono::steady_clock::now(); }),
      FDraw([engine = std::make_shared<std::mt19937>(std::random_device{}())] {
        // The lambda's call operator is const, so the generator sits behind a shared pointer that
        // it can still advance. Each of 0, 1 and 2 is equally likely, and ShareDue counts 1 and 2
        // as due, so two draws in three show the prompt.
        return std::uniform_int_distribution<int>(0, 2)(*engine);
      }),
      FInstallerDownload([](const std::string& AURL, const Core::TOnInstallerProgress& AOnProgress) {
        return Core::DownloadInstaller(AURL, AOnProgress);
      }) {
  // The splash lives through the start-up and goes also when a step fails.
  auto splash = std::make_unique<TfrmSplash>();
  splash->show();
  splash->ShowStatus("Best bittorrent client ever :)");
  // The languages load before the first Tr call below.
  Core::TLang::LoadLanguages();
  Core::SetDefaultLanguage(Core::LocaleLanguage());
  splash->ShowStatus(Tr("Загрузка библиотек…"));

  setObjectName("window");
  setWindowTitle("Vimu torrent");
  setWindowIcon(QIcon(":/pictures/logo.svg"));
  resize(InitialClientWidth, InitialClientHeight);
  CreatePages();
  BindPageShortcuts();
  splash->ShowStatus(Tr("Запуск Vimu torrent…"));

  // The pool exists before the core, but nothing is scheduled on it until the core is there.
  FThreads = std::make_unique<Common::TThreadPool>(0, 2);
  try {
    // This may throw, for example on a settings value that cannot be converted. A throwing
    // constructor gets no destructor run, so the catch below calls Shutdown itself and then
    // rethrows.
    const auto core = std::make_shared<Core::TVimuCore>();
    FCore = core;
    // The refreshes read the core from the pool's threads: they start once it exists.
    SchedulePeriodic();
    ApplyLanguage();
    // Both notices need the core's settings and DHT state, so they come only after it exists.
    NoticeReplacedSettings();
    NoticeDHTPort(*core);
    SetUpHiding();
    SetUpTray();
    FHome->SetSettings(FCore->Settings());
    FSettings->SetSettings(FCore->Settings());
    DownloadsPage().SetSettings(FCore->Settings());
    DownloadsPage().SetStreamBase(FCore->StreamBase());
    DownloadsPage().SetDownloads(FCore->DownloadManager());
    RestoreWindowState();
    FPlayer->SetSettings(FCore->Settings());
    SetVersionText(Tr("Версия %s").replace("%s", QString::fromStdString(FCore->Version())));
    const int32_t build = FCore->Build();
    // The build number is captured by value, so the worker thread never touches FCore.
    StartUpdateCheck([build](const Core::TIsCancelled& AIsCancelled) { return Core::CheckForUpdate(build, AIsCancelled); });
    splash->ShowStatus(Tr("Анализ параметров…"));
    // The arguments are added only after the Downloads page has its settings and download list,
    // since a successful add switches to that page.
    AddTorrents(AArguments);
    // Without hand-over names, later starts have no listener to reach.
    if (AHandover) StartHandoverListener(*AHandover);
    // ShowWindow also calls OfferShare. FShareDrawn limits a run to one draw, whichever call gets
    // there first while the window is visible.
    QTimer::singleShot(std::chrono::minutes(ShareAfterMinutes), this, [this] { OfferShare(); });
  } catch (...) {
    Shutdown();
    throw;
  }
}

TfrmMain::~TfrmMain() { Shutdown(); }

// Called from the destructor and from the constructor's catch. Each reset and the cleared worker
// list leave nothing for a second call to redo.
void TfrmMain::Shutdown() {
  // The player lets go of its file while the core is still there.
  if (FPlayer) FPlayer->ClosePlayer();
  // Set before the pool goes. Jobs then stop rescheduling, Post drops queued calls, and the
  // workers' cancel callbacks see it, so the joins below can finish.
  FTerminating = true;
  FListener.reset();
  FAppEvent.reset();
  FThreads.reset();
  // Joins the update-check and installer threads. Both read FTerminating through their callbacks.
  for (std::thread& worker : FWorkers) worker.join();
  FWorkers.clear();
  // The core goes last, because the pool jobs and the workers above read it.
  FCore.reset();
}

// A listener that cannot start (no folder of the user's own for its socket) leaves the program running
// without hand-overs: later starts then say so and end.
void TfrmMain::StartHandoverListener(const App::THandoverNames& ANames) {
  try {
    // The handler runs the adding and the showing through Post, so they happen on the UI thread
    // and are skipped once shutdown has begun.
    FListener = std::make_unique<App::THandoverListener>(ANames, [this](const std::vector<std::string>& AArgs) {
      Post([this, AArgs] {
        AddTorrents(AArgs);
        ShowWindow();
      });
    });
  } catch (const std::exception& error) {
    ZT_LOG(Window, Warning, "no hand-overs: ", error.what());
  }
}

void TfrmMain::CreatePages() {
  // The header sits on top, and the stacked pages take all the extra height (stretch 1).
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  FHeader = new TfrHeader(this);
  layout->addWidget(FHeader);
  FPages = new QStackedWidget(this);
  layout->addWidget(FPages, 1);
  CreateHomePage();
  auto* downloads = new TfrDownloads;
  SetPageFrame(btDownloads, downloads);
  // The chart belongs to the Downloads frame, while it is there.
  SetOnRefreshCharts([this] {
    // The dynamic_cast looks at whatever frame holds the Downloads slot now, since SetPageFrame
    // can replace it. Any other frame type gets no chart refresh.
    if (auto* page = dynamic_cast<TfrDownloads*>(FPageFrames[btDownloads])) page->RefreshCharts();
  });
  // The details' play command and the list's deletions reach the player.
  downloads->SetOnPlayFileClick([this](const Core::IDownloadPtr& ADownload, const Core::IFilePtr& AFile) {
    OnPlayFileClick(ADownload, AFile);
  });
  downloads->SetOnDeleteDownload([this](const Core::IDownloadPtr& ADownload) { OnDeleteDownload(ADownload); });
  // SetPlayerPage also binds the player's shortcuts and its full-screen and file callbacks.
  SetPlayerPage(new TfrPlayer);
  FSettings = new TfrSettings;
  SetPageFrame(btSettings, FSettings);
  FHeader->SetOnSelect([this](TButtonType AOld, TButtonType ANew) { SelectPage(AOld, ANew); });
  // The Player button starts disabled and is enabled only once a file is set.
  SetPlayerHasFile(false);
  FAbout = new TfrAbout(this);
  FNotice = new TfrNotice(this);
  FUpdatePopup = new TfrUpdate(this);
  FUpdatePopup->SetMessage(Tr(UpdateAvailableText));
  FUpdatePopup->SetButtonText(Tr("Загрузить"));
  // The stored action depends on the update state: it opens the home page, downloads the
  // installer, retries the download or opens the downloaded installer.
  connect(&FUpdatePopup->Button(), &QPushButton::clicked, this, [this] {
    // The stored action runs once; later clicks do nothing.
    if (auto action = std::exchange(FUpdateAction, nullptr)) action();
  });
}

void TfrmMain::CreateHomePage() {
  FHome = new TfrAddSeeding;
  // Both callbacks return whether the torrent was added, and on failure the home page shows the
  // popup error.
  FHome->SetOnSelectFile([this](TfrAddSeeding&, const QString& AText) { return AddTorrentFile(AText); });
  FHome->SetOnInsertMagnet([this](TfrAddSeeding&, const QString& AText) { return AddMagnetLink(AText); });
  FAboutLabel = new QPushButton("Vimu torrent", FHome);
  FVersionLabel = new QPushButton(FHome);
  for (QPushButton* label : {FAboutLabel, FVersionLabel}) {
    label->setCursor(Qt::PointingHandCursor);
    label->setFocusPolicy(Qt::NoFocus);
  }
  SetStyleClass(FAboutLabel, "link");
  SetStyleClass(FVersionLabel, "version");
  // The version label keeps the arrow cursor until an update is found (see ShowUpdateAvailable).
  FVersionLabel->setCursor(Qt::ArrowCursor);
  QHBoxLayout& footer = FHome->Footer();
  footer.addStretch(1);
  footer.addWidget(FAboutLabel);
  footer.addStretch(1);
  footer.addWidget(FVersionLabel);
  // The version label's width on the left keeps the about link in the centre.
  footer.insertSpacing(0, 0);
  connect(FAboutLabel, &QPushButton::clicked, this, [this] { ShowAbout(); });
  connect(FVersionLabel, &QPushButton::clicked, this, [this] {
    if (FUpdateAvailable) ShowUpdatePopup();
  });
  SetPageFrame(btHome, FHome);
}

void TfrmMain::BindPageShortcuts() {
  // Each button from 0 to ButtonCount-1 gets its header shortcut. The shortcut clicks through the
  // header, so it takes the same path to SelectPage as a mouse click.
  for (int i = 0; i < ButtonCount; ++i) {
    const auto button = static_cast<TButtonType>(i);
    BindShortcut(TfrHeader::ButtonShortcut(button), [this, button] {
      FHeader->Click(button);
      return true;
    });
  }
}

// Each job schedules its next run at the end of its work (see RefreshDownloads), so the interval
// is counted from the end of one run to the start of the next.
void TfrmMain::SchedulePeriodic() {
  FThreads->Schedule(RefreshDownloadsConveyer, RefreshDownloadsMSec, [this] {
    RefreshDownloads();
    return false;
  });
  FThreads->Schedule(RefreshChartsConveyer, RefreshChartsMSec, [this] {
    RefreshCharts();
    return false;
  });
  FThreads->Schedule(RetrySettingsConveyer, RetrySettingsMSec, [this] {
    RetrySettingsSave();
    return false;
  });
}

// Runs on a pool thread. Flush and the error check happen here, and only the change to the notice
// is posted to the UI thread.
void TfrmMain::RetrySettingsSave() {
  try {
    Settings().Flush();
    const std::string error = Settings().GetSaveError();
    Post([this, error] {
      if (error.empty())
        FNotice->Remove(SettingsNotSavedKey);
      else
        FNotice->Add(SettingsNotSavedKey, SettingsNotSavedText, QString::fromStdString(error));
    });
  } catch (const std::exception& error) {
    // The next cycle runs as usual.
    ZT_LOG(Window, Warning, "saving the settings again failed: ", error.what());
  }
  // Once FTerminating is set, the chain of retries ends here.
  if (!FTerminating)
    FThreads->Schedule(RetrySettingsConveyer, RetrySettingsMSec, [this] {
      RetrySettingsSave();
      return false;
    });
}

// All replaced keys share one notice, joined by commas: for example, keys a and b show as "a, b".
void TfrmMain::NoticeReplacedSettings() {
  QStringList keys;
  for (const std::string& key : Settings().GetReplacedValues()) keys << QString::fromStdString(key);
  if (!keys.isEmpty()) FNotice->Add(SettingsReplacedKey, SettingsReplacedText, keys.join(", "));
}

// The DHT took another UDP port than the listen port's number, which another program holds: peers that
// know the old one, and a forwarding made by hand, miss it.
void TfrmMain::NoticeDHTPort(const Core::TVimuCore& ACore) {
  // An empty error means the DHT runs on the configured port, so there is nothing to tell.
  if (ACore.DHTPortError().empty()) return;
  FNotice->Add(DHTPortTakenKey, DHTPortTakenText,
               QStringList{QString::number(Settings().GetListenPort()), QString::fromStdString(ACore.DHTPortError()),
                           QString::number(ACore.DHTPort())});
}

// Dereferences FCore, so it works only between the core's creation in the constructor and
// Shutdown.
Core::ISettings& TfrmMain::Settings() const { return *FCore->Settings(); }

// A missing or damaged file leaves the window as it starts; the fold is written on the pool when it changes.
void TfrmMain::RestoreWindowState() {
  // The working directory ends with a delimiter, so plain concatenation gives the path.
  const std::string path = FCore->WorkingDirectory() + WindowStateFile;
  TfrSpeedChart& chart = DownloadsPage().SpeedChart();
  try {
    const std::optional<std::string> bytes = Core::ReadFileBytes(path);
    // A missing file gives an empty document, and text that is not JSON gives a null one. Either
    // way object() is empty, so the chart stays unfolded through the false default.
    const QJsonDocument state = bytes ? QJsonDocument::fromJson(QByteArray::fromStdString(*bytes)) : QJsonDocument();
    chart.SetFolded(state.object().value(SpeedChartFoldedKey).toBool(false));
  } catch (const std::exception& error) {
    ZT_LOG(Window, Warning, "the window's state is not read: ", error.what());
  }
  // The handler is installed after the restored fold is set, so that call cannot reach it.
  chart.SetOnFoldChanged([this, path](bool AFolded) {
    QJsonObject state;
    state[SpeedChartFoldedKey] = AFolded;
    // The JSON is built on the UI thread. The pool job gets only the copied path and bytes, so it
    // touches nothing of the window.
    const std::string bytes = QJsonDocument(state).toJson(QJsonDocument::Compact).toStdString();
    FThreads->Exec(WindowStateConveyer, [path, bytes] {
      try {
        Core::WriteFileAtomic(path, bytes);
      } catch (const std::exception& error) {
        ZT_LOG(Window, Warning, "the window's state is not saved: ", error.what());
      }
      return false;
    });
  });
}

void TfrmMain::ApplyLanguage() {
  Core::SetLanguage(Settings().GetLanguage());
  RetranslateAll();
}

// A replacement takes the old frame's index and, when the old frame was shown, its place as the
// current page. deleteLater frees the old frame only once control returns to the event loop. A
// first insert uses the button's value as the index, and an index past the end appends.
void TfrmMain::SetPageFrame(TButtonType AButton, QWidget* AFrame) {
  QWidget* old = FPageFrames[AButton];
  FPageFrames[AButton] = AFrame;
  if (old) {
    const bool current = FPages->currentWidget() == old;
    FPages->insertWidget(FPages->indexOf(old), AFrame);
    FPages->removeWidget(old);
    old->deleteLater();
    if (current) FPages->setCurrentWidget(AFrame);
  } else {
    FPages->insertWidget(AButton, AFrame);
  }
}

// Indexed by button, and null for a slot that was never set.
QWidget* TfrmMain::PageFrame(TButtonType AButton) const { return FPageFrames[AButton]; }

// A reference dynamic_cast, so a frame of another type in this slot throws std::bad_cast.
TfrDownloads& TfrmMain::DownloadsPage() const { return dynamic_cast<TfrDownloads&>(*FPageFrames[btDownloads]); }

// Null when the frame does not implement IPageFrame.
IPageFrame* TfrmMain::PageOf(TButtonType AButton) const { return dynamic_cast<IPageFrame*>(FPageFrames[AButton]); }

TButtonType TfrmMain::CurrentPage() const { return FHeader->Current(); }

void TfrmMain::ClosePopups() {
  FAbout->hide();
  FUpdatePopup->hide();
}

void TfrmMain::SelectPage(TButtonType AOld, TButtonType ANew) {
  // Only btHome through btSettings are accepted; any other value throws.
  if (ANew < btHome || ANew > btSettings) throw EUnknownButtonException();
  ClosePopups();
  FHeader->Mark(ANew);
  if (ANew == btDownloads || ANew == btSettings)
    if (IPageFrame* page = PageOf(ANew)) page->RefreshInfo();
  FPages->setCurrentWidget(FPageFrames[ANew]);
  // Leaving Settings applies its edits. Each refusal becomes a notice whose key is its own text,
  // and the language is applied again in case it changed.
  if (AOld == btSettings) {
    for (const TfrSettings::TRefusal& refusal : FSettings->ApplySettings())
      FNotice->Add(refusal.Russian, refusal.Russian, refusal.Argument);
    ApplyLanguage();
  }
}

// Marks and shows the Downloads page directly rather than through SelectPage. A null download only
// switches the page.
void TfrmMain::ShowDownloadsPage(const Core::IDownloadPtr& ADownload) {
  auto* downloads = dynamic_cast<IDownloadsPage*>(FPageFrames[btDownloads]);
  if (ADownload && downloads) downloads->ShowDownload(ADownload);
  ClosePopups();
  FHeader->Mark(btDownloads);
  if (IPageFrame* page = PageOf(btDownloads)) page->RefreshInfo();
  FPages->setCurrentWidget(FPageFrames[btDownloads]);
}

void TfrmMain::SetPlayerHasFile(bool AValue) {
  FHeader->SetButtonEnabled(btPlayer, AValue);
  // The page changes only when the player loses its file while it is shown. Full screen ends
  // first, so the header comes back before the window goes Home.
  if (AValue || CurrentPage() != btPlayer) return;
  if (isFullScreen()) ChangeFullScreen();
  SelectPage(btPlayer, btHome);
}

void TfrmMain::SetPlayerPage(TfrPlayer* APlayer) {
  SetPageFrame(btPlayer, APlayer);
  FPlayer = APlayer;
  // FCore is still null when CreatePages calls this, so the constructor passes the settings later.
  if (FCore) APlayer->SetSettings(FCore->Settings());
  APlayer->SetOnChangeFullScreen([this](TfrPlayer&) { return ChangeFullScreen(); });
  APlayer->SetOnFileChanged([this](TfrPlayer& APage) { SetPlayerHasFile(APage.FileItem() != nullptr); });
  for (const TfrPlayer::TShortcut& shortcut : APlayer->Shortcuts())
    BindPlayerShortcut(shortcut.Key, [action = shortcut.Action] { action->trigger(); }, shortcut.FullScreenOnly);
  // Quit reaches the player through this callback.
  SetOnClosePlayer([APlayer] { APlayer->ClosePlayer(); });
}

void TfrmMain::OnPlayFileClick(const Core::IDownloadPtr& ADownload, const Core::IFilePtr& AFile) {
  // A null file leaves the page and the player as they are.
  if (!AFile) return;
  SetPlayerHasFile(true);
  // btDownloads is passed as the old page, so no Settings edits are applied on this switch.
  SelectPage(btDownloads, btPlayer);
  FPlayer->SetFileItem(AFile, ADownload);
}

// If the deleted download holds the file that is playing, the player closes. Full paths are
// compared without regard to case.
void TfrmMain::OnDeleteDownload(const Core::IDownloadPtr& ADownload) {
  const Core::IFilePtr playing = FPlayer->FileItem();
  if (!playing || !ADownload) return;
  const QString path = QString::fromStdString(playing->GetFullPath());
  for (const Core::IFilePtr& file : ADownload->Files())
    if (path.compare(QString::fromStdString(file->GetFullPath()), Qt::CaseInsensitive) == 0) {
      FPlayer->ClosePlayer();
      return;
    }
}

void TfrmMain::BindPlayerShortcut(const QString& AKeyText, std::function<void()> AAction, bool AFullScreenOnly) {
  BindShortcut(AKeyText, [this, AAction = std::move(AAction), AFullScreenOnly] {
    // Returns false, leaving the key unhandled, when the player page is not shown, or when a
    // full-screen-only key comes in a normal window.
    if (CurrentPage() != btPlayer || (AFullScreenOnly && !isFullScreen())) return false;
    AAction();
    return true;
  });
}

bool TfrmMain::ChangeFullScreen() {
  // Full screen is entered only from the player page while the window is normal. Every other case
  // returns to normal and shows the header. The new state is returned.
  const bool fullScreen = CurrentPage() == btPlayer && !isFullScreen();
  if (fullScreen)
    showFullScreen();
  else
    showNormal();
  FHeader->setVisible(!fullScreen);
  return fullScreen;
}

bool TfrmMain::DialogKey(QKeyEvent& AEvent) {
  // Escape without modifiers closes the popups only while one is visible. Other keys go to the
  // current page.
  if (AEvent.key() == Qt::Key_Escape && AEvent.modifiers() == Qt::NoModifier &&
      (FAbout->isVisible() || FUpdatePopup->isVisible())) {
    ClosePopups();
    return true;
  }
  IPageFrame* page = PageOf(CurrentPage());
  return page && page->DialogKey(AEvent);
}

void TfrmMain::AddTorrents(const std::vector<std::string>& AArguments) {
  if (AArguments.empty()) return;
  const std::string folder = Settings().GetDownloadPath();
  Core::IDownloadManager& manager = *FCore->DownloadManager();
  Core::IDownloadPtr last;
  for (const std::string& argument : AArguments) {
    // The bytes as given name the file: a name that is not UTF-8 is still found.
    std::error_code error;
    // The error_code overload does not throw. An argument that is not a regular file, or cannot be
    // checked, is tried as a magnet link.
    const bool file = std::filesystem::is_regular_file(std::filesystem::path(argument), error);
    try {
      last = file ? manager.AddTorrent(argument, folder) : manager.AddMagnet(argument, folder);
    } catch (const std::exception& error) {
      // One argument that cannot be added does not keep the others out; the notice names it.
      ZT_LOG(Window, Info, "\"", argument, "\" is not added: ", error.what());
      if (AArguments.size() == 1) last = nullptr;
      const QString shown = QString::fromUtf8(argument);
      // The key includes the argument, so each refused argument gets its own notice.
      FNotice->Add("source " + shown, file ? RefusedTorrentText(error) : BadMagnetText, shown);
    }
  }
  // Only a single argument picks a download to show. With several, the page opens with none
  // selected, and a failed single argument leaves last null.
  ShowDownloadsPage(AArguments.size() == 1 ? last : nullptr);
}

bool TfrmMain::AddTorrentFile(const QString& AFileName) {
  try {
    // toStdString gives UTF-8, which is the name passed to the manager.
    ShowDownloadsPage(FCore->DownloadManager()->AddTorrent(AFileName.toStdString(), Settings().GetDownloadPath()));
    return true;
  } catch (const std::exception& error) {
    ZT_LOG(Window, Info, "\"", AFileName.toStdString(), "\" is not added: ", error.what());
    FHome->PopupError(Tr(RefusedTorrentText(error)));
    return false;
  }
}

bool TfrmMain::AddMagnetLink(const QString& ALink) {
  try {
    ShowDownloadsPage(FCore->DownloadManager()->AddMagnet(ALink.toStdString(), Settings().GetDownloadPath()));
    return true;
  } catch (const std::exception& error) {
    ZT_LOG(Window, Info, "a magnet link is not added: ", error.what());
    FHome->PopupError(Tr(BadMagnetText));
    return false;
  }
}

void TfrmMain::ShowWindow() {
  // Only the minimised bit is cleared, so a maximised window comes back maximised.
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
  OfferShare();
}

bool TfrmMain::HideToTray() {
  // The tray menu is closed before hiding. Returning true tells the caller the request was
  // handled.
  FTrayMenu->CloseMenu();
  hide();
  return true;
}

void TfrmMain::SetUpHiding() {
  // Without a notification area a hidden window could not be brought back: minimise stays a minimise and
  // the close button quits.
  SetOnSysMenuMinimize([this](TfrmPersistent&) { return Common::Shell::TTrayIcon::IsAvailable() && HideToTray(); });
  SetOnSysMenuClose([this](TfrmPersistent&) {
    if (Common::Shell::TTrayIcon::IsAvailable()) return HideToTray();
    Quit();
    return true;
  });
}

void TfrmMain::SetUpTray() {
  FTrayMenu = new TfrmTray(this);
  FAppEvent = std::make_unique<App::TAppEvent>();
  // When the application loses activation, an open tray menu closes.
  FAppEvent->SetOnDeactivate([this](App::TAppEvent&) {
    FTrayMenu->CloseMenu();
    return false;
  });
  TfrTray& tray = FTrayMenu->Tray();
  FTrayMenu->SetOnPopup([this](TfrmTray& AMenu) {
    // Each popup loads the current limits from the settings into the sliders.
    AMenu.Tray().SpeedControl().SetDownloadLimit(Settings().GetDownloadSpeedLimit());
    AMenu.Tray().SpeedControl().SetUploadLimit(Settings().GetUploadSpeedLimit());
  });
  // Only a slider the user moved is written back: the sliders cannot show every limit the Settings page
  // takes, and an untouched one would otherwise replace such a limit with its nearest step.
  FTrayMenu->SetOnClose([this](TfrmTray& AMenu) {
    const TfrSpeedControl& speed = AMenu.Tray().SpeedControl();
    if (speed.DownloadSlider().Moved()) Settings().SetDownloadSpeedLimit(speed.DownloadLimit());
    if (speed.UploadSlider().Moved()) Settings().SetUploadSpeedLimit(speed.UploadLimit());
  });
  tray.SetOnUpdate([this](TfrTray& ATray) {
    const auto all = FCore->DownloadManager()->GetDownloads();
    // The active count is downloads whose states contain ssDownloading, out of all downloads.
    const auto active = std::count_if(all.begin(), all.end(), [](const Core::IDownloadPtr& ADownload) {
      return ADownload->States().Contains(ssDownloading);
    });
    ATray.SetCounts(static_cast<int32_t>(active), static_cast<int32_t>(all.size()));
    ATray.SetWindowVisible(isVisible());
  });
  tray.SetOnToggleVisible([this](TfrTray&) {
    if (isVisible())
      hide();
    else
      ShowWindow();
  });
  tray.SetOnQuit([this](TfrTray&) { Quit(); });

  FTrayIcon = new Common::Shell::TTrayIcon(this);
  FTrayIcon->SetHint(windowTitle());
  FTrayIcon->SetBalloonTitle(Tr("Загрузка завершена"));
  FTrayIcon->SetOnClick([this](Common::Shell::TTrayIcon&, QPoint) { ShowWindow(); });
  FTrayIcon->SetOnContextClick([this](Common::Shell::TTrayIcon&, QPoint APoint) {
    FTrayMenu->Popup(APoint);
  });
  FTrayIcon->SetVisible(true);
  // The desktop's notification service, else the tray's balloon (which shows nothing without a tray).
  FNotifier = new Common::Shell::TNotifier(this, [this](const QString& ATitle, const QString& AText) {
    FTrayIcon->SetBalloonTitle(ATitle);
    FTrayIcon->SetBalloonHint(AText);
    FTrayIcon->ShowBalloonHint();
  });
  FCore->DownloadManager()->SetOnComplete([this](Core::IDownloadManager&, const Core::IDownloadPtr& ADownload) {
    // From a core thread: the notice goes out on the UI thread, without keeping the core waiting.
    const QString name = Frames::VisibleText(ADownload->Name());
    QMetaObject::invokeMethod(this, [this, name] { FNotifier->Notify(Tr("Загрузка завершена"), name); }, Qt::QueuedConnection);
  });
}

void TfrmMain::Quit() {
  // The player lets go of its file and the tray icon is hidden before the event loop is asked to
  // end.
  if (FOnClosePlayer) FOnClosePlayer();
  FTrayIcon->SetVisible(false);
  QApplication::quit();
}

int64_t TfrmMain::MinutesUp() const {
  // Truncated to whole minutes: 119 seconds count as 1.
  return std::chrono::duration_cast<std::chrono::minutes>(FClock() - FStartTime).count();
}

bool TfrmMain::ShareDue() const { return MinutesUp() >= ShareAfterMinutes && FDraw() != 0; }

TfrmShare* TfrmMain::SharePrompt() const { return FSharePrompt; }

void TfrmMain::OfferShare() {
  // One draw a run, made while the user can see the window.
  if (FShareDrawn || !isVisible() || MinutesUp() < ShareAfterMinutes) return;
  FShareDrawn = true;
  if (!ShareDue()) return;
  FSharePrompt = new TfrmShare(this);
  // The prompt deletes itself when closed. It is not modal, so the main window stays usable.
  FSharePrompt->setAttribute(Qt::WA_DeleteOnClose);
  FSharePrompt->setModal(false);
  FSharePrompt->show();
}

// A call still queued when the window goes is dropped with it (the events posted to an object go when it
// does; every thread that posts here ends before that), and one that comes while the window shuts down does
// nothing: no thread ever waits for the UI thread.
void TfrmMain::Post(std::function<void()> AProc) {
  QMetaObject::invokeMethod(this, [this, AProc = std::move(AProc)] {
    if (!FTerminating) AProc();
  }, Qt::QueuedConnection);
}

// A UI thread that falls behind gets the next refresh, not a backlog of them.
void TfrmMain::PostRefresh(std::atomic<bool>& APending, std::function<void()> AProc) {
  // exchange returns the earlier value, so while one refresh is queued, later ones are dropped.
  // The flag is cleared before AProc runs, so a refresh posted during AProc is queued again.
  if (APending.exchange(true)) return;
  Post([&APending, AProc = std::move(AProc)] {
    APending = false;
    AProc();
  });
}

TTaskbarProgress TfrmMain::TaskbarProgress(std::vector<TDownloadFigures> ADownloads) {
  // A complete download whose seeding is paused has nothing left to download.
  std::erase_if(ADownloads, [](const TDownloadFigures& ADownload) {
    return !ADownload.States.Contains(ssDownloading);
  });
  if (ADownloads.empty()) return {};
  // Sorting by the whole state byte keeps equal states together, and stable_sort keeps list order
  // within them. All remaining items contain ssDownloading, so the loop sums the leading items
  // whose paused flag matches the first one's.
  std::stable_sort(ADownloads.begin(), ADownloads.end(), [](const TDownloadFigures& A, const TDownloadFigures& B) {
    return A.States.ToByte() < B.States.ToByte();
  });
  const TDownloadFigures& first = ADownloads.front();
  TTaskbarProgress progress;
  progress.Paused = first.States.Contains(ssPaused);
  for (const TDownloadFigures& download : ADownloads) {
    if (download.States.Contains(ssDownloading) != first.States.Contains(ssDownloading) ||
        download.States.Contains(ssPaused) != first.States.Contains(ssPaused))
      break;
    // Each download adds its percent out of 100. For example, 30 and 50 give Done 80 and Total
    // 200.
    progress.Done += static_cast<int64_t>(download.Percent);
    progress.Total += 100;
  }
  return progress;
}

QString TfrmMain::ProgressTitle(const TTaskbarProgress& AProgress) {
  if (AProgress.Total == 0) return "Vimu torrent";
  // Integer division: Done 80 and Total 200 give "40%". With no progress, the plain program name
  // is shown.
  const QString caption = QString("%1%").arg(AProgress.Done * 100 / AProgress.Total);
  return AProgress.Paused ? caption + " (" + Tr("Пауза") + ")" : caption;
}

QString TfrmMain::ProgressCaption(const TTaskbarProgress& AProgress) {
  // The tray hint adds the program name before the percentage, but not when there is no progress.
  return AProgress.Total == 0 ? ProgressTitle(AProgress) : "Vimu torrent — " + ProgressTitle(AProgress);
}

void TfrmMain::ShowTaskbarProgress(const TTaskbarProgress& AProgress) {
  // Kept so that RefreshDownloads can skip an unchanged progress and Retranslate can redraw it in
  // the new language.
  FTaskbar = AProgress;
  setWindowTitle(ProgressTitle(AProgress));
  FTrayIcon->SetHint(ProgressCaption(AProgress));
}

// Runs on a pool thread. The manager refresh and the figures are computed here, and only the
// comparison and the display run on the UI thread.
void TfrmMain::RefreshDownloads() {
  try {
    ZT_ASSERT(FCore && FCore->DownloadManager());
    Core::IDownloadManager& manager = *FCore->DownloadManager();
    manager.Refresh();
    std::vector<TDownloadFigures> figures;
    for (const Core::IDownloadPtr& download : manager.GetDownloads({ssDownloading, ssPaused}))
      figures.push_back({download->States(), download->PercentComplete()});
    const TTaskbarProgress progress = TaskbarProgress(std::move(figures));
    PostRefresh(FDownloadsRefreshQueued, [this, progress] {
      if (!(progress == FTaskbar)) ShowTaskbarProgress(progress);
      if (CurrentPage() == btDownloads)
        if (IPageFrame* page = PageOf(btDownloads)) page->RefreshInfo();
    });
  } catch (const std::exception& error) {
    // The next cycle runs as usual.
    ZT_LOG(Window, Warning, "refreshing the downloads failed: ", error.what());
  }
  if (!FTerminating)
    FThreads->Schedule(RefreshDownloadsConveyer, RefreshDownloadsMSec, [this] {
      RefreshDownloads();
      return false;
    });
}

void TfrmMain::RefreshCharts() {
  try {
    // Only posts. The chart work itself runs on the UI thread through FOnRefreshCharts.
    PostRefresh(FChartsRefreshQueued, [this] {
      if (FOnRefreshCharts) FOnRefreshCharts();
    });
  } catch (const std::exception& error) {
    // The next cycle runs as usual.
    ZT_LOG(Window, Warning, "refreshing the charts failed: ", error.what());
  }
  if (!FTerminating)
    FThreads->Schedule(RefreshChartsConveyer, RefreshChartsMSec, [this] {
      RefreshCharts();
      return false;
    });
}

void TfrmMain::StartUpdateCheck(TUpdateCheck ACheck) {
  FWorkers.emplace_back([this, ACheck = std::move(ACheck)] {
    // The cancel callback lets the check stop once shutdown starts. Shutdown joins this thread.
    const std::optional<Core::TUpdateOffer> offer = ACheck([this] { return FTerminating.load(); });
    if (offer && !FTerminating) Post([this, offer] { ShowUpdateAvailable(*offer); });
  });
}

void TfrmMain::SetVersionText(const QString& AText) {
  FVersionLabel->setText(AText);
  // Item 0 is the spacer inserted in CreateHomePage. Giving it the label's width keeps the about
  // link centred whenever the text changes.
  FHome->Footer().itemAt(0)->spacerItem()->changeSize(FVersionLabel->sizeHint().width(), 0);
  FHome->Footer().invalidate();
}

void TfrmMain::ShowUpdateAvailable(const Core::TUpdateOffer& AOffer) {
  FUpdateAvailable = true;
  SetStyleClass(FVersionLabel, "update");
  FVersionLabel->setCursor(Qt::PointingHandCursor);
  SetVersionText(Tr(UpdateAvailableText));
  FUpdatePopup->SetMessage(Tr(UpdateAvailableText));
  FUpdatePopup->SetButtonText(Tr("Загрузить"));
  FUpdatePopup->ShowButton(true);
  FUpdatePopup->SetProgress(0, -1);
  // Without an installer URL, the button opens the update home page. With one, it downloads the
  // installer.
  if (AOffer.InstallerURL.empty())
    FUpdateAction = [] { Common::Shell::OpenUrl(Core::UpdateHomePageURL); };
  else
    FUpdateAction = [this, url = AOffer.InstallerURL] { DownloadInstaller(url); };
  // The popup opens by itself only on the Home page, where the version label is.
  if (CurrentPage() == btHome) ShowUpdatePopup();
}

void TfrmMain::ShowUpdatePopup() {
  FAbout->hide();
  const QRect label(FVersionLabel->mapTo(this, QPoint(0, 0)), FVersionLabel->size());
  FUpdatePopup->SetCalloutOffset(20 + label.width() / 2);
  // For a label 100 wide at x 500, the callout offset is 70, the anchor is x 549 and 2 px above
  // the label, and the right edge is min(619, window width - 4).
  FUpdatePopup->PopupAt(QPoint(label.center().x(), label.top() - 2), std::min(label.right() + 20, width() - 4));
}

void TfrmMain::ShowAbout() {
  FUpdatePopup->hide();
  FAbout->Open(QString::fromStdString(FCore->Version()));
}

void TfrmMain::DownloadInstaller(const std::string& AURL) {
  // The desktop opens the downloaded file by its kind: one that the program is not shipped as is refused.
  if (!Core::IsInstallerURL(AURL)) {
    FUpdatePopup->SetMessage(Tr(RefusedInstallerText));
    FUpdateAction = [] { Common::Shell::OpenUrl(Core::UpdateHomePageURL); };
    return;
  }
  // The button is hidden until the download fails or ends.
  FUpdatePopup->ShowButton(false);
  FWorkers.emplace_back([this, AURL] {
    const std::optional<std::string> installer =
        FInstallerDownload(AURL, [this](int64_t ADone, int64_t ATotal) {
          // Progress is posted straight to the UI thread. Returning false once FTerminating is set
          // asks the download to stop.
          QMetaObject::invokeMethod(this, [this, ADone, ATotal] {
            QString text = Tr("Загружается обновление");
            if (ATotal > 0)
              text = Tr("Загружается обновление (%s)")
                         .replace("%s", QLocale().toString(100.0 * ADone / ATotal, 'f', 2) + "%");
            FUpdatePopup->SetProgress(ADone, ATotal);
            FUpdatePopup->SetMessage(text);
            SetVersionText(text);
          }, Qt::QueuedConnection);
          return !FTerminating;
        });
    // A download cut short by shutdown posts nothing.
    if (FTerminating) return;
    if (!installer) {
      Post([this, AURL] {
        FUpdatePopup->SetProgress(0, -1);
        FUpdatePopup->ShowButton(true);
        FUpdatePopup->SetMessage(Tr(InstallerFailedText));
        FUpdatePopup->SetButtonText(Tr("Повторить"));
        SetVersionText(Tr(InstallerFailedText));
        // After a failure, the button retries with the same URL.
        FUpdateAction = [this, AURL] { DownloadInstaller(AURL); };
      });
      return;
    }
    Post([this, file = QString::fromStdString(*installer)] {
      FUpdatePopup->SetProgress(0, -1);
      FUpdatePopup->ShowButton(true);
      FUpdatePopup->SetMessage(Tr("Загрузка завершена"));
      FUpdatePopup->SetButtonText(Tr("Установить"));
      SetVersionText(Tr("Загрузка завершена"));
      FUpdateAction = [file] {
        // The program quits only when the desktop managed to open the installer.
        if (Common::Shell::OpenPath(file)) QApplication::quit();
      };
    });
  });
}

void TfrmMain::Retranslate() {
  // Before the core exists, there is no version or progress to translate.
  if (!FCore) return;
  if (FUpdateAvailable) {
    SetVersionText(Tr(UpdateAvailableText));
    FUpdatePopup->SetMessage(Tr(UpdateAvailableText));
  } else {
    SetVersionText(Tr("Версия %s").replace("%s", QString::fromStdString(FCore->Version())));
  }
  FTrayIcon->SetBalloonTitle(Tr("Загрузка завершена"));
  // Redrawn so the pause word in the title and hint follows the new language.
  ShowTaskbarProgress(FTaskbar);
}

void TfrmMain::changeEvent(QEvent* AEvent) {
  // FTrayIcon is created in SetUpTray, so language changes before then are skipped, since
  // Retranslate uses the icon.
  if (AEvent->type() == QEvent::LanguageChange && FTrayIcon) Retranslate();
  TfrmPersistent::changeEvent(AEvent);
}

}  // namespace Forms
