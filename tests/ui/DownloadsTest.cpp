// The Downloads page over a real core: the entries in each state, the deletion question and what it does
// to the list, the settings and the files on disk, the name in the question, adding to a shown list, and
// the speed chart's window.

#include <QCheckBox>
#include <QLineSeries>
#include <QPushButton>

#include "Common.TimeUtils.h"
#include "Frames.Confirm.Decision.h"
#include "Frames.Downloads.h"
#include "Frames.Files.FileItem.h"
#include "Frames.Files.h"
#include "Frames.Rate.h"
#include "Frames.SeedingDetails.h"
#include "Frames.SeedingItem.h"
#include "Frames.SpeedChart.h"
#include "TorrentBuilder.h"
#include "UiTestSupport.h"

using namespace Frames;
using namespace Bittorrent;

namespace {

using TestSupport::TTorrentBuilder;

// Runs the event loop until APredicate holds, for at most 10 seconds.
bool Until(const std::function<bool()>& APredicate) {
  for (int i = 0; i < 500; ++i) {
    if (APredicate()) return true;
    QTest::qWait(20);
  }
  return APredicate();
}

// Fixture for these tests: it reaches the Downloads page through the main window and places every
// download in profile/Downloads. Its helpers build single-file torrents, refresh the list until it
// matches the core, and test a download's state bits.
class DownloadsTest : public UiTest::TUserTest {
protected:
  TfrDownloads& Page() const { return FWindow->DownloadsPage(); }
  std::string DownloadFolder() const { return Path("profile/Downloads").string(); }

  // Where a single-file download keeps its file: in a folder named after it without the extension.
  std::filesystem::path DataPath(const std::string& AName) const {
    return std::filesystem::path(DownloadFolder()) / std::filesystem::path(AName).stem() / AName;
  }

  // A download whose data is in its folder (complete once checked), or absent.
  Core::IDownloadPtr AddTorrent(const std::string& AName, bool AWithData, uint32_t ASeed) {
    // Each torrent has one file of 40000 bytes, split into 16384-byte pieces. That is why the size
    // lines below expect 40000 as the total.
    const auto torrent = TTorrentBuilder(16384).AddFile(AName, TTorrentBuilder::RandomContent(40000, ASeed)).SingleFile();
    // The data goes into the parent folder of DataPath, so the check finds the file and the
    // download becomes complete. Without data, nothing is written to disk and the download starts
    // at zero bytes.
    if (AWithData) torrent.WriteFiles(DataPath(AName).parent_path());
    TestSupport::WriteFile(Path(AName + ".torrent"), torrent.Bytes().AsAnsiString());
    // The .torrent file goes in the test folder, and the data is aimed at the profile's download
    // folder.
    return Manager().AddTorrent(Path(AName + ".torrent").string(), DownloadFolder());
  }

  // Shows the list and refreshes it until every download has its entry.
  void ShowList() {
    // Switches from whatever page is shown to the Downloads page.
    FWindow->SelectPage(FWindow->CurrentPage(), btDownloads);
    // Entries are built only by RefreshInfo, so every pass refreshes before counting. The loading
    // view must also be gone, because one refresh after an add still hides the list.
    ASSERT_TRUE(Until([&] {
      Page().RefreshInfo();
      return Page().Entries().size() == Manager().GetDownloads().size() && !Page().IsLoadingShown();
    }));
  }

  TfrSeedingItem& EntryOf(const Core::IDownloadPtr& ADownload) const {
    TfrSeedingItem* entry = Page().Entry(ADownload->InfoHash());
    EXPECT_NE(entry, nullptr);
    return *entry;
  }

  // Holds when every bit of AStates is set and no bit of AWithout is. For example, Has(d,
  // {ssCompleted}, {ssPaused}) holds while a complete download seeds, and fails once it is paused.
  static bool Has(const Core::IDownloadPtr& ADownload, TSeedingStates AStates, TSeedingStates AWithout = {}) {
    const uint8_t states = ADownload->States().ToByte();
    return (states & AStates.ToByte()) == AStates.ToByte() && (states & AWithout.ToByte()) == 0;
  }

