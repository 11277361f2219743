// The Home page's ways in, the Settings page's round trip and proxy rows, the speed sliders and the tray
// menu.

#include <filesystem>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSpinBox>

#include "Forms.Tray.h"
#include "Frames.AddSeeding.h"
#include "Frames.Notice.h"
#include "Frames.Settings.h"
#include "Frames.SpeedControl.h"
#include "Frames.TrayMenu.h"
#include "TorrentBuilder.h"
#include "UiTestSupport.h"

using namespace Frames;

namespace {

constexpr const char* FileError = "Выбранный файл поврежден, или не является торрентом";
constexpr const char* MagnetError = "Пожалуйста, проверьте правильность ввода magnet-ссылки";

class PagesTest : public UiTest::TUserTest {
protected:
  // Types AText into the Home page's box and presses Enter.
  void Type(const QString& AText) {
    TfrAddSeeding& home = FWindow->Home();
    home.Edit().setText(AText);
    QTest::keyClick(&home.Edit(), Qt::Key_Return);
  }
};

// Cases run in order against one window and one core, so each case sees what the ones before it
// added: the Downloads column is the running total, not what that case alone adds.
TEST_F(PagesTest, HomePageAddsFilesAndMagnetLinks) {
  // With WriteSettings(true) a magnet link is accepted here, while after WriteSettings(false) in
  // the next test the same link is tried as a file path.
  WriteSettings(true);
  Start();
  TfrAddSeeding& home = FWindow->Home();
  // The space in the file name makes the quoted case check that quotes and outer spaces are
  // stripped before the path is opened.
  const QString torrent = QString::fromStdString(WriteTorrent("with space.torrent", "spaced"));
  TestSupport::WriteFile(Path("notes.txt"), "not a torrent");
  struct TCase {
    const char* Name;
    QString Text;
    size_t Downloads;
    const char* Error;  // nullptr: added, the box emptied and the Downloads page shown
  };
  // Adding the same file twice leaves one download, the magnet link makes two, and every failing
  // case leaves two; a folder gets the magnet error, not the file error.
  const std::vector<TCase> cases{
      {"a path in double quotes", "  \"" + torrent + "\" ", 1, nullptr},
      {"the same file again", torrent, 1, nullptr},
      {"a magnet link", UiTest::Magnet, 2, nullptr},
      {"no magnet link and no file", "magnet:?xt=urn:btih:nothex", 2, MagnetError},
      {"a file that is no torrent", QString::fromStdString(Path("notes.txt").string()), 2, FileError},
      {"a folder", QString::fromStdString(Path("all").string()), 2, MagnetError},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from Home, because a case that adds something switches the window to the
    // Downloads page.
    FWindow->SelectPage(FWindow->CurrentPage(), btHome);
    Type(c.Text);
    EXPECT_EQ(Manager().GetDownloads().size(), c.Downloads);
    if (c.Error) {
      EXPECT_TRUE(home.IsPopupVisible());
      EXPECT_EQ(home.PopupText(), QString::fromUtf8(c.Error));
      // On failure the box keeps the text exactly as typed, so the user can correct it.
      EXPECT_EQ(home.Edit().text(), c.Text);
      EXPECT_EQ(FWindow->CurrentPage(), btHome);
    } else {
      EXPECT_EQ(home.Edit().text(), "");
      EXPECT_EQ(FWindow->CurrentPage(), btDownloads);
    }
  }
  // Esc closes the popup first, then empties the box.
  FWindow->SelectPage(btDownloads, btHome);
  Type("magnet:?broken");
  ASSERT_TRUE(home.IsPopupVisible());
  // The first Esc only closes the popup and leaves the text in place; the second Esc empties the
  // box.
  Press(&home.Edit(), "Esc");
  EXPECT_FALSE(home.IsPopupVisible());
  EXPECT_EQ(home.Edit().text(), "magnet:?broken");
  Press(&home.Edit(), "Esc");
  EXPECT_EQ(home.Edit().text(), "");
}

// Without the DHT the placeholder asks only for a torrent, and a magnet link is handled as a path,
// which is why it fails with the file error and adds nothing.
TEST_F(PagesTest, WithoutTheDHTAMagnetLinkIsTriedAsAFile) {
  WriteSettings(false);
  Start();
  TfrAddSeeding& home = FWindow->Home();
  EXPECT_EQ(home.Edit().placeholderText(), QString::fromUtf8("Укажите torrent"));
  Type(UiTest::Magnet);
  EXPECT_TRUE(Manager().GetDownloads().empty());
  EXPECT_EQ(home.PopupText(), QString::fromUtf8(FileError));
  // A file that exists is added either way.
  Type(QString::fromStdString(WriteTorrent("plain.torrent", "plain")));
  EXPECT_EQ(Manager().GetDownloads().size(), 1u);
}

// A drag is accepted only when at least one of its URLs is a local torrent file; a web link to a
// .torrent is refused.
TEST_F(PagesTest, OnlyTorrentFilesMayBeDroppedAndTheFirstIsAdded) {
  Start();
  TfrAddSeeding& home = FWindow->Home();
  TestSupport::WriteFile(Path("notes.txt"), "not a torrent");
  struct TCase {
    const char* Name;
    QList<QUrl> Urls;
    bool Accepted;
  };
  const QUrl torrent = QUrl::fromLocalFile(QString::fromStdString(WriteTorrent("dropped.torrent", "dropped")));
  const QUrl other = QUrl::fromLocalFile(QString::fromStdString(WriteTorrent("other.torrent", "other")));
  const QUrl notes = QUrl::fromLocalFile(QString::fromStdString(Path("notes.txt").string()));
  // The last case puts a text file before two torrents: the drag is accepted, and only the first
  // torrent, "dropped", is added.
  for (const TCase& c : {TCase{"a text file", {notes}, false}, TCase{"a web link", {QUrl("https://x/a.torrent")}, false},
                         TCase{"a text file and two torrents", {notes, torrent, other}, true}}) {
    SCOPED_TRACE(c.Name);
    QMimeData mime;
    mime.setUrls(c.Urls);
    // The events go straight to the page, so the widget's own handlers run without a real drag and
    // drop.
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&home, &enter);
    EXPECT_EQ(enter.isAccepted(), c.Accepted);
    // While a torrent is dragged over the page, the box and the button let the drag through.
    EXPECT_EQ(home.Edit().testAttribute(Qt::WA_TransparentForMouseEvents), c.Accepted);
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&home, &drop);
    // After the drop the attribute is cleared in every case, including drags that were refused on
    // entry.
    EXPECT_FALSE(home.Edit().testAttribute(Qt::WA_TransparentForMouseEvents));
  }
  // Over all three cases only one download exists, the one from the first torrent in the accepted
  // drag.
  ASSERT_EQ(Manager().GetDownloads().size(), 1u);
  EXPECT_EQ(Manager().GetDownloads().front()->Name(), "dropped");
  EXPECT_EQ(FWindow->CurrentPage(), btDownloads);
}

