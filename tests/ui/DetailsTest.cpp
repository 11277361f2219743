// The download details: the header in each state, the file list's batches and search, the file entries'
// play button, priority menu and stream links, comments, and the download's own speed limits; all on the
// real core with downloads in temporary folders.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QUrl>

#include "Basic.Exceptions.h"
#include "Bittorrent.Seeding.h"
#include "Bittorrent.h"
#include "Core.h"
#include "Frames.Comments.Comment.h"
#include "Frames.Comments.Editor.h"
#include "Frames.Comments.h"
#include "Frames.Confirm.Decision.h"
#include "Frames.DownloadState.h"
#include "Frames.Downloads.h"
#include "Frames.Files.FileItem.h"
#include "Frames.Files.ShowMore.h"
#include "Frames.Files.h"
#include "Frames.Popup.Speed.h"
#include "Frames.Rate.h"
#include "Frames.Search.h"
#include "Frames.SeedingDetails.h"
#include "Frames.SeedingItem.h"
#include "Frames.SpeedControl.h"
#include "Net.h"
#include "TorrentBuilder.h"
#include "UiTestSupport.h"
#include "language.h"

using namespace Frames;
using namespace Bittorrent;

namespace {

constexpr int WaitMSec = 20000;
const std::string SeedHost = "127.0.0.2";
constexpr uint16_t SeedPort = 7103;

QString U(const char* AText) { return QString::fromUtf8(AText); }

class DetailsTest : public UiTest::TUserTest {
protected:
  std::unique_ptr<TfrSeedingDetails> FDetails;
  std::unique_ptr<TestSupport::TChildProcess> FSeeder;

  void SetUp() override {
    UiTest::TUserTest::SetUp();
    Start();
    FDetails = std::make_unique<TfrSeedingDetails>();
    FDetails->SetSettings(FWindow->VimuCore()->Settings());
    FDetails->resize(1000, 600);
    FDetails->show();
  }

  void TearDown() override {
    FDetails.reset();
    FSeeder.reset();
    UiTest::TUserTest::TearDown();
  }

  std::string DownloadFolder() const { return Path("profile/Downloads").string(); }

  Core::IDownloadPtr Add(const TestSupport::TTorrentBuilder& ATorrent, const std::string& AFileName) {
    TestSupport::WriteFile(Path(AFileName), ATorrent.Bytes().AsAnsiString());
    return Manager().AddTorrent(Path(AFileName).string(), DownloadFolder());
  }

  // A torrent of the named files, a few bytes each.
  static TestSupport::TTorrentBuilder Torrent(const std::vector<std::string>& ANames, const std::string& ATorrentName) {
    TestSupport::TTorrentBuilder torrent(16384);
    torrent.Name(ATorrentName).Announce("http://127.0.0.1:1/announce");
    uint32_t seed = 1;
    for (const std::string& name : ANames) torrent.AddFile(name, TestSupport::TTorrentBuilder::RandomContent(100, seed++));
    return torrent;
  }

  static std::vector<std::string> Numbered(int ACount) {
    std::vector<std::string> names;
    for (int i = 1; i <= ACount; ++i) names.push_back("disc/file " + std::to_string(i) + ".bin");
    return names;
  }

  // A libtorrent seeder at another loopback address holds ATorrent's data; the core dials it. (The core binds
  // no address of its own, so it dials from 127.0.0.1, and an engine of ours refuses that address as its
  // own: it could never serve the core here.)
  void Seed(const TestSupport::TTorrentBuilder& ATorrent, const Basic::TUniString& AInfoHash) {
    const std::filesystem::path data = Path("seeder");
    ATorrent.WriteFiles(data / ATorrent.MetaFile()->Name());
    const std::filesystem::path torrentFile = Path("seeded.torrent");
    TestSupport::WriteFile(torrentFile, ATorrent.Bytes().AsAnsiString());
    const std::filesystem::path ready = Path("seeder.ready");
    FSeeder = std::make_unique<TestSupport::TChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", TestSupport::SourceDir().string() + "/tests/interop/scripts/lt_seed.py",
                                 torrentFile.string(), data.string(), SeedHost, std::to_string(SeedPort), ready.string()},
        Path("seeder.log"));
    // Dialled while it checks its files it would have nothing to offer.
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(ready); }, WaitMSec)) << TestSupport::ReadFile(Path("seeder.log"));
    DialSeeder(AInfoHash);
  }

  // The core dials the seeder, as a tracker's answer would have it do.
  void DialSeeder(const Basic::TUniString& AInfoHash) {
    std::dynamic_pointer_cast<Core::TVimuCore>(FWindow->VimuCore())->Engine()->AddPeer(AInfoHash, SeedHost, SeedPort, Net::TIPVersion::IPv4);
  }

  Core::IDownloadPtr Show(const Core::IDownloadPtr& ADownload) {
    FDetails->SetDownload(ADownload);
    WaitFilled();
    return ADownload;
  }

  void WaitFilled() const { EXPECT_TRUE(QTest::qWaitFor([&] { return !FDetails->Files().IsFilling(); }, WaitMSec)); }

  // Refreshes as the Downloads page does until ACondition holds.
  bool Refreshed(const std::function<bool()>& ACondition) const {
    return QTest::qWaitFor([&] {
      Manager().Refresh();
      FDetails->RefreshInfo();
      return ACondition();
    }, WaitMSec);
  }

  std::vector<QString> ListedNames() const {
    std::vector<QString> names;
    for (const Core::IFilePtr& file : FDetails->Files().Listed()) names.push_back(TfrFiles::FileName(*file));
    return names;
  }

  // The entry of a listed file, scrolled into view.
  TfrFileItem& Item(const QString& AName) const {
    for (const Core::IFilePtr& file : FDetails->Files().Listed())
      if (TfrFiles::FileName(*file) == AName) return *FDetails->Files().ItemOf(file);
    throw std::runtime_error("no entry " + AName.toStdString());
  }
};

