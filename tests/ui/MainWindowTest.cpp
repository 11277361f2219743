// The main window: its pages and their shortcuts, the Player tab that waits for a file, Esc over the popups,
// leaving the Settings page, adding torrents from a command line, the taskbar progress and the share prompt.

#include <QButtonGroup>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimer>
#include <QUrlQuery>
#include <QLineEdit>

#include <cstring>
#include <future>
#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Forms.Share.h"
#include "Common.Shell.TrayIcon.h"
#include "Common.TimeUtils.h"
#include "Frames.AddSeeding.h"
#include "Frames.Downloads.h"
#include "Frames.Notice.h"
#include "Frames.Page.h"
#include "Frames.Popups.h"
#include "Frames.Settings.h"
#include "Frames.SpeedChart.h"
#include "Frames.Style.h"
#include "UiTestSupport.h"
#include "language.h"

using namespace Frames;
using namespace std::chrono_literals;
using Forms::TfrmMain;
using Forms::TTaskbarProgress;

namespace {

// A Downloads page that remembers which downloads the window asked it to open.
class TRecordingDownloadsPage : public QWidget, public IDownloadsPage {
public:
  std::vector<Core::IDownloadPtr> Shown;
  void ShowDownload(const Core::IDownloadPtr& ADownload) override { Shown.push_back(ADownload); }
};

class MainWindowTest : public UiTest::TUserTest {
protected:
  QWidget* ShownPage() const { return FWindow->findChild<QStackedWidget*>()->currentWidget(); }
};

TEST_F(MainWindowTest, PageShortcutsSelectTheirPages) {
  TfrmMain& window = Start();
  struct TCase { const char* Key; TButtonType Page; };
  for (const TCase& c : {TCase{"Ctrl+2", btDownloads}, TCase{"Ctrl+P", btSettings}, TCase{"Ctrl+1", btHome}}) {
    Press(&window, c.Key);
    EXPECT_EQ(window.CurrentPage(), c.Page) << c.Key;
    EXPECT_EQ(ShownPage(), window.PageFrame(c.Page)) << c.Key;
  }
  EXPECT_THROW(window.SelectPage(btHome, static_cast<TButtonType>(7)), EUnknownButtonException);
}

TEST_F(MainWindowTest, PlayerTabAndCtrl3WorkOnlyWhileThePlayerHasAFile) {
  TfrmMain& window = Start();
  Press(&window, "Ctrl+3");
  EXPECT_EQ(window.CurrentPage(), btHome);
  window.Header().Button(btPlayer)->click();
  EXPECT_EQ(window.CurrentPage(), btHome);

  window.SetPlayerHasFile(true);
  Press(&window, "Ctrl+3");
  EXPECT_EQ(window.CurrentPage(), btPlayer);

  // Closing the player leaves its page and disables the tab again.
  window.SetPlayerHasFile(false);
  EXPECT_NE(window.CurrentPage(), btPlayer);
  Press(&window, "Ctrl+3");
  EXPECT_NE(window.CurrentPage(), btPlayer);
}

TEST_F(MainWindowTest, PlayerShortcutsActOnlyOnThePlayerPage) {
  TfrmMain& window = Start();
  int pauses = 0;
  int fullScreenOnly = 0;
  window.BindPlayerShortcut("Space", [&pauses] { ++pauses; }, false);
  window.BindPlayerShortcut("Esc", [&fullScreenOnly] { ++fullScreenOnly; }, true);
  Press(&window, "Space");
  EXPECT_EQ(pauses, 0);
  window.SetPlayerHasFile(true);
  Press(&window, "Ctrl+3");
  Press(&window, "Space");
  Press(&window, "Esc");
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(fullScreenOnly, 0);
}

TEST_F(MainWindowTest, EscClosesTheAboutBoxAndDoesNothingElse) {
  TfrmMain& window = Start();
  window.Home().Edit().setText("typed");
  window.ShowAbout();
  ASSERT_TRUE(window.About().isVisible());
  Press(&window.Home().Edit(), "Esc");
  EXPECT_FALSE(window.About().isVisible());
  EXPECT_EQ(window.Home().Edit().text(), "typed");
  // Without a popup Esc reaches the page, which empties its box.
  Press(&window.Home().Edit(), "Esc");
  EXPECT_EQ(window.Home().Edit().text(), "");
}

TEST_F(MainWindowTest, LeavingSettingsAppliesTheLimitsAtOnceAndTranslatesTheWindow) {
  TfrmMain& window = Start();
  Press(&window, "Ctrl+P");
  TfrSettings& page = window.SettingsPage();
  page.DownloadSpeedLimit().setValue(30);
  page.Language().button(2)->setChecked(true);
  EXPECT_EQ(Manager().GetDownloadSpeedLimit(), 0);
  Press(&window, "Ctrl+2");
  EXPECT_EQ(Settings().GetDownloadSpeedLimit(), 30000);
  EXPECT_EQ(Manager().GetDownloadSpeedLimit(), 30000);
  EXPECT_EQ(Settings().GetLanguage(), "EN");
  QApplication::processEvents();
  EXPECT_EQ(window.Header().Button(btSettings)->text(), "Settings");
  EXPECT_EQ(window.Home().Button().text(), "Open");

  Press(&window, "Ctrl+P");
  page.Language().button(1)->setChecked(true);
  Press(&window, "Ctrl+1");
  QApplication::processEvents();
  EXPECT_EQ(window.Header().Button(btSettings)->text(), "Настройки");
}

TEST_F(MainWindowTest, WithoutANotificationAreaMinimiseStaysAndCloseQuits) {
  ASSERT_FALSE(Common::Shell::TTrayIcon::IsAvailable()) << "the offscreen platform has no notification area";
  TfrmMain& window = Start();
  window.showMinimized();
  QApplication::processEvents();
  EXPECT_TRUE(window.isVisible());
  window.showNormal();
  // The close button ends the program through the quit sequence; a second timer ends a loop that would hang.
  QTimer::singleShot(0, &window, [&window] { window.close(); });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QApplication::exit(7); });
  guard.start(10000);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_FALSE(window.TrayIcon().Visible());
}