TEST_F(PagesTest, TheButtonOpensWhileTheBoxIsEmptyAndAddsOtherwise) {
  Start();
  TfrAddSeeding& home = FWindow->Home();
  EXPECT_EQ(home.Button().text(), QString::fromUtf8("Открыть"));
  // Text made only of whitespace counts as empty, so the button still opens a file instead of
  // adding.
  home.Edit().setText(" \t");
  EXPECT_EQ(home.Button().text(), QString::fromUtf8("Открыть"));
  home.Edit().setText("x");
  EXPECT_EQ(home.Button().text(), QString::fromUtf8("Добавить"));
  // CleanText trims the outer spaces, removes the enclosing double quotes and turns each doubled
  // inner quote into one: the input yields C:\a "b".torrent.
  EXPECT_EQ(TfrAddSeeding::CleanText(" \"C:\\a \"\"b\"\".torrent\" "), "C:\\a \"b\".torrent");
  // A pair of quotes with nothing between them cleans to an empty string.
  EXPECT_EQ(TfrAddSeeding::CleanText("\"\""), "");
  // A quote that is never closed is not stripped; the text comes back unchanged.
  EXPECT_EQ(TfrAddSeeding::CleanText("\"unclosed"), "\"unclosed");
}

TEST_F(PagesTest, SettingsRoundTrip) {
  Start();
  FWindow->SelectPage(btHome, btSettings);
  TfrSettings& page = FWindow->SettingsPage();
  // The boxes show speed limits in units of 1000 bytes: 30 is stored as 30000 and 1000000 as
  // 1000000000.
  page.DownloadSpeedLimit().setValue(30);
  page.UploadSpeedLimit().setValue(1000000);
  // 50 ends up stored as 10, so the downloads limit is capped on the way.
  page.DownloadsLimit().setValue(50);
  page.ProxyType().button(2)->setChecked(true);
  // The host and the username are trimmed before they are stored, while the password at 333 is
  // stored with its spaces and its quote.
  page.ProxyHost().setText("  proxy.lan ");
  page.ProxyPort().setValue(1080);
  page.ProxyAccount().setChecked(true);
  page.ProxyUsername().setText(" user ");
  page.ProxyPassword().setText(" se\"cret ");
  page.DownloadPath().setText(QString::fromStdString(Path("elsewhere").string()));
  ASSERT_TRUE(page.EnableLocalDiscovery().isChecked());
  page.EnableLocalDiscovery().setChecked(false);
  ASSERT_TRUE(page.EnableTcp().isChecked());
  ASSERT_TRUE(page.EnableUtp().isChecked());
  page.EnableUtp().setChecked(false);
  // The encryption box starts at index 1, and the new index 2 is stored as the value 2.
  ASSERT_EQ(page.Encryption().currentIndex(), 1);
  page.Encryption().setCurrentIndex(2);
  EXPECT_EQ(page.StreamAddress().text().toStdString(), "127.0.0.1");
  // The stream address is trimmed and stored as a string under the key "StreamAddress".
  page.StreamAddress().setText(" 0.0.0.0 ");
  // Leaving the Settings page is what writes its values to the settings.
  FWindow->SelectPage(btSettings, btHome);

  Core::ISettings& settings = Settings();
  EXPECT_FALSE(settings.GetEnableLocalDiscovery());
  EXPECT_TRUE(settings.GetEnableTcp());
  EXPECT_FALSE(settings.GetEnableUtp());
  EXPECT_EQ(settings.GetEncryption(), 2);
  EXPECT_EQ(settings.GetDownloadSpeedLimit(), 30000);
  EXPECT_EQ(settings.GetUploadSpeedLimit(), 1000000000);
  EXPECT_EQ(settings.GetDownloadsLimit(), 10);
  EXPECT_EQ(settings.GetProxyType(), 2);
  EXPECT_EQ(settings.GetProxyHost(), "proxy.lan");
  EXPECT_EQ(settings.GetProxyPort(), 1080);
  EXPECT_EQ(settings.GetProxyUsername(), "user");
  EXPECT_EQ(settings.GetProxyPassword(), " se\"cret ");
  EXPECT_EQ(settings.GetDownloadPath(), Path("elsewhere").string());
  EXPECT_EQ(settings.GetValue("StreamAddress"), Core::TSettingValue(std::string("0.0.0.0")));

  // The page shows what is stored.
  page.DownloadSpeedLimit().setValue(0);
  FWindow->SelectPage(btHome, btSettings);
  EXPECT_EQ(page.DownloadSpeedLimit().value(), 30);
  EXPECT_TRUE(page.ProxyAccount().isChecked());

  // Choosing SOCKS4 hides the password; it stays stored only while the account box stays ticked.
  page.ProxyType().button(1)->setChecked(true);
  EXPECT_TRUE(page.ProxyPassword().isHidden());
  FWindow->SelectPage(btSettings, btSettings);
  EXPECT_EQ(settings.GetProxyPassword(), " se\"cret ");
  // Unticking the account box clears both the stored username and the stored password on the next
  // save.
  page.ProxyAccount().setChecked(false);
  FWindow->SelectPage(btSettings, btHome);
  EXPECT_EQ(settings.GetProxyUsername(), "");
  EXPECT_EQ(settings.GetProxyPassword(), "");
}

