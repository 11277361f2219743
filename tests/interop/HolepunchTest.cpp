// Holepunching (ut_holepunch) with libtorrent peers behind firewalls on the test's loopback: zupget reaches a
// seeder that accepts nothing from it through a relay's rendezvous, and relays one for two libtorrent peers
// that cannot dial each other.
#include <gtest/gtest.h>

#include <filesystem>

#include "Firewall.h"
#include "InteropSupport.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace InteropTest;
using namespace TestSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A relay fetching this slowly is still fetching, and so still connected to its seeder, when the rendezvous
// comes (libtorrent closes the connection between two seeds).
constexpr int SlowRelay = 32 * 1024;
// A seeder sending this slowly is connected long enough for its status, polled, to show the connection.
constexpr int SlowSeeder = 512 * 1024;

std::vector<std::string> Zupget(const fs::path& ADir, const std::string& AHost, uint16_t APort,
                                const std::vector<std::string>& AExtra, const fs::path& ATorrent) {
  std::vector<std::string> args = {ZupgetPath().string(), "--dir", (ADir / "dl").string(), "--bind", AHost,
                                   "--port", std::to_string(APort), "--no-lsd", "--progress", "json", "--verbose"};
  args.insert(args.end(), AExtra.begin(), AExtra.end());
  args.push_back(ATorrent.string());
  return args;
}

}  // namespace

// The seeder accepts nothing from zupget, and zupget nothing it did not open itself: zupget learns of the
// seeder from the relay's peer exchange, fails to dial it, asks the relay for a rendezvous, and the two dial
// each other over uTP at once. The seeder learns of no peer but through the relay's connect (no peer
// exchange of its own), and the relay sends no payload: every byte came over the holepunched connection,
// slowly enough for the seeder to see it.
TEST(HolepunchTest, ZupgetReachesASeederBehindAFirewallThroughALibtorrentRelay) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed for " << Python;
  if (!fs::exists(ZupgetPath())) GTEST_SKIP() << "zupget is not built";
  const std::string seedHost = "127.0.0.2", zupgetHost = "127.0.0.3", relayHost = "127.0.0.4";
  const uint16_t seedPort = 7402, zupgetPort = 7403, relayPort = 7404;
  TLoopbackFirewall firewall;
  firewall.Refuse(zupgetHost);
  firewall.Refuse(seedHost, zupgetHost);
  ASSERT_EQ(firewall.Error(), "");

  TTempDir dir;
  const auto torrent = TTorrentBuilder(65536).AddFile("data.bin", TTorrentBuilder::RandomContent(3 << 20, 55)).SingleFile();
  const TLibtorrentPeer seeder(torrent, dir.Path(), "seed", seedHost, seedPort,
                               TLibtorrentOptions().OnlyUtp().NoPex().Limit(SlowSeeder));
  ASSERT_TRUE(seeder.WaitSeeding()) << seeder.Log();
  const TLibtorrentPeer relay(torrent, dir.Path(), "relay", relayHost, relayPort,
                              TLibtorrentOptions().OnlyUtp().Dial(seedHost, seedPort).NoUpload().LimitDownload(SlowRelay),
                              false);
  ASSERT_TRUE(relay.WaitForLog("PEER " + seedHost)) << relay.Log();

  TChildProcess zupget(Zupget(dir.Path(), zupgetHost, zupgetPort,
                              {"--no-tcp", "--timeout", "100", "--peer", relayHost + ":" + std::to_string(relayPort)},
                              seeder.TorrentFile()),
                       dir.Path() / "zupget.log");
  EXPECT_EQ(zupget.Wait(130s), 0) << ReadFile(dir.Path() / "zupget.log") << relay.Log() << seeder.Log();
  EXPECT_TRUE(WaitForText(dir.Path() / "seed.log", "PEER " + zupgetHost + ":" + std::to_string(zupgetPort), 1s))
      << seeder.Log();
  // A single-file torrent lands in a folder named after the file.
  ExpectSameFiles(torrent, dir.Path() / "dl" / "data");
}

// zupget is connected to both libtorrent peers, which cannot dial each other. The leecher learns of the
// seeder from zupget's peer exchange, fails to dial it, and asks zupget for a rendezvous; zupget sends both a
// connect. The seeder learns of the leecher only so (no peer exchange), and zupget uploads too slowly for
// the leecher to finish from it; the seeder sends slowly enough for the connection to be seen.
TEST(HolepunchTest, ZupgetRelaysARendezvousForTwoLibtorrentPeers) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed for " << Python;
  if (!fs::exists(ZupgetPath())) GTEST_SKIP() << "zupget is not built";
  const std::string seedHost = "127.0.0.2", zupgetHost = "127.0.0.3", leechHost = "127.0.0.4";
  const uint16_t seedPort = 7502, zupgetPort = 7503, leechPort = 7504;
  TLoopbackFirewall firewall;
  firewall.Refuse(seedHost, leechHost);
  firewall.Refuse(leechHost, seedHost);
  ASSERT_EQ(firewall.Error(), "");

  TTempDir dir;
  const auto torrent = TTorrentBuilder(65536).AddFile("data.bin", TTorrentBuilder::RandomContent(3 << 20, 56)).SingleFile();
  const TLibtorrentPeer seeder(torrent, dir.Path(), "seed", seedHost, seedPort,
                               TLibtorrentOptions().OnlyUtp().NoPex().Limit(SlowSeeder));
  ASSERT_TRUE(seeder.WaitSeeding()) << seeder.Log();
  const TLibtorrentPeer leecher(torrent, dir.Path(), "leech", leechHost, leechPort, TLibtorrentOptions().OnlyUtp(), false);

  TChildProcess zupget(Zupget(dir.Path(), zupgetHost, zupgetPort,
                              {"--seed", "--download-limit", std::to_string(SlowRelay), "--upload-limit", "4K",
                               "--peer", seedHost + ":" + std::to_string(seedPort), "--peer",
                               leechHost + ":" + std::to_string(leechPort)},
                              seeder.TorrentFile()),
                       dir.Path() / "zupget.log");
  // Only a connect can have brought the two together, whichever of their two dials won.
  EXPECT_TRUE(leecher.WaitForLog("PEER " + seedHost + ":" + std::to_string(seedPort)))
      << leecher.Log() << seeder.Log() << ReadFile(dir.Path() / "zupget.log");
  EXPECT_TRUE(WaitForText(dir.Path() / "leech.log", "SEEDING", 90s)) << leecher.Log() << ReadFile(dir.Path() / "zupget.log");
  ExpectSameFiles(torrent, dir.Path() / "leech");
}