// Stored settings out of range start the program with their defaults, and the window names them.
TEST_F(MainWindowTest, SettingsOutOfRangeAreNamedInTheNotice) {
  WriteSettings(false, ",\"DownloadsLimit\":\"-1\",\"ProxyType\":\"5\"");
  TfrmMain& window = Start();
  EXPECT_EQ(Settings().GetDownloadsLimit(), 5);
  EXPECT_EQ(Settings().GetProxyType(), 0);
  ASSERT_TRUE(window.Notice().isVisible());
  EXPECT_TRUE(window.Notice().Text().contains("DownloadsLimit, ProxyType")) << window.Notice().Text().toStdString();
  window.Notice().OK().click();
  EXPECT_FALSE(window.Notice().isVisible());
}

// Another program that holds the UDP port of the listen port's number moves the DHT to another port, and the
// window says which, in the chosen language; with the port free nothing is said.
TEST_F(MainWindowTest, ADHTPortTakenByAnotherProgramIsNamedInTheNotice) {
  WriteSettings(true);
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(ListenPort());
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  TfrmMain& window = Start();
  const auto core = std::dynamic_pointer_cast<Core::TVimuCore>(window.VimuCore());
  ASSERT_NE(core->DHTPort(), ListenPort());
  const QString port = QString::number(ListenPort()), used = QString::number(core->DHTPort()),
                reason = QString::fromStdString(core->DHTPortError());
  ASSERT_TRUE(window.Notice().isVisible());
  EXPECT_EQ(window.Notice().Text(), QString::fromUtf8("UDP-порт %1 занят (%2): DHT работает на порту %3").arg(port, reason, used));
  Core::SetLanguage("EN");
  RetranslateAll();
  QApplication::processEvents();
  EXPECT_EQ(window.Notice().Text(), QString("UDP port %1 is taken (%2): the DHT runs on port %3").arg(port, reason, used));
  close(holder);

  Start();
  EXPECT_EQ(std::dynamic_pointer_cast<Core::TVimuCore>(FWindow->VimuCore())->DHTPort(), ListenPort());
  EXPECT_FALSE(FWindow->Notice().isVisible());
}

