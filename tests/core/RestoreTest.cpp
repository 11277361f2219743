// Restoring the download list from its files: damaged entries never stop the program, saved pieces are
// trusted only while the files hold them, and the states of the last run's activity are not carried over.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <set>

#include "Bittorrent.Comment.h"
#include "Bittorrent.MetaFile.h"
#include "Bittorrent.Seeding.h"
#include "Core.DownloadManager.h"
#include "Core.Files.h"
#include "CoreTestSupport.h"

using namespace CoreTest;
using namespace TestSupport;
using Bittorrent::TSeedingStates;

namespace {

// Writes a saved entry as an earlier run would have left it.
struct TSavedEntry {
  fs::path Torrents;
  std::string Hex;

  void Write(const std::string& AExtension, const std::string& AContent) const {
    fs::create_directories(Torrents);
    WriteFile(Torrents / (Hex + "." + AExtension), AContent);
  }
  std::string Status(TSeedingStates AStates) const { return std::string{static_cast<char>(AStates.ToByte()), 0, 0, 0}; }
};

class RestoreTest : public testing::Test {
protected:
  TTempDir FDir;
  fs::path FTorrents = FDir.Path() / "torrents";
  fs::path FDownloads = FDir.Path() / "downloads";
  TTorrentBuilder FTorrent = TTorrentBuilder(16384)
                                 .Name("show")
                                 .AddFile("e1.mkv", TTorrentBuilder::RandomContent(40000, 1))
                                 .AddFile("e2.mkv", TTorrentBuilder::RandomContent(30000, 2));

  void SetUp() override { ENTER_PRIVATE_NETWORK_OR_SKIP(); }

  TSavedEntry Entry(const TTorrentBuilder& ATorrent) const { return {FTorrents, ATorrent.InfoHash().ToHexString()}; }

  // A complete download of FTorrent as the last run left it.
  TSavedEntry SaveComplete() const {
    TSavedEntry entry = Entry(FTorrent);
    entry.Write("torrent", std::string(FTorrent.InfoDictionary()->Encode().AsView()));
    entry.Write("path", FDownloads.string());
    entry.Write("dname", "show");
    Bittorrent::TBitField bits(FTorrent.PiecesCount());
    for (int32_t i = 0; i < bits.Len(); ++i) bits.SetBits(i, true);
    entry.Write("bitfield", std::string(bits.ToUniString().AsView()));
    entry.Write("status", entry.Status({Bittorrent::ssHaveMetadata, Bittorrent::ssCompleted}));
    FTorrent.WriteFiles(FDownloads / "show");
    return entry;
  }
};

struct TDamage {
  const char* Name;
  const char* Extension;
  std::string Content;
  bool Restored;
};

TEST_F(RestoreTest, ADamagedEntryIsSkippedOrRestoredWithoutTheDamagedPart) {
  const std::vector<TDamage> cases = {
      {"torrent file that is not bencoded", "torrent", "this is not a torrent", false},
      {"torrent file of another structure", "torrent", "d4:infoi3ee", false},
      {"comments that do not parse", "comments", "{[9]|[x]|[2026-01-01 10:00:00]}|{garbage", true},
      {"priority bytes out of range", "priority", std::string{'\x07', '\xFF'}, true},
      {"status of any bytes", "status", "\xFF\xFF", true},
      {"bitfield of the wrong length", "bitfield", "\xFF", true},
      {"empty path", "path", "", false},
  };
  for (const TDamage& damage : cases) {
    SCOPED_TRACE(damage.Name);
    fs::remove_all(FTorrents);
    SaveComplete().Write(damage.Extension, damage.Content);
    // A second, healthy entry is always restored.
    const TTorrentBuilder other = TTorrentBuilder(16384).Name("other").AddFile("x", "xyz").AddFile("y", "abc");
    Entry(other).Write("torrent", std::string(other.InfoDictionary()->Encode().AsView()));
    Entry(other).Write("path", FDownloads.string());

    auto engine = NewEngine();
    auto manager = Core::TDownloadManager::Create(FTorrents.string(), engine);
    const auto downloads = manager->GetDownloads();
    ASSERT_EQ(downloads.size(), damage.Restored ? 2u : 1u);
    EXPECT_EQ(downloads.back()->InfoHash(), other.InfoHash());
    if (damage.Restored) {
      for (const Core::IFilePtr& file : downloads[0]->Files()) EXPECT_EQ(file->GetPriority(), Bittorrent::fpNormal);
      EXPECT_EQ(downloads[0]->CommentsCount(), 0);
    }
    // A skipped entry's files stay where they are.
    EXPECT_TRUE(fs::exists(FTorrents / (FTorrent.InfoHash().ToHexString() + ".torrent")));
  }
}

// A download saved with an empty or relative folder (an older version took the settings' folder as it was)
// stays in the list, in the folder new downloads go to, and keeps it from then on.
TEST_F(RestoreTest, ASavedFolderThatIsNotAFullPathTakesTheFallback) {
  for (const std::string& saved : {std::string(), std::string("Downloads"), std::string("./films")}) {
    SCOPED_TRACE("\"" + saved + "\"");
    fs::remove_all(FTorrents);
    SaveComplete().Write("path", saved);
    const fs::path fallback = FDir.Path() / "fallback";
    {
      auto manager = Core::TDownloadManager::Create(FTorrents.string(), NewEngine(), fallback.string());
      const auto downloads = manager->GetDownloads();
      ASSERT_EQ(downloads.size(), 1u);
      EXPECT_TRUE(downloads[0]->DownloadPath().starts_with(fallback.string())) << downloads[0]->DownloadPath();
      EXPECT_THROW(manager->AddMagnet("magnet:?xt=urn:btih:0000000000000000000000000000000000000001", saved),
                   Core::EDownloadManager);
    }
    EXPECT_EQ(ReadFile(FTorrents / (FTorrent.InfoHash().ToHexString() + ".path")), fallback.string());
  }
}

// A write of an entry's files that fails (here the priority file's place is taken by a folder) keeps what
// it had to write, and writes it once it can.
TEST_F(RestoreTest, AnEntryWriteThatFailsIsRetriedUntilItSucceeds) {
  const TSavedEntry entry = SaveComplete();
  const fs::path priority = FTorrents / (entry.Hex + ".priority");
  fs::create_directories(priority / "in-the-way");
  auto manager = Core::TDownloadManager::Create(FTorrents.string(), NewEngine());
  ASSERT_EQ(manager->GetDownloads().size(), 1u);
  const Core::IFilePtr file = manager->GetDownloads()[0]->Files().at(1);
  file->SetPriority(Bittorrent::fpHigh);
  ASSERT_TRUE(Eventually([&] { return file->GetPriority() == Bittorrent::fpHigh; }, 10s));
  // The change is written at once; the write meets the folder in its way meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(Core::TDownloadManager::BitFieldWriteDelayMSec));
  ASSERT_TRUE(fs::is_directory(priority));
  fs::remove_all(priority);
  ASSERT_TRUE(Eventually([&] { return fs::is_regular_file(priority); }, 10s));
  const std::string written = ReadFile(priority);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1], static_cast<char>(Bittorrent::FilePriorityToWire(Bittorrent::fpHigh)));
}

