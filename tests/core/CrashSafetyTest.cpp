// The core killed at random moments while it downloads: after every restart the list, the settings and the
// saved pieces hold, no saved piece is missing from the disk, and the download ends with exact files.
// The core runs in a child process: this same test program, started with VIMU_CORE_HELPER set.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

#include "Basic.Sha1.h"
#include "Bittorrent.Bitfield.h"
#include "Core.DownloadManager.h"
#include "Core.Settings.h"
#include "Core.h"
#include "CoreTestSupport.h"

using namespace CoreTest;
using namespace TestSupport;

namespace {

TTorrentBuilder Movie() {
  return TTorrentBuilder(32768)
      .Name("movie")
      .Announce(TrackerURL())
      .AddFile("movie.mkv", TTorrentBuilder::RandomContent(5 * 1024 * 1024 + 99, 21))
      .AddFile("movie.srt", TTorrentBuilder::RandomContent(40000, 22));
}

// The helper: a core that adds the torrent on its first run and then downloads until it is killed.
TEST(CrashSafetyHelper, RunTheCore) {
  const char* torrent = std::getenv("VIMU_CORE_HELPER");
  if (!torrent) GTEST_SKIP() << "runs only as the crash test's child";
  Core::TVimuCore core;
  if (core.DownloadManager()->GetDownloads().empty()) {
    core.Settings()->SetUploadSpeedLimit(123456);
    core.DownloadManager()->AddTorrent(torrent, core.Settings()->GetDownloadPath());
  }
  std::this_thread::sleep_for(10min);
}

class CrashSafetyTest : public testing::Test {
protected:
  TSwarm FSwarm;
  TTorrentBuilder FTorrent = Movie();
  fs::path FWork, FData;

  void SetUp() override {
    if (std::getenv("VIMU_CORE_HELPER")) GTEST_SKIP() << "the helper runs no other test";
    START_SWARM_OR_SKIP(FSwarm);
    setenv("APPDATA", (FSwarm.Dir.Path() / "appdata").c_str(), 1);
    setenv("USERPROFILE", (FSwarm.Dir.Path() / "profile").c_str(), 1);
    FWork = FSwarm.Dir.Path() / "appdata" / "Vimu";
    FData = FSwarm.Dir.Path() / "profile" / "Downloads" / "movie";
  }

  fs::path EntryFile(const std::string& AExtension) const {
    return FWork / "torrents" / (FTorrent.InfoHash().ToHexString() + "." + AExtension);
  }

  // The saved pieces; every one of them must be on the disk as the torrent says.
  int32_t CheckSavedPieces() const {
    std::error_code error;
    if (!fs::exists(EntryFile("bitfield"), error)) return 0;
    const auto bits = Bittorrent::TBitField::FromUniString(Basic::TUniString(ReadFile(EntryFile("bitfield"))));
    EXPECT_EQ(bits.Len(), (FTorrent.PiecesCount() + 7) / 8 * 8);
    const std::string content = ReadFile(FData / "movie.mkv") + ReadFile(FData / "movie.srt");
    for (int32_t piece : bits.CheckedIndexes()) {
      if (piece >= FTorrent.PiecesCount()) continue;
      const size_t offset = static_cast<size_t>(piece) * 32768;
      EXPECT_EQ(std::string(Basic::Sha1(Basic::TUniString(std::string_view(content).substr(offset, 32768))).AsView()),
                std::string(Basic::Sha1(FTorrent.PieceData(piece)).AsView()))
          << "piece " << piece << " is saved but not on the disk";
    }
    return bits.CheckedCount();
  }

  std::unique_ptr<TChildProcess> StartCore(const fs::path& ATorrent) {
    setenv("VIMU_CORE_HELPER", ATorrent.c_str(), 1);
    auto child = std::make_unique<TChildProcess>(
        std::vector<std::string>{fs::canonical("/proc/self/exe").string(), "--gtest_filter=CrashSafetyHelper.RunTheCore"},
        FSwarm.Dir.Path() / "core.log");
    unsetenv("VIMU_CORE_HELPER");
    return child;
  }
};

TEST_F(CrashSafetyTest, KilledAtRandomMomentsItResumesAndEndsWithExactFiles) {
  const fs::path torrent = FSwarm.Seed(FTorrent, "movie", 600 * 1024);
  std::mt19937 random(std::random_device{}());
  int32_t saved = 0;
  for (int kill = 0; kill < 5; ++kill) {
    auto core = StartCore(torrent);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1500)(random)));
    ::kill(core->Pid(), SIGKILL);
    core->Wait(10s);
    SCOPED_TRACE("after kill " + std::to_string(kill + 1));
    const int32_t now = CheckSavedPieces();
    EXPECT_GE(now, saved) << "saved pieces were lost";
    saved = now;
    // The settings and the entry survive every kill whole.
    EXPECT_NE(ReadFile(FWork / "settings.json").find("\"UploadSpeedLimit\":\"123456\""), std::string::npos);
    for (const char* extension : {"torrent", "path", "trackers", "dname"}) EXPECT_TRUE(fs::exists(EntryFile(extension)));
  }
  // Left alone, the last run finishes the download.
  auto core = StartCore(torrent);
  ASSERT_TRUE(Eventually([&] { return CheckSavedPieces() == FTorrent.PiecesCount(); }, 60s));
  for (const auto& file : FTorrent.Files()) EXPECT_EQ(ReadFile(FData / file.Path), file.Content) << file.Path;
}

}  // namespace