// The speed chart folds to its speeds' line from its button and stays folded in the next start; the
// settings file is not where that is kept.
TEST_F(MainWindowTest, TheSpeedChartsFoldIsKeptAcrossStarts) {
  Start();
  const std::string settings = TestSupport::ReadFile(WorkingFolder() / "settings.json");
  TfrSpeedChart& chart = FWindow->DownloadsPage().SpeedChart();
  ASSERT_FALSE(chart.IsFolded());
  const int unfolded = chart.sizeHint().height();
  EXPECT_EQ(chart.FoldButton().text(), "expand_more");
  EXPECT_EQ(chart.FoldButton().toolTip(), QString::fromUtf8("Свернуть график"));
  chart.FoldButton().click();
  EXPECT_TRUE(chart.IsFolded());
  EXPECT_EQ(chart.FoldButton().text(), "expand_less");
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(WorkingFolder() / "window.json"); }, 5000));

  for (const bool folded : {true, false}) {
    SCOPED_TRACE(folded);
    Start();
    TfrSpeedChart& again = FWindow->DownloadsPage().SpeedChart();
    EXPECT_EQ(again.IsFolded(), folded);
    QApplication::processEvents();
    if (folded) {
      EXPECT_LT(again.sizeHint().height(), unfolded);
      EXPECT_EQ(again.FoldButton().toolTip(), QString::fromUtf8("Развернуть график"));
      again.FoldButton().click();
      ASSERT_TRUE(QTest::qWaitFor([&] { return TestSupport::ReadFile(WorkingFolder() / "window.json").find("false") != std::string::npos; }, 5000));
    } else {
      EXPECT_EQ(again.sizeHint().height(), unfolded);
    }
  }
  EXPECT_EQ(TestSupport::ReadFile(WorkingFolder() / "settings.json"), settings);
}

