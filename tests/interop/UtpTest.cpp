// Peers over uTP against libtorrent peers that speak uTP alone, in a private network namespace: exact bytes
// in both directions, with TCP tried first and then given up, with uTP alone, on uTP's own socket and on the
// DHT's, and an engine on the address and port of one that has just gone.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "Bittorrent.h"
#include "Bittorrent.ISeeding.h"
#include "InteropSupport.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using namespace InteropTest;
using namespace TestSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string SeedHost = "127.0.0.2";
const uint16_t SeedPort = 7102;
const std::string EngineHost = "127.0.0.3";
const uint16_t EnginePort = 7103;
const std::string LeechHost = "127.0.0.4";
const uint16_t LeechPort = 7104;
constexpr int32_t PieceLength = 32768;

TTorrentBuilder Album() {
  return TTorrentBuilder(PieceLength)
      .Name("album")
      .AddFile("one.bin", TTorrentBuilder::RandomContent(20 * PieceLength + 123, 61))
      .AddFile("sub/two.bin", TTorrentBuilder::RandomContent(9 * PieceLength + 7, 62));
}

void ExpectSameFiles(const TTorrentBuilder& ATorrent, const fs::path& AFolder) {
  for (const auto& file : ATorrent.Files())
    EXPECT_TRUE(ReadFile(AFolder / ATorrent.Folder() / file.Path) == file.Content) << file.Path;
}

// An engine on EngineHost:EnginePort with the transports and the DHT a case asks for.
std::shared_ptr<TBittorrent> StartEngine(bool AUseTcp, bool ADhtOnPort) {
  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), EnginePort, EngineHost);
  engine->SetLocalDiscovery(false);
  engine->SetUseTcp(AUseTcp);
  if (ADhtOnPort) engine->InitializeDHT(Basic::TUniString(), EnginePort, {}, {});
  engine->Start();
  return engine;
}

struct TDownloadCase {
  const char* What;
  bool UseTcp;
  bool DhtOnPort;
};

}  // namespace

// The cases follow each other on one address and port: each engine dials the seeder right after the one
// before has gone, and must be served all the same.
TEST(UtpTest, DownloadsFromALibtorrentSeederThatSpeaksUtpAlone) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  TTempDir dir;
  const TTorrentBuilder torrent = Album();
  const TLibtorrentPeer seeder(torrent, dir.Path(), "seed", SeedHost, SeedPort, TLibtorrentOptions().OnlyUtp());
  ASSERT_TRUE(seeder.WaitSeeding()) << seeder.Log();
  const TDownloadCase cases[] = {
      {"TCP first, then uTP", true, false},
      {"uTP alone", false, false},
      {"uTP alone on the DHT's socket", false, true},
      {"TCP first, then uTP on the DHT's socket", true, true},
  };
  for (const TDownloadCase& c : cases) {
    SCOPED_TRACE(c.What);
    TTempDir downloads;
    const std::shared_ptr<TBittorrent> engine = StartEngine(c.UseTcp, c.DhtOnPort);
    EXPECT_EQ(engine->GetUtpPort(), EnginePort);
    const ISeedingPtr download = engine->AddTorrent(torrent.MetaFile(), downloads.Path().string());
    // The seeder is offered again each second, as zupget offers the peers it is given: right after the
    // engine before has gone, libtorrent still holds that one's connection for a while and closes a new one.
    auto offered = std::chrono::steady_clock::time_point();
    ASSERT_TRUE(Eventually(
        [&] {
          if (std::chrono::steady_clock::now() - offered >= 1s) {
            offered = std::chrono::steady_clock::now();
            engine->AddPeer(torrent.InfoHash(), SeedHost, SeedPort, Net::TIPVersion::IPv4);
          }
          return download->GetStates().Contains(ssCompleted);
        },
        60s))
        << download->GetPercentComplete() << "%\n" << seeder.Log();
    ExpectSameFiles(torrent, downloads.Path());
  }
}

TEST(UtpTest, UploadsToALibtorrentPeerThatSpeaksUtpAlone) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  TTempDir dir;
  const TTorrentBuilder torrent = Album();
  torrent.WriteFiles(dir.Path() / "ours" / torrent.Folder());
  for (const bool dhtOnPort : {false, true}) {
    SCOPED_TRACE(dhtOnPort ? "on the DHT's socket" : "on uTP's own socket");
    const std::shared_ptr<TBittorrent> engine = StartEngine(false, dhtOnPort);
    const ISeedingPtr seeding = engine->AddTorrent(torrent.MetaFile(), (dir.Path() / "ours").string());
    ASSERT_TRUE(Eventually([&] { return seeding->GetStates().Contains(ssCompleted); }, 30s));
    const std::string name = dhtOnPort ? "leech-dht" : "leech";
    const TLibtorrentPeer leech(torrent, dir.Path(), name, LeechHost, LeechPort,
                                TLibtorrentOptions().OnlyUtp().Dial(EngineHost, EnginePort), false);
    ASSERT_TRUE(leech.WaitSeeding()) << leech.Log();
    ExpectSameFiles(torrent, dir.Path() / name);
  }
}