// Only what the user changed is written: stored values the controls cannot show (a port below the box's
// range, a limit between two of its steps) stay as they are. A folder that is no full path is refused with a
// notice that names the folder kept, and the other changes still take effect.
TEST_F(PagesTest, LeavingSettingsWritesOnlyWhatTheUserChanged) {
  // These stored values lie outside what the controls can show exactly (port 80, proxy port 0, a
  // speed of 1500 between two 1000 steps, a downloads limit of 20 above the cap of 10 seen above),
  // so each must survive a save that never touched it.
  TestSupport::WriteFile(WorkingFolder() / "settings.json",
                         "{\"EnableUPnP\":\"False\",\"EnableDHT\":\"False\",\"ListenPort\":\"80\",\"ProxyPort\":\"0\","
                         "\"DownloadSpeedLimit\":\"1500\",\"DownloadsLimit\":\"20\"}");
  Start();
  Core::ISettings& settings = Settings();
  // The current folder is read first so the test can check that the relative one is refused and
  // this one kept.
  const std::string folder = settings.GetDownloadPath();
  FWindow->SelectPage(btHome, btSettings);
  TfrSettings& page = FWindow->SettingsPage();
  // Button 2 of the language group is stored as "EN".
  page.Language().button(2)->setChecked(true);
  page.DownloadPath().setText("relative/folder");
  FWindow->SelectPage(btSettings, btHome);
  EXPECT_EQ(settings.GetListenPort(), 80);
  EXPECT_EQ(settings.GetProxyPort(), 0);
  EXPECT_EQ(settings.GetDownloadSpeedLimit(), 1500);
  EXPECT_EQ(settings.GetDownloadsLimit(), 20);
  EXPECT_EQ(settings.GetLanguage(), "EN");
  EXPECT_EQ(settings.GetDownloadPath(), folder);
  // The file itself is read back to check that the untouched port was written unchanged next to
  // the new language.
  const std::string written = TestSupport::ReadFile(WorkingFolder() / "settings.json");
  EXPECT_NE(written.find("\"ListenPort\":\"80\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"Language\":\"EN\""), std::string::npos) << written;
  ASSERT_TRUE(FWindow->Notice().isVisible());
  EXPECT_TRUE(FWindow->Notice().Text().contains(QString::fromStdString(folder))) << FWindow->Notice().Text().toStdString();
  // The page shows the folder kept.
  FWindow->SelectPage(btHome, btSettings);
  EXPECT_EQ(page.DownloadPath().text(), QString::fromStdString(folder));
}