TEST_F(MainWindowTest, CommandLineArguments) {
  const std::string torrent = WriteTorrent("one.torrent", "one");
  const std::string other = WriteTorrent("two.torrent", "two");
  TestSupport::WriteFile(Path("notes.txt"), "not a torrent");
  TestSupport::WriteFile(Path("v2.torrent"), "d4:infod9:file treed1:ad0:d6:lengthi10e11:pieces root32:" +
                                                 std::string(32, 'r') +
                                                 "eee12:meta versioni2e4:name1:a12:piece lengthi16eee");
  struct TCase {
    const char* Name;
    std::vector<std::string> Arguments;
    size_t Downloads;
    TButtonType Page;
    size_t Opened;  // downloads the Downloads page was asked to open
    int Refused;    // arguments the notice names
  };
  const std::string missing = Path("missing.torrent").string();
  const std::string notes = Path("notes.txt").string();
  const std::string v2 = Path("v2.torrent").string();
  const std::vector<TCase> cases{
      {"none", {}, 0, btHome, 0, 0},
      {"one torrent file", {torrent}, 1, btDownloads, 1, 0},
      {"a magnet link and a missing name", {UiTest::Magnet, missing}, 1, btDownloads, 0, 1},
      {"a file that is no torrent", {notes}, 0, btDownloads, 0, 1},
      {"a torrent of version 2 alone", {v2}, 0, btDownloads, 0, 1},
      {"the same torrent twice", {other, other}, 1, btDownloads, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(WorkingFolder() / "torrents");
    TfrmMain& window = Start();
    auto* page = new TRecordingDownloadsPage;
    window.SetPageFrame(btDownloads, page);
    window.AddTorrents(c.Arguments);
    EXPECT_EQ(Manager().GetDownloads().size(), c.Downloads);
    EXPECT_EQ(window.CurrentPage(), c.Page);
    // Each refused argument is named in the window's notice, with what it was taken for.
    EXPECT_EQ(window.Notice().isVisible(), c.Refused > 0);
    if (c.Refused > 0) {
      const std::string refused = c.Arguments.back();
      EXPECT_TRUE(window.Notice().Text().contains(QString::fromStdString(refused))) << window.Notice().Text().toStdString();
      const char* said = refused == notes ? "Выбранный файл поврежден, или не является торрентом"
                         : refused == v2  ? "Торренты только версии 2 не поддерживаются"
                                          : "Пожалуйста, проверьте правильность ввода magnet-ссылки";
      EXPECT_TRUE(window.Notice().Text().contains(QString::fromUtf8(said))) << window.Notice().Text().toStdString();
    }
    ASSERT_EQ(page->Shown.size(), c.Opened);
    if (c.Opened) {
      EXPECT_EQ(page->Shown.front(), Manager().GetDownloads().front());
    }
    FWindow.reset();
  }
}

TEST(TaskbarProgress, TheFirstGroupOfRunningElsePausedDownloads) {
  using Bittorrent::ssCompleted;
  using Bittorrent::ssDownloading;
  using Bittorrent::ssHaveMetadata;
  using Bittorrent::ssPaused;
  using TFigures = TfrmMain::TDownloadFigures;
  const Bittorrent::TSeedingStates running{ssHaveMetadata, ssDownloading};
  const Bittorrent::TSeedingStates paused{ssHaveMetadata, ssDownloading, ssPaused};
  struct TCase {
    const char* Name;
    std::vector<TFigures> Downloads;
    TTaskbarProgress Progress;
    const char* Caption;  // the tray's tooltip
    const char* Title;    // the window's, to which the platform adds " — Vimu torrent" unless it is that
  };
  const std::vector<TCase> cases{
      {"nothing", {}, {}, "Vimu torrent", "Vimu torrent"},
      {"running at 40 %, paused at 90 %", {{paused, 90.5f}, {running, 40.9f}}, {40, 100, false}, "Vimu torrent — 40%", "40%"},
      {"only the paused one", {{paused, 90.5f}}, {90, 100, true}, "Vimu torrent — 90% (Пауза)", "90% (Пауза)"},
      {"two running", {{running, 10}, {running, 31}, {paused, 99}}, {41, 200, false}, "Vimu torrent — 20%", "20%"},
      {"complete and seeding only", {{{ssHaveMetadata, ssCompleted}, 100}}, {}, "Vimu torrent", "Vimu torrent"},
      {"complete with its seeding paused", {{{ssHaveMetadata, ssCompleted, ssPaused}, 100}}, {}, "Vimu torrent", "Vimu torrent"},
  };
  for (const TCase& c : cases) {
    const TTaskbarProgress progress = TfrmMain::TaskbarProgress(c.Downloads);
    EXPECT_EQ(progress, c.Progress) << c.Name;
    EXPECT_EQ(TfrmMain::ProgressCaption(progress), QString::fromUtf8(c.Caption)) << c.Name;
    EXPECT_EQ(TfrmMain::ProgressTitle(progress), QString::fromUtf8(c.Title)) << c.Name;
  }
}

TEST_F(MainWindowTest, TheSharePromptNeverComesBeforeTwentyMinutes) {
  // The window's start lies between these two, however long a loaded machine takes to make it.
  const auto before = std::chrono::steady_clock::now();
  TfrmMain& window = Start();
  const auto after = std::chrono::steady_clock::now();
  struct TCase {
    std::chrono::seconds RunTime;
    int Draw;
    bool Due;
  };
  for (const TCase& c : {TCase{0s, 1, false}, TCase{19min + 58s, 2, false}, TCase{20min, 0, false},
                         TCase{20min, 1, true}, TCase{3h, 2, true}}) {
    // A clock at before + RunTime has the window up at most RunTime, one at after + RunTime at least that
    // long: the prompt must not come before its time and must come once the time is there.
    window.SetClock([&] { return (c.Due ? after : before) + c.RunTime; });
    window.SetDraw([&] { return c.Draw; });
    EXPECT_EQ(window.ShareDue(), c.Due) << c.RunTime.count() << " s, draw " << c.Draw;
  }
}

// The prompt comes while the user can see the window, not modal, once a run; the quit never waits for it.
TEST_F(MainWindowTest, TheSharePromptNeverHoldsTheQuit) {
  TfrmMain& window = Start();
  const auto start = std::chrono::steady_clock::now();
  window.SetClock([&] { return start + 25min; });
  int draws = 0;
  window.SetDraw([&] { return ++draws; });
  window.OfferShare();
  ASSERT_NE(window.SharePrompt(), nullptr);
  EXPECT_TRUE(window.SharePrompt()->isVisible());
  EXPECT_FALSE(window.SharePrompt()->isModal());
  window.SharePrompt()->close();
  QApplication::processEvents();
  window.OfferShare();
  EXPECT_EQ(draws, 1);
  // Quitting with the prompt due again returns from the event loop at once (a guard ends a loop that waits).
  FWindow = nullptr;
  TfrmMain& next = Start();
  next.SetClock([&] { return start + 25min; });
  next.SetDraw([] { return 1; });
  QTimer::singleShot(0, &next, [&next] { next.Quit(); });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QApplication::exit(7); });
  guard.start(10000);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(next.SharePrompt(), nullptr);
}

