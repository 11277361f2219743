// Peers over uTP against libtorrent peers that speak uTP alone, in a private network namespace: exact bytes
// in both directions, with TCP tried first and then given up, with uTP alone, on uTP's own socket and on the
// DHT's, and an engine on the address and port of one that has just gone. Then zupget against a Transmission
// that speaks uTP alone, in both directions.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "Bittorrent.h"
#include "Bittorrent.ISeeding.h"
#include "InteropSupport.h"
#include "RoutedLink.h"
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

namespace {

const uint16_t TransmissionPort = 7004;
const uint16_t ZupgetPort = 7003;
const uint16_t TrackerPort = 6969;

// Transmission (uTP alone) on the far side of a routed path, serving ATorrent from ADir/transmission (it dials
// no loopback address, and the engine takes no peer from an address of its own, so each side has a namespace
// of its own). It runs until the object goes.
std::unique_ptr<TChildProcess> StartTransmission(const TRoutedLink& ALink, const fs::path& ADir,
                                                 const fs::path& ATorrentFile) {
  return ALink.StartFar({"bash", Script("transfer_transmission.sh"), ATorrentFile.string(),
                         (ADir / "transmission").string(), TRoutedLink::FarHost, std::to_string(TransmissionPort),
                         (ADir / "transmission-work").string(), "utp"},
                        ADir / "transmission.log");
}

// zupget on the near side with --no-tcp: it neither dials nor accepts TCP, so every byte goes over uTP.
std::unique_ptr<TChildProcess> StartZupgetOverUtp(const fs::path& ADir, std::vector<std::string> AArgs) {
  std::vector<std::string> args = {ZupgetPath().string(), "--bind", TRoutedLink::NearHost, "--port",
                                   std::to_string(ZupgetPort), "--no-tcp", "--no-lsd"};
  args.insert(args.end(), AArgs.begin(), AArgs.end());
  return std::make_unique<TChildProcess>(args, ADir / "zupget.log");
}

}  // namespace

TEST(UtpTest, DownloadsFromATransmissionSeederOverUtp) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE_PROGRAMS("transmission-daemon", "transmission-remote", "nft");
  REQUIRE(fs::exists(ZupgetPath()), "zupget");
  TTempDir dir;
  const TRoutedLink link;
  ASSERT_TRUE(link.Error().empty()) << link.Error();
  const TTorrentBuilder torrent = Album();
  const fs::path torrentFile = dir.Path() / "album.torrent";
  WriteFile(torrentFile, torrent.Bytes().AsAnsiString());
  torrent.WriteFiles(dir.Path() / "transmission" / torrent.Folder());
  const auto transmission = StartTransmission(link, dir.Path(), torrentFile);
  ASSERT_TRUE(WaitForText(dir.Path() / "transmission.log", "SEEDING", 60s)) << ReadFile(dir.Path() / "transmission.log");
  const auto zupget = StartZupgetOverUtp(
      dir.Path(), {"--dir", (dir.Path() / "dl").string(), "--peer",
                   TRoutedLink::FarHost + ":" + std::to_string(TransmissionPort), "--timeout", "90", torrentFile.string()});
  ASSERT_EQ(zupget->Wait(120s), 0) << ReadFile(dir.Path() / "zupget.log");
  ExpectSameFiles(torrent, dir.Path() / "dl");
}

// Transmission learns of the seeding zupget from opentracker and dials it over uTP.
TEST(UtpTest, UploadsToATransmissionPeerOverUtp) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE_PROGRAMS("transmission-daemon", "transmission-remote", "nft", "opentracker");
  REQUIRE(fs::exists(ZupgetPath()), "zupget");
  TTempDir dir;
  const TRoutedLink link;
  ASSERT_TRUE(link.Error().empty()) << link.Error();
  const TTorrentBuilder torrent =
      Album().Announce("http://" + TRoutedLink::NearHost + ":" + std::to_string(TrackerPort) + "/announce");
  const fs::path torrentFile = dir.Path() / "album.torrent";
  WriteFile(torrentFile, torrent.Bytes().AsAnsiString());
  torrent.WriteFiles(dir.Path() / "ours" / torrent.Folder());
  const auto tracker =
      StartOpentracker(dir.Path(), TRoutedLink::NearHost, TrackerPort, torrent.InfoHash().ToHexString());
  const auto zupget = StartZupgetOverUtp(
      dir.Path(), {"--dir", (dir.Path() / "ours").string(), "--seed", "--progress", "json", torrentFile.string()});
  ASSERT_TRUE(WaitForText(dir.Path() / "zupget.log", "\"done\":true", 60s)) << ReadFile(dir.Path() / "zupget.log");
  const auto transmission = StartTransmission(link, dir.Path(), torrentFile);
  ASSERT_TRUE(WaitForText(dir.Path() / "transmission.log", "SEEDING", 90s))
      << ReadFile(dir.Path() / "transmission.log") << ReadFile(dir.Path() / "zupget.log");
  ExpectSameFiles(torrent, dir.Path() / "transmission");
}