  // Blocks until the core has finished the deletion. The file-existence checks only make sense
  // after that.
  static void WaitDeleted(const Core::IDownloadPtr& ADownload) {
    std::dynamic_pointer_cast<Core::TDownload>(ADownload)->Deleted().wait();
  }
};

TEST_F(DownloadsTest, EachStateShowsItsTextIconsColoursAndTick) {
  Start();
  // Tall enough for every entry to be in view (entries out of view wait to be scrolled to).
  FWindow->resize(1038, 1000);
  // One row per state. Each row gives the bits to wait for and everything the entry should then
  // show.
  struct TCase {
    const char* Name;
    Core::IDownloadPtr Download;
    TSeedingStates States, Without;  // what the download is in, once it got there
    const char* StateText;
    const char* StateGlyph;
    bool TimeGroup, SpeedGroup;
    const char* Arrow;
    QRgb Ring, Sector;
    bool Tick;
    uint64_t Complete, Total;  // the size line's figures
    const char* PauseResume;   // the menu's command
  };
  // Grey for downloads that are not running and green for the running ones. Each colour appears as
  // a translucent ring and an opaque sector.
  const QRgb greyRing = 0x28989898, greySector = 0xFF989898, greenRing = 0x2899CC00, greenSector = 0xFF99CC00;
  const Core::IDownloadPtr paused = AddTorrent("paused.bin", false, 1);
  // Paused straight after adding, so it never runs.
  paused->Pause();
  // A torrent waits for peers before it runs; resuming it runs it at once.
  const Core::IDownloadPtr running = AddTorrent("running.bin", false, 2);
  running->Resume();
  // Complete once checked, then its seeding paused.
  const Core::IDownloadPtr seedingPaused = AddTorrent("seeding.bin", true, 4);
  // The download must be complete before the pause, so that the pause applies to its seeding and
  // not to its downloading.
  ASSERT_TRUE(Until([&] { return Has(seedingPaused, {ssCompleted}); }));
  seedingPaused->Pause();
  // The magnet row has no metadata, so its size line is 0 / 0 and it is not paused.
  const std::vector<TCase> cases{
      {"paused", paused, {ssHaveMetadata, ssDownloading, ssPaused}, {ssActive}, "Приостановлено", "pause", false, false,
       nullptr, greyRing, greySector, false, 0, 40000, "Продолжить загрузку"},
      {"running", running, {ssHaveMetadata, ssActive, ssDownloading}, {ssPaused}, "Загружается", "download", true, true,
       "arrow_downward", greenRing, greenSector, false, 0, 40000, "Приостановить загрузку"},
      {"completed", AddTorrent("completed.bin", true, 3), {ssHaveMetadata, ssCompleted}, {ssActive, ssDownloading},
       "Загружено", "check", false, false, nullptr, greyRing, greySector, true, 40000, 40000, "Приостановить раздачу"},
      {"completed, its seeding paused", seedingPaused, {ssHaveMetadata, ssCompleted, ssPaused}, {ssActive, ssDownloading},
       "Раздача приостановлена", "pause", false, false, nullptr, greyRing, greySector, true, 40000, 40000,
       "Продолжить раздачу"},
      {"waiting for metadata", Manager().AddMagnet(UiTest::Magnet, DownloadFolder()), {ssActive, ssDownloading},
       {ssHaveMetadata, ssPaused}, "Загрузка метаданных", "download", true, true, "arrow_downward", greenRing, greenSector,
       false, 0, 0, "Приостановить загрузку"},
  };
  // The list is shown only after all five downloads, including the magnet, have been added.
  ShowList();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // On failure, the raw state byte is printed to show which bits were set.
    ASSERT_TRUE(Until([&] { return Has(c.Download, c.States, c.Without); })) << int(c.Download->States().ToByte());
    TfrSeedingItem& entry = EntryOf(c.Download);
    // The figures are cached by the manager's refresh; the entry shows them at its next refresh.
    const std::string sizeLine = Common::FormatSize(c.Complete) + " / " + Common::FormatSize(c.Total);
    ASSERT_TRUE(Until([&] {
      // The manager's Refresh has to run before the page's. Otherwise the entry would still show
      // the previous cached figures.
      Manager().Refresh();
      Page().RefreshInfo();
      return entry.Progress().Completed() == c.Tick && entry.StateText() == QString::fromUtf8(c.StateText) &&
             entry.SizeText().toStdString() == sizeLine;
    })) << entry.StateText().toStdString() << ", " << entry.SizeText().toStdString();
    EXPECT_EQ(entry.NameText(), QString::fromStdString(c.Download->Name()));
    EXPECT_EQ(entry.State().Glyph, c.StateGlyph);
    // The time left only while bytes may come: a complete download has none to show.
    EXPECT_EQ(entry.IsTimeGroupShown(), c.TimeGroup);
    if (c.TimeGroup) {
      // With no bytes arriving, the time left is shown as infinite.
      EXPECT_EQ(entry.TimeText(), "∞");
    }
    EXPECT_EQ(entry.IsSpeedGroupShown(), c.SpeedGroup);
    if (c.SpeedGroup) {
      EXPECT_EQ(entry.SpeedArrow(), c.Arrow);
      // No peers are connected, so every shown speed is zero.
      EXPECT_EQ(entry.SpeedText().toStdString(), Common::FormatSpeed(0));
    }
    EXPECT_TRUE(entry.RetryButton().isHidden());
    EXPECT_EQ(entry.Progress().Ring().rgba(), c.Ring);
    EXPECT_EQ(entry.Progress().Sector().rgba(), c.Sector);
    // A complete download shows the tick and no percentage. None of the others has any bytes yet,
    // so they show "0".
    EXPECT_EQ(entry.Progress().PercentText(), c.Tick ? "" : "0");
    EXPECT_EQ(entry.Rate().StarsCount(), 5);
    EXPECT_TRUE(entry.Rate().IsReadOnly());
    // The menu as it opens: pause or resume of the downloading, or of the seeding once complete.
    entry.UpdateActions();
    EXPECT_EQ(entry.Action(TfrSeedingItem::aPauseResume).text(), QString::fromUtf8(c.PauseResume));
    EXPECT_TRUE(entry.Action(TfrSeedingItem::aPauseResume).isEnabled());
    // Opening the folder depends on whether the download's directory exists. Here that follows
    // from whether the data was written.
    EXPECT_EQ(entry.Action(TfrSeedingItem::aOpenFolder).isEnabled(), c.Download->DirectoryExists());
    EXPECT_TRUE(entry.Action(TfrSeedingItem::aDelete).isEnabled());
  }
  // The menu resumes the paused seeding, and pauses it again.
  EntryOf(seedingPaused).Action(TfrSeedingItem::aPauseResume).trigger();
  EXPECT_TRUE(Until([&] { return Has(seedingPaused, {ssCompleted}, {ssPaused}); }));
  // UpdateActions runs again so that the action follows the new state, and the second trigger
  // pauses instead of resuming.
  EntryOf(seedingPaused).UpdateActions();
  EntryOf(seedingPaused).Action(TfrSeedingItem::aPauseResume).trigger();
  EXPECT_TRUE(Until([&] { return Has(seedingPaused, {ssCompleted, ssPaused}); }));
  // The menu's resume runs the paused download again.
  EntryOf(paused).Action(TfrSeedingItem::aPauseResume).trigger();
  EXPECT_TRUE(Until([&] { return Has(paused, {ssActive, ssDownloading}, {ssPaused}); }));
}