// A change that the settings file cannot take (its place is held by a folder) is in effect at once, the window
// says it could not be saved, and the save is retried until it succeeds.
TEST_F(PagesTest, ASettingsSaveThatFailsIsShownAndRetried) {
  Start();
  const std::filesystem::path file = WorkingFolder() / "settings.json";
  // A folder with a child in it now holds the file's place, so writing the settings fails until
  // the folder is removed.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "in-the-way");
  FWindow->SelectPage(btHome, btSettings);
  FWindow->SettingsPage().DownloadSpeedLimit().setValue(40);
  FWindow->SelectPage(btSettings, btHome);
  // The new limit reaches the manager at once, even though it cannot be saved.
  EXPECT_EQ(Manager().GetDownloadSpeedLimit(), 40000);
  // Polls for up to 20 seconds, processing events on each try so the retry timer and the notice
  // can run.
  const auto noticeShown = [&](bool AShown) {
    return TestSupport::Eventually([&] {
      QApplication::processEvents();
      return FWindow->Notice().isVisible() == AShown;
    }, std::chrono::seconds(20));
  };
  ASSERT_TRUE(noticeShown(true));
  EXPECT_TRUE(FWindow->Notice().Text().contains(QString::fromUtf8("Не удалось сохранить настройки")))
      << FWindow->Notice().Text().toStdString();
  // Once the folder is gone, the retry succeeds, the notice goes away and the file holds the
  // stored limit.
  std::filesystem::remove_all(file);
  ASSERT_TRUE(noticeShown(false));
  EXPECT_NE(TestSupport::ReadFile(file).find("\"DownloadSpeedLimit\":\"40000\""), std::string::npos);
}