TEST_F(RestoreTest, AMagnetFileThatIsNotAMagnetLinkIsSkipped) {
  TSavedEntry entry = Entry(FTorrent);
  entry.Write("magnet", "http://example.invalid/not-a-magnet");
  entry.Write("path", FDownloads.string());
  auto manager = Core::TDownloadManager::Create(FTorrents.string(), NewEngine());
  EXPECT_TRUE(manager->GetDownloads().empty());
  EXPECT_TRUE(fs::exists(FTorrents / (entry.Hex + ".magnet")));
}

TEST_F(RestoreTest, SavedPiecesAreTrustedOnlyWhileTheFilesHoldThem) {
  struct TCase {
    const char* Name;
    std::function<void(const fs::path&)> Change;
    bool Complete;
  };
  const std::vector<TCase> cases = {
      {"files as they were", [](const fs::path&) {}, true},
      {"a file deleted", [](const fs::path& AFolder) { fs::remove(AFolder / "e2.mkv"); }, false},
      {"a file cut short", [](const fs::path& AFolder) { fs::resize_file(AFolder / "e1.mkv", 20000); }, false},
  };
  for (const TCase& change : cases) {
    SCOPED_TRACE(change.Name);
    fs::remove_all(FDir.Path() / "torrents");
    fs::remove_all(FDownloads);
    SaveComplete();
    change.Change(FDownloads / "show");
    auto engine = NewEngine();
    auto manager = Core::TDownloadManager::Create(FTorrents.string(), engine);
    engine->Start();
    ASSERT_EQ(manager->GetDownloads().size(), 1u);
    const Core::IDownloadPtr download = manager->GetDownloads()[0];
    // A download checked against the disk ends its check with exactly the pieces that are there.
    ASSERT_TRUE(Eventually([&] { return !download->States().Contains(Bittorrent::ssChecking); }, 10s));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(Eventually([&] { return !download->States().Contains(Bittorrent::ssChecking); }, 10s));
    EXPECT_EQ(download->States().Contains(Bittorrent::ssCompleted), change.Complete);
    download->RefreshStat();
    ASSERT_TRUE(Eventually([&] { return download->PercentComplete() > 0 || !change.Complete; }, 5s));
    if (change.Complete) EXPECT_FLOAT_EQ(download->PercentComplete(), 100.0f);
    else EXPECT_LT(download->PercentComplete(), 100.0f);
  }
}