TEST_F(DetailsTest, TheHeaderFollowsTheDownloadsState) {
  const std::vector<std::string> names{"a.mkv", "b.txt"};
  // The completed download's data is in place before it is added.
  const TestSupport::TTorrentBuilder completed = Torrent(names, "completed");
  completed.WriteFiles(Path("profile/Downloads/completed"));
  struct TCase {
    const char* Name;
    std::function<Core::IDownloadPtr()> Add;
    std::function<bool(const TSeedingStates&)> Reached;
    QString Status;  // the status line starts with this
    bool Figures;
    bool PauseShown;
    const char* PauseGlyph;
    bool Blurred;
  };
  const std::vector<TCase> cases{
      {"waiting for metadata", [&] { return Manager().AddMagnet(UiTest::Magnet, DownloadFolder()); },
       [](const TSeedingStates& S) { return !S.Contains(ssHaveMetadata); }, U("Загрузка метаданных"), false, true, "pause", true},
      // A peer keeps it active; its own limit keeps it running.
      {"running",
       [&] {
         TestSupport::TTorrentBuilder torrent(16384);
         torrent.Name("running").AddFile("a.mkv", TestSupport::TTorrentBuilder::RandomContent(4 << 20, 7)).AddFile("b.txt", "b");
         auto download = Add(torrent, "running.torrent");
         download->SetDownloadSpeedLimit(16384);
         Seed(torrent, download->InfoHash());
         return download;
       },
       [](const TSeedingStates& S) { return S.Contains(ssActive) && S.Contains(ssDownloading); }, U("Загружается "), true, true,
       "pause", false},
      {"paused",
       [&] {
         auto download = Add(Torrent(names, "paused"), "paused.torrent");
         download->Pause();
         return download;
       },
       [](const TSeedingStates& S) { return S.Contains(ssPaused); }, U("Приостановлено"), false, true, "play_arrow", false},
      // Without peers it is not active: no figures; its seeding can be paused.
      {"completed", [&] { return Add(completed, "completed.torrent"); },
       [](const TSeedingStates& S) { return S.Contains(ssCompleted); }, U("Загружено"), false, true, "pause", false},
      {"completed, its seeding paused",
       [&] {
         auto download = Manager().Find(completed.MetaFile()->InfoHash());
         download->Pause();
         return download;
       },
       [](const TSeedingStates& S) { return S.Contains(ssCompleted) && S.Contains(ssPaused); },
       U("Раздача приостановлена"), false, true, "play_arrow", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const Core::IDownloadPtr download = Show(c.Add());
    ASSERT_TRUE(Refreshed([&] { return c.Reached(download->States()) && FDetails->StatusText().startsWith(c.Status); }))
        << FDetails->StatusText().toStdString();
    EXPECT_EQ(FDetails->NameText().toStdString(), download->Name());
    EXPECT_TRUE(FDetails->Rate().isVisible());
    EXPECT_EQ(FDetails->AreFiguresShown(), c.Figures);
    EXPECT_EQ(FDetails->Header().height(), c.Figures ? TfrSeedingDetails::HeaderWithFiguresHeight : TfrSeedingDetails::HeaderHeight);
    EXPECT_EQ(!FDetails->PauseButton().isHidden(), c.PauseShown);
    EXPECT_EQ(FDetails->PauseButton().text(), c.PauseGlyph);
    EXPECT_EQ(FDetails->IsFileAreaBlurred(), c.Blurred);
    EXPECT_EQ(FDetails->IsLoadingShown(), c.Blurred);
    EXPECT_EQ(FDetails->Files().testAttribute(Qt::WA_TransparentForMouseEvents), c.Blurred);
    EXPECT_EQ(FDetails->FilesTab().text(), c.Blurred ? U("Файлы") : U("2 файла"));
    EXPECT_EQ(FDetails->Files().Listed().size(), c.Blurred ? 0u : 2u);
  }
  // Without a download the header has no stars and the commands are not offered.
  FDetails->SetDownload(nullptr);
  EXPECT_FALSE(FDetails->Rate().isVisible());
  EXPECT_FALSE(FDetails->DeleteButton().isEnabled());
  EXPECT_TRUE(FDetails->PauseButton().isHidden());
  EXPECT_EQ(FDetails->Header().height(), TfrSeedingDetails::HeaderHeight);
  // The commands that need a download fail as internal errors of this unit.
  for (const std::function<void()>& command : std::vector<std::function<void()>>{
           [&] { FDetails->PauseOrResume(); }, [&] { FDetails->OpenFolder(); }, [&] { FDetails->ShowSpeedPopup(); },
           [&] { FDetails->AskDeletion(); }}) {
    try {
      command();
      ADD_FAILURE() << "no assertion failure";
    } catch (const Basic::EAssertionFailed& AError) {
      EXPECT_NE(std::string(AError.what()).find("src/frames/Frames.SeedingDetails"), std::string::npos) << AError.what();
    }
  }
}

// The command buttons keep their places whichever of them show; the stars are the swarm's average, with
// its figures in the tooltip, and a click on one opens the comments with the editor's stars set to it.
// A disk error shows with its reason in the details and in the list's entry, each with a retry in place of
// the loading indicator and the pause button; once the cause is gone the retry downloads the rest.
TEST_F(DetailsTest, ADiskErrorShowsItsReasonAndTheRetryResumes) {
  TestSupport::TTorrentBuilder torrent(16384);
  torrent.Name("blocked").AddFile("a.mkv", TestSupport::TTorrentBuilder::RandomContent(300000, 9)).AddFile("b.txt", "b");
  const Core::IDownloadPtr download = Show(Add(torrent, "blocked.torrent"));
  // A file where the download's folder goes: every write fails.
  const std::filesystem::path folder = Path("profile/Downloads/blocked");
  std::filesystem::remove_all(folder);
  TestSupport::WriteFile(folder, "in the way");
  Seed(torrent, download->InfoHash());
  ASSERT_TRUE(Refreshed([&] { return download->States().Contains(ssError) && !download->LastError().empty(); }))
      << int(download->States().ToByte()) << ", " << download->PercentComplete() << "%";
  const QString shown = U("Ошибка: ") + QString::fromStdString(download->LastError());
  EXPECT_NE(download->LastError().find("blocked"), std::string::npos) << download->LastError();
  ASSERT_TRUE(Refreshed([&] { return FDetails->StatusText() == shown; })) << FDetails->StatusText().toStdString();
  EXPECT_FALSE(FDetails->RetryButton().isHidden());
  EXPECT_EQ(FDetails->RetryButton().text(), U("Повторить"));
  EXPECT_TRUE(FDetails->PauseButton().isHidden());
  EXPECT_FALSE(FDetails->IsLoadingShown());
  EXPECT_FALSE(FDetails->IsFileAreaBlurred());
  TfrSeedingItem entry(nullptr, download);
  EXPECT_EQ(entry.StateText(), shown);
  EXPECT_EQ(entry.State().Kind, TDownloadState::dsError);
  EXPECT_FALSE(entry.RetryButton().isHidden());
  entry.UpdateActions();
  EXPECT_EQ(entry.Action(TfrSeedingItem::aPauseResume).text(), U("Повторить"));

  std::filesystem::remove(folder);
  FDetails->RetryButton().click();
  ASSERT_TRUE(Refreshed([&] { return !download->States().Contains(ssError); }));
  DialSeeder(download->InfoHash());
  ASSERT_TRUE(Refreshed([&] { return download->States().Contains(ssCompleted); })) << download->PercentComplete();
  EXPECT_TRUE(FDetails->RetryButton().isHidden());
  EXPECT_FALSE(FDetails->PauseButton().isHidden());
  entry.RefreshInfo();
  EXPECT_TRUE(entry.RetryButton().isHidden());
  EXPECT_EQ(entry.StateText(), U("Загружено"));
  for (const auto& file : torrent.Files()) EXPECT_EQ(TestSupport::ReadFile(folder / file.Path), file.Content) << file.Path;
}


TEST_F(DetailsTest, TheHeaderButtonsStayInPlaceAndTheStarsLeadToTheComments) {
  // One download with its files in place (the folder button shows), one without (it does not).
  const TestSupport::TTorrentBuilder present = Torrent({"a.mkv", "b.txt"}, "present");
  present.WriteFiles(Path("profile/Downloads/present"));
  Show(Add(present, "present.torrent"));
  ASSERT_TRUE(Refreshed([&] { return FDetails->FolderButton().isVisible(); }));
  const QPoint speed = FDetails->SpeedButton().pos(), pause = FDetails->PauseButton().pos();
  const Core::IDownloadPtr download = Show(Add(Torrent({"a.mkv"}, "stars"), "stars.torrent"));
  ASSERT_TRUE(Refreshed([&] { return !FDetails->FolderButton().isVisible(); }));
  QApplication::processEvents();
  EXPECT_EQ(FDetails->SpeedButton().pos(), speed);
  EXPECT_EQ(FDetails->PauseButton().pos(), pause);

  download->LeaveComment("good", 4);
  download->LeaveComment("fine", 3);
  ASSERT_TRUE(Refreshed([&] { return FDetails->Rate().StarsValue() == 3.5f; }));
  EXPECT_EQ(FDetails->Rate().toolTip(), U("Средняя оценка: %1 из 5, оценок: 2").arg(QLocale().toString(3.5, 'f', 1)));
  EXPECT_TRUE(FDetails->Rate().IsReadOnly());
  TfrRate& stars = const_cast<TfrRate&>(FDetails->Rate());
  const int pitch = stars.width() / 5;
  QTest::mouseMove(&stars, QPoint(pitch / 2, 4));
  EXPECT_EQ(FDetails->Rate().Star(5), TfrRate::sEmpty) << "no hover: the figure stays";
  QTest::mouseClick(&stars, Qt::LeftButton, {}, QPoint(4 * pitch + pitch / 2, 4));
  EXPECT_EQ(FDetails->CurrentTab(), TfrSeedingDetails::tbComments);
  EXPECT_EQ(FDetails->CommentEditor().Rate().StarsValue(), 5.0f);
  EXPECT_EQ(FDetails->Rate().StarsValue(), 3.5f);
}

TEST_F(DetailsTest, TheFileListFillsInBatches) {
  struct TCase {
    int Files;
    // The batch entries' texts, one per batch; every click adds the next batch.
    std::vector<const char*> Entries;
  };
  const std::vector<TCase> cases{
      {120, {"Показать больше файлов", "Показать все файлы"}},
      {50, {"Показать все файлы"}},
      // 51 files remain after the first batch: the first entry offers more, not all.
      {101, {"Показать больше файлов", "Показать все файлы"}},
      {7, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Files);
    Show(Add(Torrent(Numbered(c.Files), "batch " + std::to_string(c.Files)), "batch" + std::to_string(c.Files) + ".torrent"));
    TfrFiles& files = FDetails->Files();
    size_t listed = 0;
    for (const char* entry : c.Entries) {
      listed += TfrFiles::BatchSize;
      ASSERT_EQ(files.Listed().size(), listed);
      ASSERT_NE(files.ShowMore(), nullptr);
      EXPECT_EQ(files.ShowMore()->Text(), U(entry));
      // A refresh does not go past the batch entry.
      FDetails->RefreshInfo();
      QTest::qWait(50);
      EXPECT_EQ(files.Listed().size(), listed);
      files.ShowMore()->Click();
      EXPECT_EQ(files.ShowMore(), nullptr);
      WaitFilled();
    }
    ASSERT_EQ(files.Listed().size(), static_cast<size_t>(c.Files));
    EXPECT_EQ(files.ShowMore(), nullptr);
    // In file order; the entries in view show the rows from the top, each with its folder line.
    const std::vector<QString> names = ListedNames();
    for (int i = 0; i < c.Files; ++i) ASSERT_EQ(names[i], QString("file %1.bin").arg(i + 1));
    const std::vector<TfrFileItem*> top = files.VisibleItems();
    ASSERT_FALSE(top.empty());
    for (size_t i = 0; i < top.size(); ++i) {
      EXPECT_EQ(top[i]->Item(), files.Listed()[i]);
      EXPECT_EQ(top[i]->Folder(), "disc");
      EXPECT_TRUE(top[i]->ShowPath());
    }
    // Scrolled to the end, they show the last rows.
    files.verticalScrollBar()->setValue(files.verticalScrollBar()->maximum());
    EXPECT_EQ(files.VisibleItems().back()->Item(), files.Listed().back());
    EXPECT_EQ(files.VisibleItems().back()->Name(), QString("file %1.bin").arg(c.Files));
  }
}

TEST_F(DetailsTest, SearchListsMatchingNamesAndLabelsTheTab) {
  const Core::IDownloadPtr download = Show(Add(
      Torrent({"Film.MKV", "extras/Making of.mkv", "subs/film.srt", "mkvtoolnix.txt", "notes.txt", "cover.jpg"}, "film"),
      "film.torrent"));
  TfrSearch& search = FDetails->Search();
  EXPECT_EQ(search.Edit().placeholderText(), U("Поиск"));
  EXPECT_TRUE(search.ClearButton().isHidden());
  for (const char* text : {"mkv", "MkV"}) {
    SCOPED_TRACE(text);
    search.Edit().setFocus();
    search.Edit().setText(QString(" ") + text + " ");
    WaitFilled();
    EXPECT_EQ(ListedNames(), (std::vector<QString>{"Film.MKV", "Making of.mkv", "mkvtoolnix.txt"}));
    EXPECT_EQ(FDetails->FilesTab().text(), U("Результаты поиска по запросу «%1»").arg(text));
    EXPECT_EQ(FDetails->Files().Filter(), QString("*%1*").arg(text));
    EXPECT_FALSE(search.ClearButton().isHidden());
    EXPECT_TRUE(FDetails->Files().NothingFoundLine().isHidden());
  }
  // The typed "*" stays a wildcard: it is doubled into the mask.
  search.Edit().setText("f*m.s");
  WaitFilled();
  EXPECT_EQ(FDetails->Files().Filter(), "*f**m.s*");
  EXPECT_EQ(ListedNames(), std::vector<QString>{"film.srt"});
  // A search that finds nothing says so instead of leaving the list blank.
  search.Edit().setText("trailer");
  WaitFilled();
  EXPECT_TRUE(ListedNames().empty());
  EXPECT_FALSE(FDetails->Files().NothingFoundLine().isHidden());
  EXPECT_EQ(FDetails->Files().NothingFoundLine().text(), U("Ничего не найдено"));
  // Esc in the box clears it: every file again, and the count line.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  search.Edit().setFocus();
  EXPECT_TRUE(FDetails->DialogKey(escape));
  WaitFilled();
  EXPECT_EQ(search.Text(), "");
  EXPECT_EQ(ListedNames().size(), 6u);
  EXPECT_EQ(FDetails->FilesTab().text(), U("6 файлов"));
  EXPECT_TRUE(FDetails->Files().NothingFoundLine().isHidden());
  EXPECT_EQ(FDetails->CurrentTab(), TfrSeedingDetails::tbFiles);
  // Another download starts with an empty box and its whole list.
  search.Edit().setText("notes");
  WaitFilled();
  Show(Add(Torrent({"one.mkv", "two.mkv"}, "pair"), "pair.torrent"));
  EXPECT_EQ(search.Text(), "");
  EXPECT_EQ(ListedNames(), (std::vector<QString>{"one.mkv", "two.mkv"}));
}

TEST(FileSearchMask, MatchesAsWildcards) {
  struct TCase {
    const char* Name;
    const char* Mask;
    bool Matches;
  };
  const std::vector<TCase> cases{
      {"film.mkv", "*mkv*", true},     {"film.mkv", "*MKV*", false},  {"notes.txt", "*mkv*", false},
      {"film.mkv", "*f**m*", true},    {"film.mkv", "f?lm.mkv", true}, {"flm.mkv", "f?lm.mkv", false},
      {"film1.mkv", "*[0-9].*", true}, {"filma.mkv", "*[0-9].*", false}, {"b.mkv", "[abc].mkv", true},
      {"[1].mkv", "*[1*", true},       {"", "*", true},                {"", "", true},
      {"a", "", false},                {"aaa", "*a*a*a*a*", false},    {"abcabd", "*abd", true},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(TfrFiles::TSearchIterator::Matches(QString(c.Name), QString(c.Mask)), c.Matches) << c.Name << " " << c.Mask;
}

TEST(FilesCountLine, TakesThePluralOfTheLanguage) {
  struct TCase {
    int32_t Count;
    const char* Text;
  };
  const std::vector<TCase> cases{{1, "1 файл"},    {21, "21 файл"},   {101, "101 файл"}, {2, "2 файла"},
                                 {23, "23 файла"}, {104, "104 файла"}, {11, "11 файлов"}, {12, "12 файлов"},
                                 {14, "14 файлов"}, {25, "25 файлов"}, {111, "111 файлов"}, {0, "Файлы"}};
  for (const TCase& c : cases) EXPECT_EQ(TfrSeedingDetails::FilesCountText(c.Count), U(c.Text)) << c.Count;
  // English has one plural.
  Core::SetLanguage("EN");
  const std::vector<TCase> english{{1, "1 file"}, {2, "2 files"}, {3, "3 files"}, {21, "21 files"}, {25, "25 files"}, {0, "Files"}};
  for (const TCase& c : english) EXPECT_EQ(TfrSeedingDetails::FilesCountText(c.Count), U(c.Text)) << c.Count;
}

TEST(PercentLine, RoundsToFourDigitsWithTwoDecimals) {
  const QLocale saved;
  QLocale::setDefault(QLocale::c());
  for (const auto& [percent, text] : std::vector<std::pair<float, const char*>>{
           {0, "0.00%"}, {12.345f, "12.35%"}, {99.996f, "100.00%"}, {100, "100.00%"}, {5.5f, "5.50%"}})
    EXPECT_EQ(TfrSeedingDetails::PercentText(percent), text) << percent;
  QLocale::setDefault(saved);
}

TEST_F(DetailsTest, FileEntriesOfferPlayOnlyForPlayableFiles) {
  const Core::IDownloadPtr download =
      Show(Add(Torrent({"movie.mkv", "song.FLAC", "notes.txt", "README"}, "mixed"), "mixed.torrent"));
  std::vector<std::pair<Core::IDownloadPtr, Core::IFilePtr>> played;
  FDetails->SetOnPlayFileClick([&](const Core::IDownloadPtr& ADownload, const Core::IFilePtr& AFile) {
    played.emplace_back(ADownload, AFile);
  });
  for (const auto& [name, playable] :
       std::vector<std::pair<const char*, bool>>{{"movie.mkv", true}, {"song.FLAC", true}, {"notes.txt", false}, {"README", false}}) {
    SCOPED_TRACE(name);
    TfrFileItem& item = Item(name);
    EXPECT_EQ(item.PlayButton().isHidden(), !playable);
    item.PrepareMenu();
    EXPECT_EQ(item.PlayAction().isVisible(), playable);
    EXPECT_EQ(item.PlayAction().isEnabled(), playable);
    EXPECT_EQ(item.PlayAction().text(), U("Воспроизвести"));
    // Nothing is on disk yet: nothing to open.
    EXPECT_FALSE(item.OpenAction().isEnabled());
    played.clear();
    if (playable) QTest::mouseClick(&item.PlayButton(), Qt::LeftButton);
    item.Play();
    ASSERT_EQ(played.size(), playable ? 2u : 0u);
    for (const auto& [playedDownload, file] : played) {
      EXPECT_EQ(playedDownload, download);
      EXPECT_EQ(file, item.Item());
    }
  }
}

TEST_F(DetailsTest, ThePriorityMenuTicksTheCurrentPriorityAndSetsANewOne) {
  Show(Add(Torrent({"a.mkv", "b.mkv"}, "priorities"), "priorities.torrent"));
  TfrFileItem& item = Item("a.mkv");
  const auto ticked = [&] {
    item.PrepareMenu();
    std::vector<TFilePriority> result;
    for (const auto& entry : TfrFileItem::PriorityEntries)
      if (item.PriorityAction(entry.Priority).isChecked()) result.push_back(entry.Priority);
    return result;
  };
  EXPECT_EQ(ticked(), std::vector<TFilePriority>{fpNormal});
  item.PrepareMenu();
  EXPECT_EQ(item.PriorityAction(fpImmediate).text(), U("В первую очередь"));
  EXPECT_EQ(item.PriorityAction(fpSkip).text(), U("Не загружать"));
  for (TFilePriority priority : {fpHighest, fpSkip, fpImmediate}) {
    item.PriorityAction(priority).trigger();
    EXPECT_EQ(item.Item()->GetPriority(), priority);
    EXPECT_EQ(ticked(), std::vector<TFilePriority>{priority});
  }
  EXPECT_EQ(Item("b.mkv").Item()->GetPriority(), fpNormal);
  // The menu itself holds open, open folder, a separator, play, the submenu and the stream's two entries.
  const QList<QAction*> actions = item.Menu().actions();
  ASSERT_EQ(actions.size(), 7);
  EXPECT_TRUE(actions[2]->isSeparator());
  EXPECT_EQ(actions[4]->menu()->title(), U("Приоритет"));
  EXPECT_EQ(actions[4]->menu()->actions().size(), 7);
}

// GET on the core's stream server, read until it closes.
std::string HttpGet(const QString& AUrl) {
  const QUrl url(AUrl);
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(url.port()));
  inet_pton(AF_INET, url.host().toStdString().c_str(), &address.sin_addr);
  std::string response;
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + url.path(QUrl::FullyEncoded).toStdString() + " HTTP/1.1\r\nConnection: close\r\n\r\n";
    ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[65536];
    for (ssize_t n; (n = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<size_t>(n));
  }
  ::close(socket);
  const size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? response : response.substr(body + 4);
}

// A file's menu copies its stream link, which serves the file's bytes; a download's menu copies its
// playlist's link, which names its playable files.
// A file the viewer stopped in the middle of has a thin line in the file list, and its download's entry
// has one for the last such file; files not worth continuing (as the player would not) have none.
TEST_F(DetailsTest, TheWatchedLinesFollowWhereTheViewerStopped) {
  const Core::IDownloadPtr download = Show(Add(Torrent({"e1.mkv", "e2.mkv"}, "episodes"), "episodes.torrent"));
  TfrFileItem& first = Item("e1.mkv");
  TfrFileItem& second = Item("e2.mkv");
  TfrSeedingItem entry(nullptr, download);
  const uint64_t size = first.Item()->GetFileSize();
  struct TCase {
    const char* Name;
    Core::TPlayPosition Kept;
    std::optional<double> Share;
  };
  const TCase cases[] = {
      {"under ten seconds", {size, 9999, 100000, 0}, std::nullopt},
      {"in the middle", {size, 40000, 100000, 0}, 0.4},
      {"past 95%", {size, 96000, 100000, 0}, std::nullopt},
      {"a file that changed since", {size + 1, 40000, 100000, 0}, std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    first.Item()->SetPlayPosition(c.Kept);
    entry.RefreshInfo();
    EXPECT_EQ(first.WatchedShare(), c.Share);
    EXPECT_EQ(second.WatchedShare(), std::nullopt);
    EXPECT_EQ(entry.WatchedShare(), c.Share);
  }
  // Two files in progress: the entry follows the later one.
  first.Item()->SetPlayPosition({size, 40000, 100000, 0});
  second.Item()->SetPlayPosition({second.Item()->GetFileSize(), 20000, 100000, 0});
  entry.RefreshInfo();
  EXPECT_EQ(first.WatchedShare(), 0.4);
  EXPECT_EQ(second.WatchedShare(), 0.2);
  EXPECT_EQ(entry.WatchedShare(), 0.2);
}

TEST_F(DetailsTest, TheMenusGiveTheStreamsLinks) {
  TestSupport::TTorrentBuilder torrent(16384);
  torrent.Name("links").AddFile("my film.mkv", TestSupport::TTorrentBuilder::RandomContent(50000, 4)).AddFile("notes.txt", "n");
  const Core::IDownloadPtr download = Show(Add(torrent, "links.torrent"));
  const std::string base = FWindow->VimuCore()->StreamBase();
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
  FDetails->SetStreamBase(base);
  TfrFileItem& item = Item("my film.mkv");
  item.PrepareMenu();
  EXPECT_EQ(item.CopyLinkAction().text(), U("Копировать ссылку на поток"));
  EXPECT_EQ(item.OtherPlayerAction().text(), U("Открыть в другом проигрывателе"));
  EXPECT_TRUE(item.CopyLinkAction().isEnabled());
  EXPECT_TRUE(item.OtherPlayerAction().isEnabled());
  QGuiApplication::clipboard()->clear();
  item.CopyLinkAction().trigger();
  const QString link = QGuiApplication::clipboard()->text();
  EXPECT_EQ(link.toStdString(), base + "/" + download->InfoHash().ToHexString() + "/0/my%20film.mkv");
  Seed(torrent, download->InfoHash());
  // The bytes come as the download fetches them.
  EXPECT_TRUE(HttpGet(link) == torrent.Files()[0].Content);

  TfrSeedingItem entry(nullptr, download);
  entry.SetStreamBase(base);
  entry.UpdateActions();
  EXPECT_EQ(entry.Action(TfrSeedingItem::aCopyPlaylist).text(), U("Копировать ссылку на плейлист"));
  ASSERT_TRUE(entry.Action(TfrSeedingItem::aCopyPlaylist).isEnabled());
  entry.Trigger(TfrSeedingItem::aCopyPlaylist);
  EXPECT_EQ(HttpGet(QGuiApplication::clipboard()->text()), "#EXTM3U\n#EXTINF:-1,my film.mkv\n" + link.toStdString() + "\n");
  // Without a server there are no links.
  FDetails->SetStreamBase({});
  item.PrepareMenu();
  EXPECT_FALSE(item.CopyLinkAction().isEnabled());
  entry.SetStreamBase({});
  entry.UpdateActions();
  EXPECT_FALSE(entry.Action(TfrSeedingItem::aCopyPlaylist).isEnabled());
}

TEST_F(DetailsTest, CommentsAreLeftAndListedNewestFirst) {
  const Core::IDownloadPtr download = Show(Add(Torrent({"a.mkv"}, "comments"), "comments.torrent"));
  EXPECT_EQ(FDetails->CommentsTab().text(), U("Комментарии"));
  FDetails->CommentsTab().click();
  ASSERT_EQ(FDetails->CurrentTab(), TfrSeedingDetails::tbComments);
  EXPECT_FALSE(FDetails->Search().isVisible());
  // No comments yet: one line says so.
  EXPECT_FALSE(FDetails->Comments().EmptyLine().isHidden());
  EXPECT_EQ(FDetails->Comments().EmptyLine().text(), U("Комментариев пока нет"));
  TfrCommentEditor& editor = FDetails->CommentEditor();
  EXPECT_EQ(editor.Edit().placeholderText(), U("Оставьте свой комментарий"));
  // Blank texts are not submitted; the submit button shows only with text.
  for (const char* blank : {"", "   ", "\t \n"}) {
    editor.Edit().setText(blank);
    EXPECT_EQ(editor.SubmitButton().isHidden(), std::string(blank).empty());
    QTest::keyClick(&editor.Edit(), Qt::Key_Return);
  }
  editor.Edit().setText(U("  Отличный фильм "));
  EXPECT_FALSE(editor.SubmitButton().isHidden());
  TfrRate& stars = editor.Rate();
  int x = 0;
  while (x < stars.width() && stars.StarUnder(QPoint(x, stars.height() / 2)) != 4) ++x;
  QTest::mouseClick(&stars, Qt::LeftButton, {}, QPoint(x, stars.height() / 2));
  EXPECT_EQ(editor.Rate().StarsValue(), 4.0f);
  QTest::keyClick(&editor.Edit(), Qt::Key_Return);
  EXPECT_EQ(editor.Edit().text(), "");
  EXPECT_EQ(editor.Rate().StarsValue(), 0.0f);
  // The blank texts were queued before the real one would have been: only the real one arrives.
  ASSERT_TRUE(QTest::qWaitFor([&] { return FDetails->Comments().Items().size() == 1; }, WaitMSec));
  ASSERT_EQ(download->CommentsCount(), 1);
  EXPECT_TRUE(FDetails->Comments().EmptyLine().isHidden());
  EXPECT_EQ(download->Comments()[0]->Comment(), "Отличный фильм");
  EXPECT_EQ(download->Comments()[0]->Stars(), 4);
  const TfrComment& row = *FDetails->Comments().Items()[0];
  EXPECT_EQ(row.Text(), U("Отличный фильм"));
  EXPECT_EQ(row.Rate().StarsValue(), 4.0f);
  EXPECT_TRUE(row.Rate().IsReadOnly());
  EXPECT_EQ(row.DateText(), TfrComment::FormatDate(download->Comments()[0]->Date()));

  // A second one with the button: newest first.
  editor.Edit().setText("<b>second</b>");
  QTest::mouseClick(&editor.SubmitButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return FDetails->Comments().Items().size() == 2; }, WaitMSec));
  EXPECT_EQ(FDetails->Comments().Items()[0]->Text(), "<b>second</b>");
  EXPECT_EQ(FDetails->Comments().Items()[0]->Rate().StarsValue(), 0.0f);
  // Esc on the comment tab shows the file tab; there, it closes the details.
  int closed = 0;
  FDetails->SetOnClose([&](TfrSeedingDetails&) { ++closed; });
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  EXPECT_TRUE(FDetails->DialogKey(escape));
  EXPECT_EQ(FDetails->CurrentTab(), TfrSeedingDetails::tbFiles);
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(FDetails->DialogKey(escape));
  EXPECT_EQ(closed, 1);
}