TEST_F(PagesTest, ProxyRowsFollowTheTypeAndTheAccountBox) {
  Start();
  TfrSettings& page = FWindow->SettingsPage();
  struct TCase {
    int Type;
    bool Account;
    bool Address;
    bool Credentials;
    bool Password;
  };
  // Type 0 hides every row whatever the account box says; types 1 to 3 show the address row, the
  // account row and the P2P box; the credentials row shows only with the account box ticked; the
  // password shows for types 2 and 3 but never for type 1, and for type 3 even without the account
  // box.
  for (const TCase& c : {TCase{0, true, false, false, false}, TCase{1, false, true, false, false},
                         TCase{1, true, true, true, false}, TCase{2, true, true, true, true},
                         TCase{3, false, true, false, true}, TCase{3, true, true, true, true}}) {
    page.ProxyType().button(c.Type)->setChecked(true);
    page.ProxyAccount().setChecked(c.Account);
    const std::string name = "type " + std::to_string(c.Type) + (c.Account ? " with account" : "");
    EXPECT_EQ(!page.ProxyAddressRow().isHidden(), c.Address) << name;
    EXPECT_EQ(!page.ProxyAccountRow().isHidden(), c.Address) << name;
    EXPECT_EQ(!page.P2PProxy().isHidden(), c.Address) << name;
    EXPECT_EQ(!page.ProxyCredentialsRow().isHidden(), c.Credentials) << name;
    EXPECT_EQ(!page.ProxyPassword().isHidden(), c.Password) << name;
  }
}

TEST(SpeedControl, PositionsLimitsAndTexts) {
  struct TCase {
    double Position;
    int32_t Limit;
    const char* Download;
  };
  // Limits follow 2 to the power of 14 plus the position: 1 gives 32768, 8 gives 4194304, and 0.02
  // gives 16384 times 2^0.02, about 16613; 0.01 is still treated as no limit.
  for (const TCase& c : {TCase{0, 0, "Ограничение скорости загрузки: отсутствует"},
                         TCase{0.01, 0, "Ограничение скорости загрузки: отсутствует"},
                         TCase{0.02, 16613, nullptr}, TCase{1, 32768, nullptr},
                         TCase{8, 4194304, nullptr}}) {
    TfrSpeedControl control;
    control.DownloadSlider().SetPosition(c.Position);
    EXPECT_EQ(control.DownloadLimit(), c.Limit) << c.Position;
    // For a limited position the text is the fixed prefix followed by the limit formatted by
    // Common::FormatSpeed.
    const QString expected = c.Download ? QString::fromUtf8(c.Download)
                                        : QString::fromUtf8("Ограничение скорости загрузки: ") +
                                              QString::fromStdString(Common::FormatSpeed(static_cast<float>(c.Limit)));
    EXPECT_EQ(control.DownloadText(), expected) << c.Position;
  }
  struct TLoad {
    int32_t Limit;
    double Position;
  };
  // PositionOf is the inverse and is clamped: anything up to 16384, including 1000, gives 0, and
  // anything above 4194304 gives 8.
  for (const TLoad& c : {TLoad{0, 0}, TLoad{1000, 0}, TLoad{16384, 0}, TLoad{32768, 1}, TLoad{4194304, 8},
                         TLoad{1000000000, 8}})
    EXPECT_DOUBLE_EQ(TfrSpeedControl::PositionOf(c.Limit), c.Position) << c.Limit;
}