TEST_F(DownloadsTest, TheDeletionQuestionAndItsSettings) {
  // aNoQuestion marks rows where confirmation is off and the deletion happens at once.
  enum TAnswer { aNoQuestion, aOK, aCancel, aEsc };
  enum TBox { bLeave, bTick, bUntick };
  struct TCase {
    const char* Name;
    bool Confirm, DeleteFiles;  // the settings before
    TBox Box;
    bool DontAsk;
    TAnswer Answer;
    // Expected results: whether the box was shown ticked, whether the download was removed,
    // whether its file is still on disk, and the two settings afterwards.
    bool BoxShownTicked, Deleted, FilesKept, DeleteFilesAfter, ConfirmAfter;
  };
  // Rows run in order, and each row starts from the settings the previous one left. The rows show
  // how the answers combine. Without "do not ask again", the box decides the files only for that
  // deletion and leaves DeleteFiles as it was. With OK and "do not ask again", the box is stored
  // in DeleteFiles and confirmation is turned off. Cancel leaves both settings unchanged.
  const std::vector<TCase> cases{
      {"no question, with files", false, true, bLeave, false, aNoQuestion, false, true, false, true, false},
      {"no question, without files", false, false, bLeave, false, aNoQuestion, false, true, true, false, false},
      {"the box ticked, then Cancel", true, false, bTick, false, aCancel, false, false, true, false, true},
      {"the next question comes unticked; ticked and OK", true, false, bTick, false, aOK, false, true, false, false, true},
      {"ticked by the setting, unticked, OK", true, true, bUntick, false, aOK, true, true, true, true, true},
      {"ticked by the setting, Esc", true, true, bLeave, false, aEsc, true, false, true, true, true},
      {"OK with files", true, true, bLeave, false, aOK, true, true, false, true, true},
      {"unticked, OK and do not ask again", true, true, bUntick, true, aOK, true, true, true, false, false},
      {"ticked, Cancel and do not ask again", true, false, bTick, true, aCancel, false, false, true, false, true},
      {"ticked, OK and do not ask again", true, false, bTick, true, aOK, false, true, false, true, false},
  };
  Start();
  // A download that stays: its entry is the same one all along.
  const Core::IDownloadPtr first = AddTorrent("first.bin", true, 100);
  ShowList();
  TfrSeedingItem* const firstEntry = &EntryOf(first);
  // The counter gives each row a fresh name and content, so no row deletes or finds the file of an
  // earlier row.
  uint32_t seed = 0;
  // Tracks the DeleteFiles setting as the previous row left it.
  bool deleteFiles = false;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Settings().SetConfirmDeletion(c.Confirm);
    // A row that goes on from the one before keeps the setting it left.
    if (c.DeleteFiles != deleteFiles) Settings().SetDeleteFiles(c.DeleteFiles);
    const std::string name = "data" + std::to_string(++seed) + ".bin";
    const Core::IDownloadPtr download = AddTorrent(name, true, seed);
    // Added after the download that gets deleted, so the test can check that the entry beyond it
    // keeps its place at the end.
    const Core::IDownloadPtr last = AddTorrent("last" + std::to_string(seed) + ".bin", false, 1000 + seed);
    ShowList();
    std::vector<Core::IDownloadPtr> closed;
    // The callback is set again in every row and records each download the page reports as
    // deleted.
    Page().SetOnDeleteDownload([&](const Core::IDownloadPtr& ADownload) { closed.push_back(ADownload); });
    TfrSeedingItem& entry = EntryOf(download);
    // The menu's actions are brought up to date before Delete is triggered, as they are when the
    // menu opens.
    entry.UpdateActions();
    entry.Action(TfrSeedingItem::aDelete).trigger();
    TfrConfirmDecision& question = Page().Question();
    // The question appears only when confirmation is on.
    EXPECT_EQ(question.isVisible(), c.Answer != aNoQuestion);
    if (c.Answer != aNoQuestion) {
      EXPECT_EQ(question.ConfirmText(), QString::fromUtf8("Вы уверены, что хотите удалить загрузку?"));
      EXPECT_EQ(question.CommentText(), QString::fromStdString(name));
      ASSERT_EQ(question.ElementsCount(), 1);
      QAbstractButton& box = question.Element(0);
      EXPECT_EQ(box.text(), QString::fromUtf8("Удалить вместе с загруженными файлами"));
      EXPECT_EQ(box.isChecked(), c.BoxShownTicked);
      // With bLeave the box stays as the setting ticked it.
      if (c.Box != bLeave) box.setChecked(c.Box == bTick);
      question.SetRemember(c.DontAsk);
      if (c.Answer == aOK) question.OKButton().click();
      if (c.Answer == aCancel) question.CancelButton().click();
      // Esc is sent to the window and, like Cancel, keeps the download.
      if (c.Answer == aEsc) Press(FWindow.get(), "Esc");
      EXPECT_FALSE(question.isVisible());
    }
    EXPECT_EQ(Manager().Find(download->InfoHash()) == nullptr, c.Deleted);
    EXPECT_EQ(closed.size(), c.Deleted ? 1u : 0u);
    // Waits for the core to finish before the file check, so that a deletion with files is seen as
    // complete.
    if (c.Deleted) WaitDeleted(download);
    EXPECT_EQ(std::filesystem::exists(DataPath(name)), c.FilesKept);
    // Read back here so that the next row changes the setting only when it needs a different
    // value.
    deleteFiles = Settings().GetDeleteFiles();
    EXPECT_EQ(deleteFiles, c.DeleteFilesAfter);
    EXPECT_EQ(Settings().GetConfirmDeletion(), c.ConfirmAfter);
    // Only the deleted entry left the list; the others kept their places.
    Page().RefreshInfo();
    EXPECT_TRUE(Page().IsListShown());
    std::vector<TfrSeedingItem*> expected;
    // The page's list must follow the manager's order exactly. That rules out both stale entries
    // and reordering.
    for (const Core::IDownloadPtr& d : Manager().GetDownloads()) expected.push_back(Page().Entry(d->InfoHash()));
    EXPECT_EQ(Page().Entries(), expected);
    EXPECT_EQ(Page().Entry(download->InfoHash()) == nullptr, c.Deleted);
    EXPECT_EQ(Page().Entries().front(), firstEntry);
    EXPECT_EQ(Page().Entries().back(), Page().Entry(last->InfoHash()));
  }
}

