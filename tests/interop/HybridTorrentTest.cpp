// Torrents as libtorrent 2 makes them: a hybrid (v1 + v2) torrent, whose files are aligned by pad files, is
// downloaded exactly from a libtorrent seeder with no pad file on disk; a torrent of version 2 alone is
// refused with a message that says so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "Bittorrent.MetaFile.h"
#include "InteropSupport.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace InteropTest;
using namespace TestSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string SeedHost = "127.0.0.2";
const uint16_t SeedPort = 7002;
const std::string ZupgetHost = "127.0.0.3";

class HybridTorrentTest : public testing::Test {
protected:
  TTempDir FDir;
  // FDir is declared before FSeedDir, so it is constructed first and its path exists when FSeedDir
  // is built from it; reordering the two would read an unconstructed member.
  fs::path FSeedDir = FDir.Path() / "seed";
  // Sizes that are no multiple of the 16 KiB pieces, so that each file is followed by a pad file.
  const std::vector<std::pair<std::string, size_t>> FFiles = {
      {"a.bin", 100001}, {"c.txt", 3}, {"sub/b.bin", 70000}, {"sub/empty", 0}};

  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    REQUIRE(fs::exists(ZupgetPath()), "zupget");
    REQUIRE(HaveLibtorrent(), "python3-libtorrent");
    // Seeds run 1 to 4 in the order of FFiles, so each file gets its own random content; the
    // zero-size "sub/empty" is still written as an empty file.
    uint32_t seed = 1;
    for (const auto& [path, size] : FFiles) {
      fs::create_directories((FSeedDir / "hybrid" / path).parent_path());
      WriteFile(FSeedDir / "hybrid" / path, TTorrentBuilder::RandomContent(size, seed++));
    }
  }

  // Has libtorrent build a torrent of the seed's "hybrid" folder, a hybrid one unless
  // AVersion2Only. EXPECT rather than ASSERT, since gtest's ASSERT needs a void function; on
  // failure the path is still returned and the test's later steps fail on it.
  fs::path MakeTorrent(const std::string& AName, bool AVersion2Only) {
    const fs::path torrent = FDir.Path() / AName;
    std::vector<std::string> args = {Python, Script("make_torrent_lt.py"), (FSeedDir / "hybrid").string(), torrent.string()};
    if (AVersion2Only) args.push_back("--v2-only");
    TChildProcess make(args, FDir.Path() / "make.log");
    EXPECT_EQ(make.Wait(60s), 0) << ReadFile(FDir.Path() / "make.log");
    return torrent;
  }

  std::string Log(const std::string& AName) { return ReadFile(FDir.Path() / AName); }
};

}  // namespace

TEST_F(HybridTorrentTest, DownloadsExactlyFromALibtorrentSeederWithoutPadFiles) {
  const fs::path torrent = MakeTorrent("hybrid.torrent", false);
  const Bittorrent::IMetaFilePtr meta = Bittorrent::TMetafile::FromFile(torrent);
  size_t pads = 0, dataSize = 0;
  for (const auto& file : meta->Files()) pads += file->IsPad() ? 1 : 0;
  for (const auto& [path, size] : FFiles) dataSize += size;
  // The three non-empty files all end short of a 16 KiB boundary, so libtorrent pads after each
  // one that another file follows; fewer than three pads means the torrent is not hybrid.
  ASSERT_GE(pads, 3u) << "libtorrent made no hybrid torrent";
  // The torrent's data size must leave out the pads: 100001 + 3 + 70000 + 0 = 170004 bytes.
  EXPECT_EQ(Bittorrent::DataSize(*meta), dataSize);

  // The list names the data files alone, with their size.
  TChildProcess list({ZupgetPath().string(), "--list", torrent.string()}, FDir.Path() / "list.log");
  ASSERT_EQ(list.Wait(30s), 0) << Log("list.log");
  const std::string listed = Log("list.log");
  // 170004 / 1024 = 166.02, shown as 166.0 KiB, and the count is the four data files of FFiles.
  EXPECT_NE(listed.find("hybrid: 4 files, 166.0 KiB"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(".pad"), std::string::npos) << listed;

  // The seeder runs with no tracker, so zupget learns of it only through --peer.
  TChildProcess seeder({Python, Script("transfer_lt.py"), "seed", torrent.string(), FSeedDir.string(), "--ip", SeedHost,
                        "--port", std::to_string(SeedPort), "--no-tracker", "--timeout", "300"},
                       FDir.Path() / "lt-seed.log");
  ASSERT_TRUE(WaitForText(FDir.Path() / "lt-seed.log", "SEEDING", 60s)) << Log("lt-seed.log");
  TChildProcess zupget({ZupgetPath().string(), "--dir", (FDir.Path() / "dl").string(), "--bind", ZupgetHost, "--port",
                        "0", "--peer", SeedHost + ":" + std::to_string(SeedPort), "--timeout", "90", torrent.string()},
                       FDir.Path() / "zupget.log");
  ASSERT_EQ(zupget.Wait(120s), 0) << Log("zupget.log") << Log("lt-seed.log");
  for (const auto& [path, size] : FFiles) {
    ASSERT_TRUE(fs::exists(FDir.Path() / "dl" / "hybrid" / path)) << path;
    EXPECT_TRUE(ReadFile(FDir.Path() / "dl" / "hybrid" / path) == ReadFile(FSeedDir / "hybrid" / path)) << path << " differs";
  }
  // Pad files must be left out of the download, not written to disk.
  EXPECT_FALSE(fs::exists(FDir.Path() / "dl" / "hybrid" / ".pad"));
}

TEST_F(HybridTorrentTest, AVersion2OnlyTorrentIsRefusedAsSuch) {
  const fs::path torrent = MakeTorrent("v2.torrent", true);
  TChildProcess zupget({ZupgetPath().string(), "--dir", (FDir.Path() / "dl").string(), "--port", "0", torrent.string()},
                       FDir.Path() / "zupget.log");
  // Exit code 1 is the refusal; the message must say why.
  EXPECT_EQ(zupget.Wait(30s), 1);
  EXPECT_NE(Log("zupget.log").find("v2-only torrents are not supported"), std::string::npos) << Log("zupget.log");
  // Refused before any download, so not even the torrent's folder is made.
  EXPECT_FALSE(fs::exists(FDir.Path() / "dl" / "hybrid"));
}
