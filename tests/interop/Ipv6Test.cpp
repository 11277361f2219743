// Peers over IPv6 against libtorrent peers that listen on [::1] alone, in a private network namespace: exact
// bytes from seeders that zupget is given as [::1]:PORT (over TCP and uTP, with and without an IPv6 bind
// address), that a tracker names in its IPv6 peers, and that another peer's exchange names.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../bittorrent/TrackerTestSupport.h"
#include "DHT.Peer.h"
#include "InteropSupport.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace InteropTest;
using namespace TestSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string SeedHost = "::1";
const uint16_t SeedPort = 7201;
constexpr int32_t PieceLength = 32768;

TTorrentBuilder Album() {
  return TTorrentBuilder(PieceLength)
      .Name("album")
      .AddFile("one.bin", TTorrentBuilder::RandomContent(20 * PieceLength + 123, 71))
      .AddFile("sub/two.bin", TTorrentBuilder::RandomContent(9 * PieceLength + 7, 72));
}

// zupget fetching ATorrent into ADir/AName with AArgs besides, its output in ADir/AName.log; its exit code.
int RunZupget(const fs::path& ADir, const std::string& AName, const fs::path& ATorrentFile,
              std::vector<std::string> AArgs) {
  std::vector<std::string> args = {ZupgetPath().string(), "--dir", (ADir / AName).string(), "--port", "0",
                                   "--no-lsd", "--progress", "none", "--timeout", "60"};
  args.insert(args.end(), AArgs.begin(), AArgs.end());
  args.push_back(ATorrentFile.string());
  TChildProcess zupget(args, ADir / (AName + ".log"));
  return zupget.Wait(90s);
}

}  // namespace

// Over TCP from a seeder that speaks TCP alone, and over uTP from one that speaks uTP alone.
TEST(Ipv6Test, ZupgetDownloadsFromSeedersOnIPv6Loopback) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  REQUIRE(fs::exists(ZupgetPath()), "zupget");
  TTempDir dir;
  const TTorrentBuilder torrent = Album();
  const TLibtorrentPeer tcpSeeder(torrent, dir.Path(), "seed", SeedHost, SeedPort, TLibtorrentOptions().NoOutgoing());
  const TLibtorrentPeer utpSeeder(torrent, dir.Path(), "seed-utp", SeedHost, SeedPort + 1,
                                  TLibtorrentOptions().NoOutgoing().OnlyUtp());
  ASSERT_TRUE(tcpSeeder.WaitSeeding()) << tcpSeeder.Log();
  ASSERT_TRUE(utpSeeder.WaitSeeding()) << utpSeeder.Log();
  const std::string tcpPeer = "[" + SeedHost + "]:" + std::to_string(SeedPort);
  const std::string utpPeer = "[" + SeedHost + "]:" + std::to_string(SeedPort + 1);
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
  };
  const TCase cases[] = {
      {"tcp", {"--peer", tcpPeer}},
      {"tcp-bound", {"--bind", "[::1]", "--peer", tcpPeer}},
      {"utp", {"--no-tcp", "--peer", utpPeer}},
      {"utp-bound", {"--no-tcp", "--bind", "::1", "--peer", utpPeer}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RunZupget(dir.Path(), c.Name, tcpSeeder.TorrentFile(), c.Args), 0)
        << ReadFile(dir.Path() / (std::string(c.Name) + ".log"));
    ExpectSameFiles(torrent, dir.Path() / c.Name);
  }
}

TEST(Ipv6Test, ZupgetRefusesAnUnbracketedIPv6Peer) {
  REQUIRE(fs::exists(ZupgetPath()), "zupget");
  TTempDir dir;
  EXPECT_EQ(RunZupget(dir.Path(), "bad", dir.Path() / "none.torrent", {"--peer", "::1:7000"}), 1);
  EXPECT_NE(ReadFile(dir.Path() / "bad.log").find("an IPv6 address goes in brackets"), std::string::npos)
      << ReadFile(dir.Path() / "bad.log");
}

// The tracker, on IPv4, knows the seeder by its IPv6 address alone.
TEST(Ipv6Test, ZupgetReachesASeederThatATrackerNamesAmongItsIPv6Peers) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  REQUIRE(fs::exists(ZupgetPath()), "zupget");
  TTempDir dir;
  TrackerTest::TTestHTTPServer tracker;
  const uint16_t seedPort = SeedPort + 2;
  tracker.AnswerWith("d8:intervali1800e5:peers0:6:peers618:" + DHT::CompactAddress6(SeedHost, seedPort)->AsAnsiString() +
                     "e");
  TTorrentBuilder torrent = Album();
  torrent.Announce(tracker.URL("/announce"));
  const TLibtorrentPeer seeder(torrent, dir.Path(), "seed", SeedHost, seedPort, TLibtorrentOptions().NoOutgoing());
  ASSERT_TRUE(seeder.WaitSeeding()) << seeder.Log();
  EXPECT_EQ(RunZupget(dir.Path(), "dl", seeder.TorrentFile(), {}), 0) << ReadFile(dir.Path() / "dl.log");
  ExpectSameFiles(torrent, dir.Path() / "dl");
  EXPECT_FALSE(tracker.Targets().empty());
}

// zupget knows only the guide, which passes on (in "added6") the seeder it dialled itself.
TEST(Ipv6Test, ZupgetReachesASeederThatAnotherPeersExchangeNames) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  REQUIRE(fs::exists(ZupgetPath()), "zupget");
  TTempDir dir;
  const auto torrent = TTorrentBuilder(65536).AddFile("data.bin", TTorrentBuilder::RandomContent(3 << 20, 73)).SingleFile();
  const uint16_t seedPort = SeedPort + 3, guidePort = SeedPort + 4;
  // Slowed, so that the guide is still fetching (and connected to the seeder) when zupget comes; the guide
  // sends no payload, so that the data can only come from the seeder.
  const TLibtorrentPeer seeder(torrent, dir.Path(), "seed", SeedHost, seedPort, TLibtorrentOptions().Limit(256 * 1024));
  ASSERT_TRUE(seeder.WaitSeeding()) << seeder.Log();
  const TLibtorrentPeer guide(torrent, dir.Path(), "guide", SeedHost, guidePort,
                              TLibtorrentOptions().Dial("[" + SeedHost + "]", seedPort).NoUpload(), false);
  ASSERT_TRUE(guide.WaitForLog("state=downloading progress=[ 0-9.]+% .*peers=1")) << guide.Log();
  EXPECT_EQ(RunZupget(dir.Path(), "dl", seeder.TorrentFile(), {"--peer", "[::1]:" + std::to_string(guidePort)}), 0)
      << ReadFile(dir.Path() / "dl.log") << guide.Log();
  const std::string data = ReadFile(dir.Path() / "dl" / "data" / "data.bin");
  EXPECT_TRUE(data == torrent.Content()) << "the data differs";
}