// Each card is as high as its text wraps at the list's width. However many comments a download keeps, the
// tab makes widgets for the rows in view only, each at its row's place; scrolling shows the others in them,
// and a new width wraps the texts again.
TEST_F(DetailsTest, CommentCardsFitTheirTextsAndOnlyThoseInViewAreMade) {
  const Core::IDownloadPtr download = Show(Add(Torrent({"a.mkv"}, "many comments"), "many.torrent"));
  // The row widgets the list holds, shown or not.
  auto made = [this] {
    const QList<QWidget*> widgets = FDetails->Comments().findChildren<QWidget*>();
    return std::count_if(widgets.begin(), widgets.end(), [](QWidget* AWidget) { return dynamic_cast<TfrComment*>(AWidget); });
  };
  // Every third comment is long, every seventh has lines of its own; the rest take one line.
  const std::string sentence = "A long comment about the film, its picture and its sound. ";
  auto text = [&](int AIndex) {
    if (AIndex % 3 == 0) {
      std::string long_;
      for (int i = 0; i < 12; ++i) long_ += sentence;
      return long_ + std::to_string(AIndex);
    }
    if (AIndex % 7 == 0) return "first line\nsecond line\nthird line " + std::to_string(AIndex);
    return "short " + std::to_string(AIndex);
  };
  const int count = static_cast<int>(Bittorrent::TSeeding::MaxComments);
  for (int i = 0; i < count; ++i) download->LeaveComment(text(i), i % 6);
  ASSERT_TRUE(QTest::qWaitFor([&] { return download->CommentsCount() == count; }, WaitMSec));
  FDetails->CommentsTab().click();
  TfrComments& list = FDetails->Comments();
  ASSERT_EQ(list.Listed().size(), static_cast<size_t>(count));
  const auto height = [&](size_t ARow) { return list.RowBottom(ARow) - list.RowTop(ARow); };
  const auto kind = [&](size_t ARow) {
    const std::string& comment = list.Listed()[ARow]->Comment();
    return comment.starts_with("short") ? 0 : comment.starts_with("first") ? 1 : 2;
  };
  // The shown rows are the listed ones at their places, they cover the viewport, each label holds its text.
  const auto expectPlaced = [&](const char* AWhere) {
    SCOPED_TRACE(AWhere);
    const std::vector<TfrComment*> items = list.Items();
    ASSERT_FALSE(items.empty());
    const int top = list.verticalScrollBar()->value();
    const size_t first = static_cast<size_t>(
        std::find(list.Listed().begin(), list.Listed().end(), items.front()->Comment()) - list.Listed().begin());
    ASSERT_LT(first, list.Listed().size());
    EXPECT_LE(list.RowTop(first), std::max(top, TfrComments::TopMargin));
    EXPECT_GT(list.RowBottom(first), top);
    for (size_t i = 0; i < items.size(); ++i) {
      const TfrComment& item = *items[i];
      const size_t row = first + i;
      EXPECT_EQ(item.Comment(), list.Listed()[row]) << row;
      EXPECT_TRUE(item.isVisible()) << row;
      EXPECT_EQ(item.geometry(), QRect(0, list.RowTop(row), list.viewport()->width() - TfrComments::RightMargin, height(row)))
          << row;
      for (const QLabel* label : item.findChildren<QLabel*>())
        if (label->text() == item.Text()) {
          EXPECT_LE(label->heightForWidth(label->width()), label->height()) << row;
        }
    }
    const size_t last = first + items.size() - 1;
    EXPECT_TRUE(last + 1 == list.Listed().size() || list.RowBottom(last) >= top + list.viewport()->height());
    // The widgets are bounded by what the viewport can show of the lowest cards.
    int lowest = std::numeric_limits<int>::max();
    for (size_t row = 0; row < list.Listed().size(); ++row) lowest = std::min(lowest, height(row));
    EXPECT_LE(made(), static_cast<qsizetype>(list.viewport()->height() / lowest + 2));
  };

  std::map<int, std::set<int>> heights;  // by kind
  for (size_t row = 0; row < list.Listed().size(); ++row) heights[kind(row)].insert(height(row));
  // Texts of a kind are alike, and the kinds differ: one line, three lines, a paragraph.
  ASSERT_EQ(heights[0].size(), 1u);
  ASSERT_EQ(heights[1].size(), 1u);
  EXPECT_LT(*heights[0].begin(), *heights[1].begin());
  EXPECT_LT(*heights[1].begin(), *heights[2].begin());
  EXPECT_EQ(list.widget()->height(), list.RowBottom(list.Listed().size() - 1));

  QScrollBar& bar = *list.verticalScrollBar();
  for (const auto& [where, value] : std::vector<std::pair<const char*, int>>{
           {"top", 0}, {"a row's edge", list.RowTop(250)}, {"inside a row", list.RowTop(301) + 5}, {"bottom", bar.maximum()}}) {
    bar.setValue(value);
    expectPlaced(where);
  }
  EXPECT_EQ(list.Items().back()->Comment(), list.Listed().back());

  // A narrower list wraps the long texts into more lines; a short one keeps its one line.
  const auto firstOf = [&](int AKind) {
    size_t row = 0;
    while (kind(row) != AKind) ++row;
    return row;
  };
  const size_t longRow = firstOf(2), shortRow = firstOf(0);
  const int wideLong = height(longRow), wideShort = height(shortRow);
  FDetails->resize(600, 600);
  ASSERT_TRUE(QTest::qWaitFor([&] { return height(longRow) > wideLong; }, WaitMSec));
  EXPECT_EQ(height(shortRow), wideShort);
  bar.setValue(list.RowTop(120));
  expectPlaced("narrow");
}

