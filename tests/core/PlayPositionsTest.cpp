// Where playback continues: the rule for each kept position (a table), the entry's text read back and
// damaged text read as far as it goes, and a position kept by a download manager across a restart.
#include <gtest/gtest.h>

#include "Core.DownloadManager.h"
#include "Core.DownloadManager.PlayPositions.h"
#include "CoreTestSupport.h"

using namespace CoreTest;
using namespace TestSupport;
using Core::TPlayPosition;

TEST(PlayPositionsTest, APlayContinuesWhereItStoppedUnlessBarelyStartedNearlyDoneOrTheFileChanged) {
  // Size is the file size handed to ResumeTime and WatchedShare; a kept position whose first field
  // differs from it (the "the file changed" case, Size - 1) starts over at 0.
  constexpr uint64_t Size = 700000000;
  struct TCase {
    const char* Name;
    std::optional<TPlayPosition> Kept;
    int64_t Expected;
    // Share is the expected WatchedShare: nullopt wherever playback starts over, and also when the
    // kept length is 0, while ResumeTime still returns the position then.
    std::optional<double> Share;
  };
  // The bounds the table pins: 9999 starts over but 10000 resumes; 570000 of 600000 is exactly
  // 0.95 and resumes, while 570001 is past it and starts over.
  const std::vector<TCase> cases = {
      {"never played", std::nullopt, 0, std::nullopt},
      {"under 10 s watched", TPlayPosition{Size, 9999, 600000, 0}, 0, std::nullopt},
      {"10 s watched", TPlayPosition{Size, 10000, 600000, 0}, 10000, 10000.0 / 600000},
      {"the middle", TPlayPosition{Size, 300000, 600000, 0}, 300000, 0.5},
      {"95% watched", TPlayPosition{Size, 570000, 600000, 0}, 570000, 0.95},
      {"over 95% watched", TPlayPosition{Size, 570001, 600000, 0}, 0, std::nullopt},
      {"the file changed", TPlayPosition{Size - 1, 300000, 600000, 0}, 0, std::nullopt},
      {"length unknown", TPlayPosition{Size, 300000, 0, 0}, 300000, std::nullopt},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Core::ResumeTime(c.Kept, Size), c.Expected) << c.Name;
    EXPECT_EQ(Core::WatchedShare(c.Kept, Size), c.Share) << c.Name;
  }
}

TEST(PlayPositionsTest, TheEntryTextReadsBackAndDamagedLinesAreSkipped) {
  Core::TPlayPositions positions;
  int changes = 0;
  // changes counts OnChanged calls; setting a value equal to the kept one must not call it, so
  // three Sets give two calls.
  positions.SetOnChanged([&] { ++changes; });
  positions.Set(3, {1000, 20000, 60000, -250});
  positions.Set(0, {5, 11000, 12000, 0});
  positions.Set(0, {5, 11000, 12000, 0});  // unchanged: nothing to write
  EXPECT_EQ(changes, 2);
  // ToText orders lines by file index (0 before 3, though 3 was set first), five space-separated
  // fields each, ended by CRLF; the last field may be negative.
  const std::string text = positions.ToText();
  EXPECT_EQ(text, "0 5 11000 12000 0\r\n3 1000 20000 60000 -250\r\n");
  const Core::TPlayPositions read(text);
  EXPECT_EQ(read.Get(3), (TPlayPosition{1000, 20000, 60000, -250}));
  EXPECT_EQ(read.Get(0), (TPlayPosition{5, 11000, 12000, 0}));
  EXPECT_EQ(read.Get(1), std::nullopt);

  // Each damaged line is dropped on its own: too few fields, an index that is not a number, a
  // negative position, six fields, and trailing bytes that are not text; only "5 10 20 30 40"
  // survives.
  const Core::TPlayPositions damaged("1 2 3\r\nx 1 2 3 4\r\n2 10 -5 20 0\r\n4 10 20 30 40 50\r\n5 10 20 30 40\r\n\xff\xfe");
  EXPECT_EQ(damaged.ToText(), "5 10 20 30 40\r\n");
}

TEST(PlayPositionsTest, APositionIsKeptInTheDownloadsEntryAcrossARestart) {
  TSwarm swarm;
  START_SWARM_OR_SKIP(swarm);
  const fs::path torrents = swarm.Dir.Path() / "work" / "torrents";
  const TTorrentBuilder torrent = TTorrentBuilder(65536)
                                      .Name("show")
                                      .AddFile("e1.mkv", TTorrentBuilder::RandomContent(100000, 5))
                                      .AddFile("e2.mkv", TTorrentBuilder::RandomContent(100000, 6));
  const std::string torrentFile = swarm.WriteTorrent(torrent, "show").string();
  // The entry is the positions file named by the torrent's info hash in hex, beside the manager's
  // other entry files.
  const fs::path entry = torrents / (torrent.InfoHash().ToHexString() + ".positions");
  {
    auto engine = NewEngine();
    auto manager = Core::TDownloadManager::Create(torrents.string(), engine);
    const Core::IDownloadPtr download = manager->AddTorrent(torrentFile, (swarm.Dir.Path() / "downloads").string());
    ASSERT_FALSE(fs::exists(entry)) << "nothing played yet";
    // Files().at(1) is e2.mkv, so its line starts with index 1.
    download->Files().at(1)->SetPlayPosition({100000, 42000, 90000, 150});
    // The entry is written asynchronously, so the test waits up to 10 s for it to appear.
    ASSERT_TRUE(Eventually([&] { return fs::exists(entry); }, 10s));
    EXPECT_EQ(ReadFile(entry), "1 100000 42000 90000 150\r\n");
  }
  // A new engine and manager on the same folder stand for the restart; the first pair ended at the
  // closing brace.
  auto engine = NewEngine();
  auto manager = Core::TDownloadManager::Create(torrents.string(), engine);
  const Core::IDownloadPtr download = manager->Find(torrent.InfoHash());
  ASSERT_TRUE(download);
  EXPECT_EQ(download->Files().at(1)->GetPlayPosition(), (TPlayPosition{100000, 42000, 90000, 150}));
  EXPECT_EQ(download->Files().at(0)->GetPlayPosition(), std::nullopt);
  EXPECT_TRUE(manager->Delete(torrent.InfoHash(), false));
  // Removal of the entry also happens asynchronously, hence the wait.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(entry); }, 10s)) << "the entry's positions went with the download";
}