TEST_F(DownloadsTest, TheQuestionCutsLongNames) {
  Start();
  Settings().SetConfirmDeletion(true);
  struct TCase {
    int Length;
    int Kept;  // characters of the name in the description
    bool Ellipsis;
  };
  // Names of up to 60 characters appear in full. Longer names get an ellipsis, and only their
  // first 100 characters are kept. For example, 101 characters show as the first 100 followed by
  // "…".
  for (const TCase& c : {TCase{60, 60, false}, TCase{61, 61, true}, TCase{100, 100, true}, TCase{101, 100, true}}) {
    SCOPED_TRACE(c.Length);
    // The length doubles as the seed, so each case has its own name and content. The final 'z'
    // makes any cut at the end visible.
    const Core::IDownloadPtr download = AddTorrent(std::string(c.Length - 1, 'n') + "z", false, c.Length);
    ShowList();
    const QString name = QString::fromStdString(download->Name());
    ASSERT_EQ(name.length(), c.Length);
    EntryOf(download).Trigger(TfrSeedingItem::aDelete);
    EXPECT_EQ(Page().Question().CommentText(), name.left(c.Kept) + (c.Ellipsis ? "…" : ""));
    // Cancel must keep the download, so the next case's list still holds it.
    Page().Question().CancelButton().click();
    EXPECT_NE(Manager().Find(download->InfoHash()), nullptr);
  }
}

