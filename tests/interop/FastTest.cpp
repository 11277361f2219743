// The Fast extension against libtorrent, which speaks it, in a private network namespace: exact bytes in
// both directions.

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

// Each party has a loopback address and port of its own (seeder .2:7202, engine .3:7203, leech
// .4:7204), so no role's traffic meets another's.
const std::string SeedHost = "127.0.0.2";
const uint16_t SeedPort = 7202;
const std::string EngineHost = "127.0.0.3";
const uint16_t EnginePort = 7203;
const std::string LeechHost = "127.0.0.4";
const uint16_t LeechPort = 7204;
constexpr int32_t PieceLength = 32768;

// Two files of 60 pieces plus 123 bytes and 9 pieces plus 7 bytes: piece 60 holds the tail of
// one.bin and the head of two.bin, and 69 × 32768 + 130 bytes make 70 pieces, the last only 130
// bytes long.
TTorrentBuilder Album() {
  return TTorrentBuilder(PieceLength)
      .Name("album")
      .AddFile("one.bin", TTorrentBuilder::RandomContent(60 * PieceLength + 123, 71))
      .AddFile("sub/two.bin", TTorrentBuilder::RandomContent(9 * PieceLength + 7, 72));
}

// Local discovery is off, so the engine reaches only the peers it is given or that dial it.
std::shared_ptr<TBittorrent> StartEngine() {
  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), EnginePort, EngineHost);
  engine->SetLocalDiscovery(false);
  engine->Start();
  return engine;
}

}  // namespace

// libtorrent announces its pieces to a Fast peer by have all, and we announce ours (none) by have none.
TEST(FastTest, DownloadsFromALibtorrentSeeder) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  TTempDir dir;
  const TTorrentBuilder torrent = Album();
  const TLibtorrentPeer seeder(torrent, dir.Path(), "seed", SeedHost, SeedPort);
  ASSERT_TRUE(seeder.WaitSeeding()) << seeder.Log();
  TTempDir downloads;
  const std::shared_ptr<TBittorrent> engine = StartEngine();
  const ISeedingPtr download = engine->AddTorrent(torrent.MetaFile(), downloads.Path().string());
  // The engine has no other way to find the seeder, so the peer is named here.
  engine->AddPeer(torrent.InfoHash(), SeedHost, SeedPort, Net::TIPVersion::IPv4);
  ASSERT_TRUE(Eventually([&] { return download->GetStates().Contains(ssCompleted); }, 60s))
      << download->GetPercentComplete() << "%\n" << seeder.Log();
  ExpectSameFiles(torrent, downloads.Path());
}

TEST(FastTest, UploadsToALibtorrentPeer) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  TTempDir dir;
  const TTorrentBuilder torrent = Album();
  torrent.WriteFiles(dir.Path() / "ours" / torrent.Folder());
  const std::shared_ptr<TBittorrent> engine = StartEngine();
  const ISeedingPtr seeding = engine->AddTorrent(torrent.MetaFile(), (dir.Path() / "ours").string());
  // Waits until the engine has checked the written files and holds every piece before libtorrent
  // dials it.
  ASSERT_TRUE(Eventually([&] { return seeding->GetStates().Contains(ssCompleted); }, 30s));
  // Dial makes libtorrent connect to the engine, so the engine serves the incoming side.
  const TLibtorrentPeer leech(torrent, dir.Path(), "leech", LeechHost, LeechPort,
                              TLibtorrentOptions().Dial(EngineHost, EnginePort), false);
  // The leech counts as seeding only once it holds every piece, so this waits for the whole
  // download.
  ASSERT_TRUE(leech.WaitSeeding()) << leech.Log();
  ExpectSameFiles(torrent, dir.Path() / "leech");
}