// A run killed while it replaced an entry's file leaves the temporary file beside it; the next run removes it
// and keeps every entry file.
TEST_F(RestoreTest, TheTemporaryFilesOfUnfinishedWritesAreRemoved) {
  TSavedEntry entry = SaveComplete();
  const fs::path leftover = FTorrents / (entry.Hex + ".bitfield.a1B2c3");
  std::ofstream(leftover) << "half";
  const std::set<fs::path> kept = {FTorrents / (entry.Hex + ".torrent"), FTorrents / (entry.Hex + ".path"),
                                   FTorrents / (entry.Hex + ".dname"), FTorrents / (entry.Hex + ".bitfield"),
                                   FTorrents / (entry.Hex + ".status")};
  auto manager = Core::TDownloadManager::Create(FTorrents.string(), NewEngine());
  EXPECT_EQ(manager->GetDownloads().size(), 1u);
  EXPECT_FALSE(fs::exists(leftover));
  for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
}

TEST_F(RestoreTest, AnErrorOrActivityOfTheLastRunIsNotRestored) {
  TSavedEntry entry = SaveComplete();
  entry.Write("status", entry.Status({Bittorrent::ssHaveMetadata, Bittorrent::ssError, Bittorrent::ssActive,
                                      Bittorrent::ssChecking, Bittorrent::ssCompleted}));
  auto manager = Core::TDownloadManager::Create(FTorrents.string(), NewEngine());
  ASSERT_EQ(manager->GetDownloads().size(), 1u);
  const TSeedingStates states = manager->GetDownloads()[0]->States();
  EXPECT_FALSE(states.Contains(Bittorrent::ssError));
  EXPECT_FALSE(states.Contains(Bittorrent::ssChecking));
  EXPECT_TRUE(states.Contains(Bittorrent::ssCompleted));
}

// Entry files named by one info hash that hold another torrent (swapped or copied over each other) would
// cross-wire two downloads: each such entry is skipped, and its files stay.
TEST_F(RestoreTest, AnEntryWhoseTorrentIsNotItsOwnIsSkipped) {
  const TTorrentBuilder other = TTorrentBuilder(16384).Name("other").AddFile("x", "xyz").AddFile("y", "abc");
  TSavedEntry mine = SaveComplete(), theirs = Entry(other);
  theirs.Write("path", FDownloads.string());
  mine.Write("torrent", std::string(other.InfoDictionary()->Encode().AsView()));
  theirs.Write("torrent", std::string(FTorrent.InfoDictionary()->Encode().AsView()));
  const TTorrentBuilder third = TTorrentBuilder(16384).Name("third").AddFile("z", "zzz");
  TSavedEntry magnet = Entry(third);
  magnet.Write("path", FDownloads.string());
  magnet.Write("magnet", "magnet:?xt=urn:btih:" + FTorrent.InfoHash().ToHexString());

  auto manager = Core::TDownloadManager::Create(FTorrents.string(), NewEngine());
  EXPECT_TRUE(manager->GetDownloads().empty());
  for (const TSavedEntry& entry : {mine, theirs})
    EXPECT_TRUE(fs::exists(FTorrents / (entry.Hex + ".torrent")) && fs::exists(FTorrents / (entry.Hex + ".path")));
  EXPECT_TRUE(fs::exists(FTorrents / (magnet.Hex + ".magnet")));
}

// A download added where a folder of the torrent's name holds the user's own files goes to a free name,
// says so, and keeps that folder across restarts.
TEST_F(RestoreTest, ADownloadThatTookAFreeFolderNameKeepsIt) {
  fs::create_directories(FDownloads / "show");
  WriteFile(FDownloads / "show" / "notes.txt", "mine");
  const fs::path torrentFile = FDir.Path() / "show.torrent";
  WriteFile(torrentFile, std::string(FTorrent.Bytes().AsView()));
  const std::string renamed = (FDownloads / "show (2)").string();
  {
    auto manager = Core::TDownloadManager::Create(FTorrents.string(), NewEngine());
    const Core::IDownloadPtr download = manager->AddTorrent(torrentFile.string(), FDownloads.string());
    EXPECT_EQ(download->DownloadPath(), renamed);
    EXPECT_TRUE(download->FolderRenamed());
  }
  EXPECT_EQ(ReadFile(FTorrents / (FTorrent.InfoHash().ToHexString() + ".folder")), "show (2)");
  auto manager = Core::TDownloadManager::Create(FTorrents.string(), NewEngine());
  ASSERT_EQ(manager->GetDownloads().size(), 1u);
  EXPECT_EQ(manager->GetDownloads()[0]->DownloadPath(), renamed);
  EXPECT_TRUE(manager->GetDownloads()[0]->FolderRenamed());
  EXPECT_EQ(ReadFile(FDownloads / "show" / "notes.txt"), "mine");
}