TEST_F(DetailsTest, TheSpeedPopupSetsTheDownloadsOwnLimits) {
  const Core::IDownloadPtr download = Show(Add(Torrent({"a.mkv"}, "limits"), "limits.torrent"));
  struct TCase {
    const char* Name;
    bool OK;
    int32_t Download;
    int32_t Upload;
  };
  // Each case clicks the upload slider at its far right; the download slider stays where it was loaded.
  const std::vector<TCase> cases{
      {"cancel", false, 65536, 0},
      {"OK", true, 65536, 4194304},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    download->SetDownloadSpeedLimit(65536);
    download->SetUploadSpeedLimit(0);
    QTest::mouseClick(&FDetails->SpeedButton(), Qt::LeftButton);
    TfrSpeedPopup& popup = FDetails->SpeedPopup();
    ASSERT_TRUE(popup.isVisible());
    EXPECT_EQ(popup.Download(), download);
    EXPECT_DOUBLE_EQ(popup.SpeedControl().DownloadSlider().Position(), 2.0);
    EXPECT_DOUBLE_EQ(popup.SpeedControl().UploadSlider().Position(), 0.0);
    TSpeedSlider& upload = popup.SpeedControl().UploadSlider();
    QTest::mouseClick(&upload, Qt::LeftButton, {}, QPoint(upload.width() - 1, upload.height() / 2));
    QTest::mouseClick(c.OK ? &popup.OKButton() : &popup.CancelButton(), Qt::LeftButton);
    EXPECT_FALSE(popup.isVisible());
    EXPECT_EQ(download->GetDownloadSpeedLimit(), c.Download);
    EXPECT_EQ(download->GetUploadSpeedLimit(), c.Upload);
  }
  // A limit the sliders cannot show stays as it is when its slider is not moved.
  download->SetDownloadSpeedLimit(10000);
  FDetails->ShowSpeedPopup();
  QTest::mouseClick(&FDetails->SpeedPopup().OKButton(), Qt::LeftButton);
  EXPECT_EQ(download->GetDownloadSpeedLimit(), 10000);
}

}  // namespace

