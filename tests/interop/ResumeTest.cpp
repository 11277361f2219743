// A paused download whose swarm went away meanwhile gets data again as soon as it is resumed, from a
// libtorrent seeder that never dials anybody (as one that closed an idle connection and knows nobody):
// the download must dial again the peers it knew, whoever told it of them, and announce again to find those
// it did not know, to its trackers and to the DHT. Each case loses its swarm in a way of its own, in a private
// network namespace.

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include "Bittorrent.Peer.h"
#include "Bittorrent.Seeding.h"
#include "Bittorrent.Tracker.HTTP.h"
#include "Bittorrent.h"
#include "DhtRouters.h"
#include "InteropSupport.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using namespace InteropTest;
using namespace TestSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// opentracker hands out the address an announce came from; the seeders listen on it, each on a port of its own.
const std::string TrackerHost = "127.0.0.1";
const uint16_t TrackerPort = 6969;
const std::string SeedHost = "127.0.0.1";
const uint16_t FirstSeedPort = 7011;
const uint16_t SecondSeedPort = 7012;
const std::string GuideHost = "127.0.0.4";
const uint16_t GuidePort = 7014;
const std::string EngineHost = "127.0.0.3";
constexpr int32_t PieceLength = 65536;
constexpr size_t ContentSize = 64 * PieceLength;
// Slow enough that the download is far from complete when it pauses, and that the guide is still fetching
// (so still connected to the seeder, which it may tell of) when the download comes.
constexpr int SeedUploadLimit = 256 * 1024;

enum class TSwarmSource {
  // The seeder's address was given to the download (as by the user, a magnet link's x.pe or a peer's
  // exchange); it stays where it was.
  KnownAddress,
  // The download found the seeder through the tracker, and that seeder went away during the pause; another
  // one, at an address the download never heard of, announced meanwhile.
  TrackerAfterTheSeederMoved,
  // The same with no tracker at all: the seeders announce to a DHT of the test's own, where the download
  // looks them up.
  DhtAfterTheSeederMoved,
  // The download was given only a guide, a libtorrent peer that fetches from the seeder and told the
  // download of it by peer exchange; the guide is gone when the download resumes.
  PexLearned,
};

struct TResumeCase {
  const char* Name;
  TSwarmSource Source;
};

TLibtorrentOptions SeederOptions(TSwarmSource ASource) {
  TLibtorrentOptions options = TLibtorrentOptions().NoOutgoing().Limit(SeedUploadLimit);
  if (ASource == TSwarmSource::TrackerAfterTheSeederMoved) options.WithTracker();
  if (ASource == TSwarmSource::DhtAfterTheSeederMoved) options.WithDht(TDhtRouters::Bootstrap());
  return options;
}