TEST(ShareUrl, EveryNetworkWithTheDescriptionEncoded) {
  const std::vector<QString> codes{"twitter", "facebook", "vkontakte", "linkedin"};
  ASSERT_EQ(Forms::TfrmShare::NetworkCount, static_cast<int>(codes.size()));
  for (int i = 0; i < Forms::TfrmShare::NetworkCount; ++i) {
    const QString url = Forms::TfrmShare::ShareUrl(i);
    const QUrlQuery query(QUrl(url).query());
    EXPECT_TRUE(url.contains("/process?act=share&u=")) << url.toStdString();
    EXPECT_EQ(query.queryItemValue("type"), codes[i]);
    EXPECT_EQ(query.queryItemValue("t", QUrl::FullyDecoded), "Vimu torrent");
    EXPECT_EQ(query.queryItemValue("s", QUrl::FullyDecoded).toStdString(), Common::Translate(
        "Vimu torrent — смотрите фильмы и слушайте музыку с торрентов, не дожидаясь окончания загрузки."));
    EXPECT_EQ(query.queryItemValue("k").size(), 16);
    EXPECT_FALSE(url.contains(' ')) << url.toStdString();
  }
}

}  // namespace

// The window's threads hand their work to the UI thread and go on: an update check that ends while the UI
// thread is busy elsewhere does not wait for it, and the window closed with that work still queued drops it.
TEST_F(MainWindowTest, AThreadHandingWorkToAClosingWindowNeitherWaitsNorCrashes) {
  TfrmMain& window = Start();
  std::promise<void> ended;
  std::future<void> threadEnded = ended.get_future();
  // Released with the check's function, once the thread that ran it is done with it.
  auto endMark = std::shared_ptr<void>(nullptr, [&ended](void*) { ended.set_value(); });
  window.StartUpdateCheck([endMark](const Core::TIsCancelled&) {
    return std::optional<Core::TUpdateOffer>(Core::TUpdateOffer{"https://127.0.0.1/vimu.deb"});
  });
  endMark.reset();
  // The UI thread runs no events meanwhile: a thread that waited for it would never end.
  ASSERT_EQ(threadEnded.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(window.UpdatePopup().isVisible());

  FWindow.reset();
  QApplication::processEvents();
  QApplication::processEvents();
}