namespace {

// The details inside the window's Downloads page.
class DetailsPageTest : public UiTest::TUserTest {
protected:
  TfrDownloads& Page() const { return FWindow->DownloadsPage(); }
  TfrSeedingDetails& Details() const { return Page().Details(); }

  // A complete download of one file whose data lies in the download folder.
  Core::IDownloadPtr AddComplete(const std::string& AName) {
    TestSupport::TTorrentBuilder torrent(16384);
    torrent.Name(AName).AddFile("clip.mkv", TestSupport::TTorrentBuilder::RandomContent(20000, 9)).AddFile("notes.txt", "n");
    torrent.WriteFiles(Path("profile/Downloads") / AName);
    TestSupport::WriteFile(Path(AName + ".torrent"), torrent.Bytes().AsAnsiString());
    return Manager().AddTorrent(Path(AName + ".torrent").string(), Path("profile/Downloads").string());
  }

  bool DataExists(const std::string& AName) const { return std::filesystem::exists(Path("profile/Downloads") / AName / "clip.mkv"); }
};

TEST_F(DetailsPageTest, TheDetailsOpenFromThePageAndCloseBackToTheList) {
  Start();
  const Core::IDownloadPtr download = AddComplete("opened");
  FWindow->ShowDownloadsPage(download);
  EXPECT_EQ(FWindow->CurrentPage(), btDownloads);
  EXPECT_EQ(Page().Page(), dpDetails);
  EXPECT_TRUE(Details().isVisible());
  EXPECT_EQ(Details().Download(), download);
  // The play command of a file reaches the page's owner.
  std::vector<Core::IFilePtr> played;
  Page().SetOnPlayFileClick([&](const Core::IDownloadPtr& ADownload, const Core::IFilePtr& AFile) {
    EXPECT_EQ(ADownload, download);
    played.push_back(AFile);
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return Details().Files().Listed().size() == 2; }, WaitMSec));
  Details().Files().ItemOf(Details().Files().Listed()[0])->PlayButton().click();
  EXPECT_EQ(played, std::vector<Core::IFilePtr>{Details().Files().Listed()[0]});
  // The close button (and Esc on the file tab) goes back to the list.
  for (const bool escape : {false, true}) {
    FWindow->ShowDownloadsPage(download);
    ASSERT_EQ(Page().Page(), dpDetails);
    if (escape)
      Press(FWindow.get(), "Esc");
    else
      Details().CloseButton().click();
    EXPECT_EQ(Page().Page(), dpTorrents);
    EXPECT_FALSE(Details().isVisible());
    EXPECT_EQ(Details().Download(), nullptr);
  }
}