// The files' sizes and times are kept beside the saved pieces: a file changed since (here overwritten with
// zeros of its own size, which the sizes alone cannot tell) has its pieces checked again at the next start.
TEST_F(RestoreTest, AFileChangedSinceTheLastRunIsCheckedAgain) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "a file overwritten" : "files as they were");
    fs::remove_all(FTorrents);
    fs::remove_all(FDownloads);
    FTorrent.WriteFiles(FDownloads / "show");
    const fs::path torrentFile = FDir.Path() / "show.torrent";
    WriteFile(torrentFile, std::string(FTorrent.Bytes().AsView()));
    {
      auto engine = NewEngine();
      auto manager = Core::TDownloadManager::Create(FTorrents.string(), engine);
      engine->Start();
      const Core::IDownloadPtr download = manager->AddTorrent(torrentFile.string(), FDownloads.string());
      ASSERT_TRUE(Eventually([&] { return download->States().Contains(Bittorrent::ssCompleted); }));
    }
    ASSERT_TRUE(fs::exists(FTorrents / (FTorrent.InfoHash().ToHexString() + ".files")));
    if (damaged) WriteFile(FDownloads / "show" / "e2.mkv", std::string(30000, '\0'));

    auto manager = Core::TDownloadManager::Create(FTorrents.string(), NewEngine());
    ASSERT_EQ(manager->GetDownloads().size(), 1u);
    const Core::IDownloadPtr download = manager->GetDownloads()[0];
    EXPECT_EQ(download->States().Contains(Bittorrent::ssCompleted), !damaged);
  }
}

// However many comments an earlier run saved, the newest of them are restored, within the bound.
TEST_F(RestoreTest, ALongCommentsFileRestoresItsNewestWithinTheBound) {
  TSavedEntry entry = SaveComplete();
  const auto start = std::chrono::system_clock::from_time_t(1700000000);
  std::vector<Bittorrent::ICommentPtr> comments;
  for (int i = 0; i < 40500; ++i)
    comments.push_back(std::make_shared<Bittorrent::TComment>(
        4, u"flood " + Basic::TUniString(std::to_string(i)).AsString(), start + std::chrono::minutes(i)));
  entry.Write("comments", Core::CommentsToText(comments));
  auto manager = Core::TDownloadManager::Create(FTorrents.string(), NewEngine());
  ASSERT_EQ(manager->GetDownloads().size(), 1u);
  const std::vector<Core::ICommentPtr> restored = manager->GetDownloads()[0]->Comments();
  ASSERT_EQ(restored.size(), Bittorrent::TSeeding::MaxComments);
  EXPECT_EQ(restored.front()->Comment(), "flood 40499") << "newest first";
  EXPECT_EQ(restored.back()->Comment(), "flood " + std::to_string(40500 - Bittorrent::TSeeding::MaxComments));
}

TEST(CommentsFileTest, RoundTripsTextWithTheFormatsOwnCharacters) {
  const auto date = std::chrono::system_clock::from_time_t(1765000000);
  const std::vector<Bittorrent::ICommentPtr> comments = {
      std::make_shared<Bittorrent::TComment>(5, u"{braces} [brackets] | bar &", date),
      std::make_shared<Bittorrent::TComment>(0, u"Отличное качество 👍", date + std::chrono::hours(30)),
      std::make_shared<Bittorrent::TComment>(3, u"", date)};
  const std::string text = Core::CommentsToText(comments);
  EXPECT_NE(text.find("{[5]|[&qb1braces&qb2 &sb1brackets&sb2 | bar &]|["), std::string::npos) << text;
  const auto back = Core::CommentsFromText(text);
  ASSERT_EQ(back.size(), comments.size());
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i]->GetRate(), comments[i]->GetRate());
    EXPECT_EQ(back[i]->GetText(), comments[i]->GetText());
    EXPECT_EQ(back[i]->GetTimeStamp(), comments[i]->GetTimeStamp());
  }
}

TEST(CommentsFileTest, AnUnreadableCommentIsDroppedAndTheOthersKept) {
  const std::string good = "{[4]|[fine]|[2026-03-01 12:30:00]}";
  for (const char* bad : {"{[6]|[too many stars]|[2026-03-01 12:30:00]}", "{[4]|[bad date]|[01.03.2026 12:30]}",
                                 "{[4]|[two parts]}", "{[x]|[not a number]|[2026-03-01 12:30:00]}"}) {
    SCOPED_TRACE(bad);
    const auto comments = Core::CommentsFromText(std::string(bad) + "|" + good);
    ASSERT_EQ(comments.size(), 1u);
    EXPECT_EQ(comments[0]->GetText(), u"fine");
  }
  EXPECT_TRUE(Core::CommentsFromText("").empty());
}

}  // namespace
