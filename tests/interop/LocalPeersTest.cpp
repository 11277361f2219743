// Peers on the local network, found through local service discovery alone (no tracker, no DHT, no peer
// given): two zupget find each other, and a libtorrent peer with its discovery on finds zupget and is found
// by it. IPv4 multicast runs over the loopback interface of the test's private network once that interface
// has its multicast flag and a route for 239.0.0.0/8 (TestSupport::EnableLoopbackMulticast).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "InteropSupport.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace InteropTest;
using namespace TestSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string FirstHost = "127.0.0.2";
const uint16_t FirstPort = 7002;
const std::string SecondHost = "127.0.0.3";
const uint16_t SecondPort = 7003;

class LocalPeersTest : public testing::Test {
protected:
  TTempDir FDir;
  TTorrentBuilder FTorrent = TTorrentBuilder(65536)
                                 .Name("local")
                                 .AddFile("a.bin", TTorrentBuilder::RandomContent(700001, 1))
                                 .AddFile("sub/b.bin", TTorrentBuilder::RandomContent(123457, 2));
  fs::path FTorrentFile = FDir.Path() / "local.torrent";

  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    std::string error;
    if (!EnableLoopbackMulticast(&error)) GTEST_SKIP() << error;
    REQUIRE(fs::exists(ZupgetPath()), "zupget");
    WriteFile(FTorrentFile, FTorrent.Bytes().AsAnsiString());
  }

  // zupget on AHost:APort with ADir as its folder; AExtra goes before the torrent.
  std::unique_ptr<TChildProcess> Zupget(const std::string& AHost, uint16_t APort, const fs::path& ADir,
                                        std::vector<std::string> AExtra, const std::string& ALog) {
    std::vector<std::string> args = {ZupgetPath().string(), "--dir", ADir.string(), "--bind", AHost, "--port",
                                     std::to_string(APort)};
    args.insert(args.end(), AExtra.begin(), AExtra.end());
    args.push_back(FTorrentFile.string());
    return std::make_unique<TChildProcess>(args, FDir.Path() / ALog);
  }

  // zupget seeding the torrent's data from the first address.
  std::unique_ptr<TChildProcess> ZupgetSeeder(std::vector<std::string> AExtra = {}) {
    FTorrent.WriteFiles(FDir.Path() / "seed" / "local");
    AExtra.push_back("--seed");
    return Zupget(FirstHost, FirstPort, FDir.Path() / "seed", AExtra, "seeder.log");
  }

  // A libtorrent peer on the second address with its local discovery on.
  std::unique_ptr<TChildProcess> Libtorrent(const std::string& AMode) {
    if (AMode == "seed") FTorrent.WriteFiles(FDir.Path() / "lt" / "local");
    return std::make_unique<TChildProcess>(
        std::vector<std::string>{Python, Script("transfer_lt.py"), AMode, FTorrentFile.string(), (FDir.Path() / "lt").string(),
                                 "--ip", SecondHost, "--port", std::to_string(SecondPort), "--lsd", "--timeout", "120"},
        FDir.Path() / "lt.log");
  }

  void ExpectSameFiles(const fs::path& ADownloaded) {
    for (const auto& file : FTorrent.Files())
      EXPECT_TRUE(fs::exists(ADownloaded / file.Path) && ReadFile(ADownloaded / file.Path) == file.Content)
          << file.Path << " differs";
  }

  std::string Log(const std::string& AName) { return ReadFile(FDir.Path() / AName); }
};

}  // namespace

// The downloader's announcement on adding reaches the seeder, which dials it. Without discovery on the
// downloader's side nobody learns of anybody: the download times out.
TEST_F(LocalPeersTest, TwoZupgetsFindEachOtherOnlyThroughLocalDiscovery) {
  auto seeder = ZupgetSeeder({"--progress", "json"});
  ASSERT_TRUE(WaitForText(FDir.Path() / "seeder.log", "\"done\":true", 60s)) << Log("seeder.log");

  auto unseen = Zupget(SecondHost, SecondPort, FDir.Path() / "unseen", {"--no-lsd", "--timeout", "8"}, "unseen.log");
  EXPECT_EQ(unseen->Wait(60s), 2) << Log("unseen.log");

  auto downloader = Zupget(SecondHost, SecondPort, FDir.Path() / "dl", {"--timeout", "90"}, "downloader.log");
  ASSERT_EQ(downloader->Wait(120s), 0) << Log("downloader.log") << Log("seeder.log");
  ExpectSameFiles(FDir.Path() / "dl" / "local");
}

// Whoever comes second is heard by the first: libtorrent, there first, hears zupget's announcement and dials
// it (it knows of no peer otherwise); zupget, there first, hears libtorrent's.
TEST_F(LocalPeersTest, ALibtorrentPeerFindsZupgetAndIsFoundByIt) {
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  {
    SCOPED_TRACE("libtorrent first, downloading");
    auto libtorrent = Libtorrent("get");
    ASSERT_TRUE(WaitForText(FDir.Path() / "lt.log", "state=", 60s)) << Log("lt.log");
    auto seeder = ZupgetSeeder();
    ASSERT_EQ(libtorrent->Wait(120s), 0) << Log("lt.log") << Log("seeder.log");
    EXPECT_NE(Log("lt.log").find("DIALLED " + FirstHost + ":" + std::to_string(FirstPort)), std::string::npos)
        << Log("lt.log");
    ExpectSameFiles(FDir.Path() / "lt" / "local");
  }
  fs::remove_all(FDir.Path() / "lt");
  {
    SCOPED_TRACE("zupget first, downloading");
    auto downloader =
        Zupget(FirstHost, FirstPort, FDir.Path() / "dl", {"--timeout", "90", "--progress", "json"}, "downloader.log");
    ASSERT_TRUE(WaitForText(FDir.Path() / "downloader.log", "\"done\":false", 60s)) << Log("downloader.log");
    auto seeder = Libtorrent("seed");
    ASSERT_EQ(downloader->Wait(120s), 0) << Log("downloader.log") << Log("lt.log");
    ExpectSameFiles(FDir.Path() / "dl" / "local");
  }
}