TEST(SpeedControl, TheMouseSetsThePositionAcrossTheTrack) {
  TSpeedSlider slider;
  slider.resize(214, 20);
  const int thumb = TSpeedSlider::ThumbWidth;
  struct TCase {
    int X;
    double Position;
  };
  // The track starts half a thumb in, and each position step takes 25 pixels, so thumb/2 + 200 is
  // 8; clicks left of the track give 0 and clicks past its end give 8.
  for (const TCase& c : {TCase{0, 0}, TCase{thumb / 2, 0}, TCase{thumb / 2 + 25, 1}, TCase{thumb / 2 + 200, 8},
                         TCase{400, 8}}) {
    // The slider is reset to 3 before each click so every click must move it and set Moved.
    slider.SetPosition(3);
    QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(c.X, 10));
    QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(c.X, 10));
    EXPECT_DOUBLE_EQ(slider.Position(), c.Position) << c.X;
    EXPECT_TRUE(slider.Moved());
  }
}

TEST_F(PagesTest, TheTrayMenuWritesBackOnlyASliderTheUserMoved) {
  // The extra JSON is appended to the written settings, giving both limits values that differ from
  // the slider steps.
  WriteSettings(false, ",\"DownloadSpeedLimit\":\"100000\",\"UploadSpeedLimit\":\"5000\"");
  Start();
  Forms::TfrmTray& menu = FWindow->TrayMenu();
  TfrSpeedControl& speed = menu.Tray().SpeedControl();
  menu.Popup(QPoint(10, 10));
  // 100000 sits at log2(100000) - 14, about 2.61, on the download slider.
  EXPECT_NEAR(speed.DownloadSlider().Position(), std::log2(100000.0) - 14, 1e-9);
  // Closing the menu without moving a slider writes nothing back, so neither stored limit is
  // rounded through its slider's position.
  menu.CloseMenu();
  EXPECT_EQ(Settings().GetDownloadSpeedLimit(), 100000);
  EXPECT_EQ(Settings().GetUploadSpeedLimit(), 5000);

  menu.Popup(QPoint(10, 10));
  // A click at the very start of the upload track sets position 0, which means no limit; it is
  // stored as 0 and the manager applies it, while the untouched download limit stays 100000.
  QTest::mouseClick(&speed.UploadSlider(), Qt::LeftButton, {}, QPoint(TSpeedSlider::ThumbWidth / 2, 10));
  menu.CloseMenu();
  EXPECT_EQ(Settings().GetDownloadSpeedLimit(), 100000);
  EXPECT_EQ(Settings().GetUploadSpeedLimit(), 0);
  EXPECT_EQ(Manager().GetUploadSpeedLimit(), 0);
}

TEST_F(PagesTest, TheTrayStatusLineCountsDownloadingDownloads) {
  Start();
  const std::string downloads = Path("profile/Downloads").string();
  // One complete (its data is in place), one running, one paused.
  const auto complete =
      TestSupport::TTorrentBuilder(16384).AddFile("done.bin", TestSupport::TTorrentBuilder::RandomContent(40000, 3)).SingleFile();
  // The complete torrent's data is written under the downloads folder before it is added, so it
  // can be found complete.
  complete.WriteFiles(Path("profile/Downloads/done"));
  TestSupport::WriteFile(Path("done.torrent"), complete.Bytes().AsAnsiString());
  Manager().AddTorrent(Path("done.torrent").string(), downloads);
  Manager().AddTorrent(WriteTorrent("running.torrent", "running"), downloads);
  Manager().AddTorrent(WriteTorrent("paused.torrent", "paused"), downloads)->Pause();
  TfrTray& tray = FWindow->TrayMenu().Tray();
  // UpdateActions is called on each poll because the status line is only refreshed by it while the
  // three downloads settle.
  ASSERT_TRUE(TestSupport::Eventually([&] {
    tray.UpdateActions();
    return tray.StatusText() == QString::fromUtf8("Активные загрузки: 2/3");
  })) << tray.StatusText().toStdString();
  EXPECT_EQ(tray.ToggleVisible().text(), QString::fromUtf8("Скрыть Vimu torrent"));
  FWindow->hide();
  // After hiding the window, UpdateActions must run again before the toggle action's text shows
  // the other label.
  tray.UpdateActions();
  EXPECT_EQ(tray.ToggleVisible().text(), QString::fromUtf8("Показать Vimu torrent"));
}

}  // namespace