TEST_F(DownloadsTest, AddingHidesTheListForOneRefreshAndAppendsTheEntryDeletingElsewhereDropsIt) {
  Start();
  const Core::IDownloadPtr one = AddTorrent("one.bin", false, 1);
  ShowList();
  TfrSeedingItem* const oneEntry = &EntryOf(one);
  // Added while the list is on screen.
  const Core::IDownloadPtr two = AddTorrent("two.bin", false, 2);
  // The first refresh after an add shows the loading view instead of the list. The new entry is
  // nevertheless already appended after the existing one.
  Page().RefreshInfo();
  EXPECT_TRUE(Page().IsLoadingShown());
  EXPECT_FALSE(Page().IsListShown());
  const std::vector<TfrSeedingItem*> entries{oneEntry, Page().Entry(two->InfoHash())};
  EXPECT_EQ(Page().Entries(), entries);
  // The next refresh shows the list again, with the same entry objects in the same order.
  Page().RefreshInfo();
  EXPECT_FALSE(Page().IsLoadingShown());
  EXPECT_TRUE(Page().IsListShown());
  EXPECT_EQ(Page().Entries(), entries);
  // A download deleted elsewhere is no longer shown; the list stays shown.
  Manager().Delete(one, false);
  Page().RefreshInfo();
  EXPECT_TRUE(Page().IsListShown());
  EXPECT_EQ(Page().Entries(), std::vector<TfrSeedingItem*>{entries.back()});
}