// Whether opentracker lists the peer SeedHost:APort for the torrent. The question is an announce of a peer
// that has everything, at a port where nobody listens (a "stopped" event would get no peers back).
bool TrackerLists(const Basic::TUniString& AInfoHash, uint16_t APort) {
  const std::string url = "http://" + TrackerHost + ":" + std::to_string(TrackerPort) +
                          "/announce?info_hash=" + TrackerURLEncode(AInfoHash) +
                          "&peer_id=" + TrackerURLEncode(Basic::TUniString::Create('p', 20)) +
                          "&port=1&left=0&compact=1";
  const std::string compact = {'\x7f', '\0', '\0', '\x01', static_cast<char>(APort >> 8), static_cast<char>(APort & 0xff)};
  try {
    THTTPClient client;
    return client.Get(url).AsAnsiString().find(compact) != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

class ResumeTest : public testing::TestWithParam<TResumeCase> {};

TEST_P(ResumeTest, DataFlowsAgainSoonAfterResume) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed for " << Python;
  const TResumeCase& c = GetParam();
  const bool tracker = c.Source == TSwarmSource::TrackerAfterTheSeederMoved;
  const bool dht = c.Source == TSwarmSource::DhtAfterTheSeederMoved;
  if (tracker && !HaveProgram("opentracker")) GTEST_SKIP() << "opentracker is not installed";

  TTempDir dir;
  TTorrentBuilder torrent = TTorrentBuilder(PieceLength).SingleFile().AddFile(
      "data.bin", TTorrentBuilder::RandomContent(ContentSize, 19));
  if (tracker) torrent.Announce("http://" + TrackerHost + ":" + std::to_string(TrackerPort) + "/announce");

  std::unique_ptr<TChildProcess> opentracker;
  if (tracker) {
    const fs::path root = dir.Path() / "ot";
    fs::create_directories(root);
    chmod(root.c_str(), 0755);
    WriteFile(root / "whitelist", torrent.InfoHash().ToHexString() + "\n");
    chmod((root / "whitelist").c_str(), 0644);
    opentracker = std::make_unique<TChildProcess>(
        std::vector<std::string>{"opentracker", "-i", TrackerHost, "-p", std::to_string(TrackerPort), "-P",
                                 std::to_string(TrackerPort), "-d", root.string(), "-w", "/whitelist"},
        dir.Path() / "opentracker.log");
    ASSERT_TRUE(WaitForTcpPort(TrackerHost, TrackerPort, 10s));
  }
  std::optional<TDhtRouters> routers;
  if (dht) routers.emplace();
  // Whether the seeder at APort can be found where this case looks for seeders.
  const auto listed = [&](uint16_t APort) {
    return tracker ? TrackerLists(torrent.InfoHash(), APort) : routers->Announced(torrent.InfoHash(), SeedHost, APort);
  };
  TLibtorrentPeer first(torrent, dir.Path(), "first", SeedHost, FirstSeedPort, SeederOptions(c.Source));
  ASSERT_TRUE(first.WaitSeeding()) << first.Log();
  if (tracker || dht) {
    ASSERT_TRUE(Eventually([&] { return listed(FirstSeedPort); }, 60s)) << first.Log();
  }
  // The guide fetches from the seeder, which it dials: an address it may pass on. It sends the download no
  // payload: libtorrent's rate limit holds its other messages too, and its first peer list (the only one
  // that names peers it had before the download came) waited behind blocks at a trickle for over a minute.
  std::optional<TLibtorrentPeer> guide;
  if (c.Source == TSwarmSource::PexLearned) {
    guide.emplace(torrent, dir.Path(), "guide", GuideHost, GuidePort,
                  TLibtorrentOptions().Dial(SeedHost, FirstSeedPort).NoUpload(), false);
    ASSERT_TRUE(guide->WaitForLog("FIRST BYTE")) << guide->Log();
  }

  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, EngineHost);
  if (dht) engine->InitializeDHT(Basic::TUniString(), 0, {}, {"udp://" + TDhtRouters::Bootstrap()});
  engine->Start();
  ISeedingPtr download = engine->AddTorrent(torrent.MetaFile(), (dir.Path() / "dl").string());
  if (c.Source == TSwarmSource::KnownAddress)
    engine->AddPeer(download->GetInfoHash(), SeedHost, FirstSeedPort, Net::TIPVersion::IPv4);
  if (guide) {
    engine->AddPeer(download->GetInfoHash(), GuideHost, GuidePort, Net::TIPVersion::IPv4);
    // The download reached the seeder, whose address only the guide's peer exchange gave it.
    ASSERT_TRUE(Eventually([&] {
      return std::ranges::any_of(download->GetPeers(), [](const IPeerPtr& APeer) {
        return APeer->GetHost() == SeedHost && APeer->GetPort() == FirstSeedPort;
      });
    }, 60s)) << guide->Log();
  }
  ASSERT_TRUE(Eventually([&] { return download->GetDownloadedSize() > 0; }, 60s)) << first.Log();

  engine->PauseSeeding(download->GetInfoHash());
  // The paused download lets its peers go, and the seeder never dials it: the swarm is gone.
  ASSERT_TRUE(Eventually([&] { return download->GetPeersCount() == 0; }, 30s));
  if (guide) guide->Stop();
  std::optional<TLibtorrentPeer> second;
  if (tracker || dht) {
    first.Stop();
    second.emplace(torrent, dir.Path(), "second", SeedHost, SecondSeedPort, SeederOptions(c.Source));
    ASSERT_TRUE(second->WaitSeeding()) << second->Log();
    ASSERT_TRUE(Eventually([&] { return listed(SecondSeedPort); }, 60s)) << second->Log();
  }
  const uint64_t paused = download->GetDownloadedSize();
  ASSERT_LT(paused, ContentSize) << "the download completed before it paused";
  EXPECT_EQ(download->GetPeersCount(), 0);

  const auto resumed = std::chrono::steady_clock::now();
  download->Resume();
  const bool flows = Eventually([&] { return download->GetDownloadedSize() > paused; }, 60s);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed);
  EXPECT_TRUE(flows) << "no piece within a minute of Resume; peers " << download->GetPeersCount() << "\n"
                     << first.Log() << (second ? second->Log() : "");
  std::printf("[ %s ] a new piece %lld ms after Resume\n", c.Name, static_cast<long long>(spent.count()));
}

INSTANTIATE_TEST_SUITE_P(Sources, ResumeTest,
                         testing::Values(TResumeCase{"KnownAddress", TSwarmSource::KnownAddress},
                                         TResumeCase{"TrackerAfterTheSeederMoved", TSwarmSource::TrackerAfterTheSeederMoved},
                                         TResumeCase{"DhtAfterTheSeederMoved", TSwarmSource::DhtAfterTheSeederMoved},
                                         TResumeCase{"PexLearned", TSwarmSource::PexLearned}),
                         [](const testing::TestParamInfo<TResumeCase>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