TEST_F(DetailsPageTest, DeletingFromTheDetailsAsksUnderTheButtonAndGoesBackToTheList) {
  Start();
  struct TCase {
    const char* Name;
    bool Confirm;
    bool DeleteFiles;
    int Answer;  // 0: no question expected
    bool Deleted;
    bool DataKept;
  };
  const std::vector<TCase> cases{
      {"no question, with files", false, true, 0, true, false},
      {"cancel", true, false, TfrPopupModal::mrCancel, false, true},
      {"OK without files", true, false, TfrPopupModal::mrOK, true, true},
      {"OK with files", true, true, TfrPopupModal::mrOK, true, false},
  };
  int i = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Settings().SetConfirmDeletion(c.Confirm);
    Settings().SetDeleteFiles(c.DeleteFiles);
    const std::string name = "deleted" + std::to_string(++i);
    const Core::IDownloadPtr download = AddComplete(name);
    std::vector<Core::IDownloadPtr> closedPlayers;
    Page().SetOnDeleteDownload([&](const Core::IDownloadPtr& ADownload) { closedPlayers.push_back(ADownload); });
    FWindow->ShowDownloadsPage(download);
    EXPECT_EQ(Details().DeleteButton().text(), c.DeleteFiles ? "delete_forever" : "delete");
    Details().DeleteButton().click();
    TfrConfirmDecision& question = Details().Question();
    ASSERT_EQ(question.isVisible(), c.Answer != 0);
    if (c.Answer != 0) {
      EXPECT_TRUE(question.ShowCallout());
      EXPECT_EQ(question.CommentText(), "");
      EXPECT_EQ(question.ConfirmText(), U("Вы уверены, что хотите удалить загрузку?"));
      ASSERT_EQ(question.ElementsCount(), 1);
      EXPECT_EQ(question.Element(0).isChecked(), c.DeleteFiles);
      // Under the delete button: the card's right edge lies just right of the button's.
      const QPoint button = Details().DeleteButton().mapTo(&Details(), QPoint(Details().DeleteButton().width(), 0));
      EXPECT_GT(question.geometry().right(), button.x());
      EXPECT_GT(question.y(), button.y());
      (c.Answer == TfrPopupModal::mrOK ? question.OKButton() : question.CancelButton()).click();
      EXPECT_FALSE(question.isVisible());
    }
    EXPECT_EQ(Manager().Find(download->InfoHash()) == nullptr, c.Deleted);
    EXPECT_EQ(closedPlayers.size(), c.Deleted ? 1u : 0u);
    EXPECT_EQ(Page().Page(), c.Deleted ? dpTorrents : dpDetails);
    EXPECT_EQ(Details().Download(), c.Deleted ? nullptr : download);
    if (c.Deleted) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return DataExists(name) == c.DataKept; }, WaitMSec));
    }
    EXPECT_EQ(DataExists(name), c.DataKept);
    if (!c.Deleted) Details().Close();
  }
}

}  // namespace