TEST_F(DownloadsTest, TheSpeedChartKeepsTheLast120Samples) {
  Start();
  TfrSpeedChart chart;
  // A new chart has no samples before a download manager is set.
  EXPECT_EQ(chart.Download().count(), 0);
  chart.RefreshInfo();  // nothing without a download manager
  EXPECT_EQ(chart.Download().count(), 0);
  // Setting the manager fills both series at once. That is why the first pass checks them without
  // calling RefreshInfo.
  chart.SetDownloadManager(FWindow->VimuCore()->DownloadManager());
  for (int refreshes = 1; refreshes <= 130; ++refreshes) {
    if (refreshes > 1) chart.RefreshInfo();
    for (const QLineSeries* series : {&chart.Download(), &chart.Upload()}) {
      ASSERT_EQ(series->count(), TfrSpeedChart::SamplesCount);
      // Each refresh shifts the window by one. After refresh n the x values run from n to 119+n,
      // so the 130th refresh gives 130 to 249.
      EXPECT_EQ(series->at(0).x(), refreshes);
      EXPECT_EQ(series->at(119).x(), 119 + refreshes);
    }
  }
  // The labels show the manager's current speeds, formatted the same way.
  EXPECT_EQ(chart.DownloadLabel().text().toStdString(), Common::FormatSpeed(static_cast<float>(Manager().DownloadSpeed())));
  EXPECT_EQ(chart.UploadLabel().text().toStdString(), Common::FormatSpeed(static_cast<float>(Manager().UploadSpeed())));
}

}  // namespace

namespace {

// The Downloads page and a download's files from the keyboard alone: each step presses a key and says
// what must hold after it, the chosen entry or file ringed as it moves.
TEST_F(DownloadsTest, TheListAndTheFilesWorkFromTheKeyboard) {
  Start();
  // With confirmation on, Del opens the question instead of deleting.
  Settings().SetConfirmDeletion(true);
  std::vector<Core::IDownloadPtr> downloads;
  for (uint32_t i = 0; i < 2; ++i) downloads.push_back(AddTorrent("single" + std::to_string(i) + ".bin", false, 300 + i));
  // Three files of 100 bytes each. In the steps, only the .mkv files play on Enter.
  const auto album = TTorrentBuilder(16384)
                         .Name("album")
                         .AddFile("a.mkv", TTorrentBuilder::RandomContent(100, 1))
                         .AddFile("b.txt", TTorrentBuilder::RandomContent(100, 2))
                         .AddFile("c.mkv", TTorrentBuilder::RandomContent(100, 3));
  TestSupport::WriteFile(Path("album.torrent"), album.Bytes().AsAnsiString());
  downloads.push_back(Manager().AddTorrent(Path("album.torrent").string(), DownloadFolder()));
  ShowList();
  // Key presses reach the focused widget only while the window is active.
  FWindow->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(FWindow.get()));
  std::vector<Core::IFilePtr> played;
  // Files that the page asks to play are recorded here instead of being played.
  Page().SetOnPlayFileClick([&](const Core::IDownloadPtr&, const Core::IFilePtr& AFile) { played.push_back(AFile); });
  TfrSeedingDetails& details = Page().Details();

  const auto chosen = [&](size_t AIndex) {
    // Holds when the page's selected entry is the given one and is the only entry shown ringed.
    return [&, AIndex] {
      const TfrSeedingItem* entry = Page().Entry(downloads[AIndex]->InfoHash());
      int ringed = 0;
      for (const TfrSeedingItem* e : Page().Entries()) ringed += e->IsSelected();
      return Page().SelectedEntry() == entry && entry->IsSelected() && ringed == 1;
    };
  };
  const auto paused = [&](size_t AIndex, bool APaused) {
    // Waits up to the usual 10 seconds, since a pause or resume reaches the download's state only
    // after some time.
    return [&, AIndex, APaused] {
      return Until([&] { return downloads[AIndex]->States().Contains(ssPaused) == APaused; });
    };
  };
  const auto file = [&](const char* AName) {
    return [&, AName] {
      // Holds when the chosen file has the given name and its item is shown selected.
      const Core::IFilePtr selected = details.Files().SelectedFile();
      return selected && TfrFiles::FileName(*selected) == AName && details.Files().ItemOf(selected)->IsSelected();
    };
  };
  const auto playedNames = [&](std::vector<QString> ANames) {
    return [&, ANames] {
      std::vector<QString> names;
      for (const Core::IFilePtr& f : played) names.push_back(TfrFiles::FileName(*f));
      return names == ANames;
    };
  };
  struct TStep {
    const char* Key;  // empty: the list takes the focus from the keyboard
    std::function<bool()> Holds;
    const char* What;
  };
  // Each step starts from where the previous one left the focus and selection. Reordering or
  // removing a step changes what the following steps see.
  const std::vector<TStep> steps{
      {"", chosen(0), "the first entry is chosen when the list takes the focus"},
      {"Down", chosen(1), "Down moves to the next entry"},
      {"Down", chosen(2), "and on"},
      {"Down", chosen(2), "not past the last"},
      {"Up", chosen(1), "Up moves back"},
      {"Home", chosen(0), "Home goes to the first"},
      {"End", chosen(2), "End to the last"},
      {"Space", paused(2, true), "Space pauses the chosen download"},
      {"Space", paused(2, false), "and resumes it"},
      {"Del", [&] { return Page().Question().isVisible(); }, "Delete asks to delete it"},
      {"Esc", [&] { return !Page().Question().isVisible() && Manager().GetDownloads().size() == 3; }, "Esc keeps it"},
      {"Return", [&] { return Page().Page() == dpDetails && details.Download() == downloads[2]; }, "Enter opens its details"},
      {"Down", file("a.mkv"), "Down chooses the first file"},
      {"Down", file("b.txt"), "and the next"},
      {"Return", playedNames({}), "Enter on a file that does not play does nothing"},
      {"Down", file("c.mkv"), "Down once more"},
      {"Down", file("c.mkv"), "not past the last file"},
      {"Return", playedNames({"c.mkv"}), "Enter plays the chosen file"},
      {"Up", file("b.txt"), "Up moves back"},
      {"Esc", [&] { return Page().Page() == dpTorrents; }, "Esc goes back to the list"},
      {"Up", chosen(1), "the list keeps its choice"},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    // A non-empty Key is pressed on the window. The empty key instead gives the list focus as Tab
    // would.
    if (*step.Key)
      Press(FWindow.get(), step.Key);
    else
      Page().List().setFocus(Qt::TabFocusReason);
    // On the details page, the files are listed some time after it opens. The test waits for all
    // three before the step's check.
    if (Page().Page() == dpDetails) {
      ASSERT_TRUE(Until([&] { return details.Files().Listed().size() == 3; }));
    }
    EXPECT_TRUE(step.Holds());
  }
}

}  // namespace
