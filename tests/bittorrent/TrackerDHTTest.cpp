// The DHT as a tracker and its hook-up to the engine, with real DHT engines on loopback: a DHT tracker
// announces and finds peers, every public transfer gets one once the DHT is ready, saved nodes go in and
// come back out, and a lookup that is still running ends when its transfer is removed or the engine goes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "../dht/DHTTestSupport.h"
#include "Bittorrent.MagnetLink.h"
#include "Bittorrent.Seeding.h"
#include "Bittorrent.Tracker.DHT.h"
#include "Bittorrent.h"
#include "DHT.Engine.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"
#include "TrackerTestSupport.h"

using namespace Bittorrent;
using namespace std::chrono_literals;

namespace {

const std::string Loopback = "127.0.0.1";

DHT::TDHTEngineSettings ShortTimeOuts() {
  DHT::TDHTEngineSettings settings;
  settings.BindHost = Loopback;
  settings.MessageTimeOut = 2s;
  return settings;
}

std::string RandomInfoHashHex() { return DHT::TNodeID::New().AsUniString().ToHexString(); }

IMagnetLinkPtr Magnet(const std::string& AInfoHashHex) {
  return std::make_shared<TMagnetLink>("magnet:?xt=urn:btih:" + AInfoHashHex);
}

size_t DHTTrackers(const ISeedingPtr& ASeeding) {
  const std::vector<ITrackerPtr> trackers = ASeeding->GetTrackers();
  return static_cast<size_t>(std::count_if(trackers.begin(), trackers.end(), [](const ITrackerPtr& ATracker) {
    return std::dynamic_pointer_cast<IDHTTracker>(ATracker) != nullptr;
  }));
}

ITrackerPtr DHTTrackerOf(const ISeedingPtr& ASeeding) {
  for (const ITrackerPtr& tracker : ASeeding->GetTrackers())
    if (std::dynamic_pointer_cast<IDHTTracker>(tracker)) return tracker;
  return nullptr;
}

using TestSupport::Eventually;

// A node that never answers: it reads the queries sent to it, and so shows that a lookup is running.
class TSilentNode {
public:
  const std::string IDHex = DHT::TNodeID::New().AsUniString().ToHexString();

  IBittorrent::TDHTNode AsSavedNode() const { return {IDHex, "udp://" + Loopback + ":" + std::to_string(FRemote.Port())}; }
  // Waits for a get_peers query.
  bool AwaitGetPeers(std::chrono::milliseconds ATimeout = 10s) {
    for (const auto deadline = std::chrono::steady_clock::now() + ATimeout; std::chrono::steady_clock::now() < deadline;)
      if (const auto datagram = FRemote.Receive(200ms); datagram && datagram->AsAnsiString().find("9:get_peers") != std::string::npos)
        return true;
    return false;
  }

private:
  DHTTest::TRemote FRemote;
};

// A few DHT engines on loopback that know each other, each driven as the engine's DHT lane drives it.
class TrackerDHTTest : public testing::Test {
protected:
  Common::TThreadPool FPool{0, 4};
  std::vector<std::shared_ptr<DHT::TDHTEngine>> FNodes;
  std::vector<std::unique_ptr<DHTTest::TDriver>> FDrivers;

  void SetUp() override {
    for (int i = 0; i < 3; ++i) FNodes.push_back(std::make_shared<DHT::TDHTEngine>(Basic::TUniString(), 0, ShortTimeOuts()));
    for (const auto& node : FNodes)
      for (const auto& other : FNodes)
        if (node != other) node->AddNode(other->GetLocalID().AsUniString(), Loopback, other->GetListenPort());
    for (const auto& node : FNodes) FDrivers.push_back(std::make_unique<DHTTest::TDriver>(node));
  }

  std::shared_ptr<TDHTTracker> NewTracker(DHT::TDHTEngine& ANode, const Basic::TUniString& AInfoHash, uint16_t APort) {
    return std::make_shared<TDHTTracker>(FPool, ANode.Announce(AInfoHash, APort), ANode.GetPeers(AInfoHash));
  }
};

}  // namespace

TEST_F(TrackerDHTTest, AnnouncesAndHandsEveryPeerFoundToTheTransfer) {
  const Basic::TUniString infoHash = DHT::TNodeID::New().AsUniString();
  const auto announcer = NewTracker(*FNodes[2], infoHash, 7777);
  EXPECT_EQ(announcer->GetInfoHash(), infoHash);
  EXPECT_EQ(announcer->GetAnnouncePort(), 7777);
  EXPECT_EQ(announcer->GetAnnounceInterval(), 1500);
  EXPECT_EQ(announcer->GetRetrackInterval(), 60);
  EXPECT_EQ(std::dynamic_pointer_cast<IStatTracker>(std::static_pointer_cast<ITracker>(announcer)), nullptr);
  TrackerTest::TPeerLog announcerLog;
  announcer->SetOnResponsePeerInfo(announcerLog.Callback());
  TrackerTest::Sweep(*announcer);
  for (int i = 0; i < 2; ++i) {
    const DHT::TPeers stored = FNodes[i]->GetStoredPeers(DHT::TNodeID(infoHash));
    ASSERT_EQ(stored.size(), 1u) << "node " << i;
    EXPECT_EQ(stored[0]->GetPort(), 7777);
  }

  // The first sweep of another node's tracker both announces and looks up; each finds the peer, and the
  // transfer is offered it every time.
  const auto finder = NewTracker(*FNodes[0], infoHash, 8888);
  TrackerTest::TPeerLog log;
  finder->SetOnResponsePeerInfo(log.Callback());
  TrackerTest::Sweep(*finder);
  // The lookup after the announce may find the finder's own announce as well.
  const std::vector<std::string> peers = log.Peers();
  EXPECT_GE(std::count(peers.begin(), peers.end(), Loopback + ":7777"), 2) << testing::PrintToString(peers);
  for (const std::string& peer : peers) EXPECT_TRUE(peer == Loopback + ":7777" || peer == Loopback + ":8888") << peer;
  // Neither interval has passed: the next sweep does nothing.
  TrackerTest::Sweep(*finder);
  EXPECT_EQ(log.Peers().size(), peers.size());
}

TEST(DHTHookupTest, WithoutADHTThereAreNoNodesAndNoIdentifier) {
  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, Loopback);
  EXPECT_TRUE(engine->GetDHTNodes().empty());
  EXPECT_TRUE(engine->GetDHTLocalID().Empty());
  EXPECT_FALSE(engine->GetDHTReady());
}

TEST(DHTHookupTest, SavedNodesGoInSkippingMalformedOnesAndComeBackOut) {
  const Basic::TUniString localID = DHT::TNodeID::New().AsUniString();
  const std::string good1 = RandomInfoHashHex(), good2 = RandomInfoHashHex();
  const std::vector<IBittorrent::TDHTNode> saved = {
      {good1, "udp://127.0.0.1:7001"},
      {good1.substr(0, 38), "udp://127.0.0.1:7002"},  // 38 characters
      {std::string(39, 'A') + "G", "udp://127.0.0.1:7003"},  // not hexadecimal
      {RandomInfoHashHex(), "udp://127.0.0.1"},  // no port
      {RandomInfoHashHex(), "udp://127.0.0.1:70000"},  // no port either
      {RandomInfoHashHex(), "udp://no-such-host.invalid:7006"},
      {good2, "udp://127.0.0.1:7007"},
  };
  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, Loopback);
  engine->InitializeDHT(localID, 0, saved, {"udp://127.0.0.1", "nonsense", "udp://127.0.0.1:6881"});
  EXPECT_EQ(engine->GetDHTLocalID(), localID);
  std::vector<IBittorrent::TDHTNode> nodes = engine->GetDHTNodes();
  std::sort(nodes.begin(), nodes.end());
  std::vector<IBittorrent::TDHTNode> expected = {{good1, "udp://127.0.0.1:7001"}, {good2, "udp://127.0.0.1:7007"}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(nodes, expected);

  // A second call changes nothing.
  engine->InitializeDHT(Basic::TUniString(), 0, {{RandomInfoHashHex(), "udp://127.0.0.1:7008"}}, {});
  EXPECT_EQ(engine->GetDHTLocalID(), localID);
  EXPECT_EQ(engine->GetDHTNodes().size(), 2u);

  // What one engine gives out restores another.
  auto restored = std::make_shared<TBittorrent>(Basic::TUniString(), 0, Loopback);
  restored->InitializeDHT(engine->GetDHTLocalID(), 0, engine->GetDHTNodes(), {});
  EXPECT_EQ(restored->GetDHTLocalID(), localID);
  EXPECT_EQ(restored->GetDHTNodes(), engine->GetDHTNodes());
}

// A DHT listening on both IP versions keeps saved nodes of both (IPv6 ones in brackets) and gives them back
// as it took them; one bound to an IPv4 address leaves the IPv6 ones out.
TEST(DHTHookupTest, SavedNodesOfBothFamiliesComeBackOutWhereTheSocketSpeaksThem) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  const std::string id4 = RandomInfoHashHex(), id6 = RandomInfoHashHex();
  const std::vector<IBittorrent::TDHTNode> saved = {{id4, "udp://127.0.0.1:7001"}, {id6, "udp://[2001:db8::7]:7002"}};
  auto dual = std::make_shared<TBittorrent>(Basic::TUniString(), 0, "");
  dual->InitializeDHT(DHT::TNodeID::New().AsUniString(), 0, saved, {});
  EXPECT_EQ(dual->GetDHTNodes(), saved);
  auto ipv4 = std::make_shared<TBittorrent>(Basic::TUniString(), 0, Loopback);
  ipv4->InitializeDHT(DHT::TNodeID::New().AsUniString(), 0, saved, {});
  EXPECT_EQ(ipv4->GetDHTNodes(), std::vector<IBittorrent::TDHTNode>{saved[0]});
}

TEST(DHTHookupTest, PublicTransfersGetADHTTrackerOnceTheDHTIsReadyPrivateOnesNever) {
  TestSupport::TTempDir dir;
  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, Loopback);
  engine->InitializeDHT(Basic::TUniString(), 0, {}, {}, ShortTimeOuts());
  EXPECT_EQ(engine->GetDHTLocalID().Len(), 20);
  const ISeedingPtr early = engine->AddMagnet(Magnet(RandomInfoHashHex()), dir.Path().string());
  EXPECT_EQ(DHTTrackers(early), 0u);  // the DHT has not even started

  engine->Start();
  ASSERT_TRUE(Eventually([&] { return engine->GetDHTReady(); }));
  EXPECT_EQ(DHTTrackers(early), 1u);

  const ISeedingPtr magnet = engine->AddMagnet(Magnet(RandomInfoHashHex()), dir.Path().string());
  const auto torrent = [](bool APrivate) {
    return TestSupport::TTorrentBuilder(16384).AddFile("f.bin", TestSupport::TTorrentBuilder::RandomContent(1000, APrivate)).Private(APrivate);
  };
  const ISeedingPtr publicTorrent = engine->AddTorrent(torrent(false).MetaFile(), (dir.Path() / "public").string());
  const ISeedingPtr privateTorrent = engine->AddTorrent(torrent(true).MetaFile(), (dir.Path() / "private").string());
  EXPECT_EQ(DHTTrackers(magnet), 1u);
  EXPECT_EQ(DHTTrackers(publicTorrent), 1u);
  EXPECT_EQ(DHTTrackers(privateTorrent), 0u);
  // Adding a known torrent again adds no second DHT tracker.
  engine->AddMagnet(Magnet(magnet->GetInfoHash().ToHexString()), dir.Path().string());
  EXPECT_EQ(DHTTrackers(magnet), 1u);
}

// The node never answers, so each lookup would wait for its queries to time out three times.
TEST(DHTHookupTest, ARunningLookupEndsWhenItsTransferIsRemovedOrTheEngineGoes) {
  TestSupport::TTempDir dir;
  TSilentNode silent;
  DHT::TDHTEngineSettings settings = ShortTimeOuts();
  settings.MessageTimeOut = 30s;
  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, Loopback);
  engine->InitializeDHT(Basic::TUniString(), 0, {silent.AsSavedNode()}, {}, settings);
  engine->Start();
  // With a saved node the DHT counts as ready at its first pass.
  ASSERT_TRUE(Eventually([&] { return engine->GetDHTReady(); }));

  const ISeedingPtr removed = engine->AddMagnet(Magnet(RandomInfoHashHex()), dir.Path().string());
  const ITrackerPtr tracker = DHTTrackerOf(removed);
  ASSERT_TRUE(tracker);
  ASSERT_TRUE(silent.AwaitGetPeers());
  EXPECT_TRUE(tracker->IsBusy());
  ASSERT_TRUE(engine->RemoveSeeding(removed->GetInfoHash(), false));
  EXPECT_TRUE(tracker->WaitFor(5000)) << "the lookup went on after its transfer was removed";

  // A transfer that outlives the engine does not keep its lookup, or the engine's destruction, waiting.
  const ISeedingPtr kept = engine->AddMagnet(Magnet(RandomInfoHashHex()), dir.Path().string());
  const ITrackerPtr keptTracker = DHTTrackerOf(kept);
  ASSERT_TRUE(keptTracker);
  ASSERT_TRUE(silent.AwaitGetPeers());
  engine.reset();
  EXPECT_TRUE(keptTracker->WaitFor(5000)) << "the lookup went on after the engine was gone";
}

// Both lanes run every few milliseconds; the last reference let go is where the engine ends, never on
// one of its lanes (whose pass its destruction would wait for).
TEST(DHTHookupTest, TheEngineEndsOnTheThreadThatLetsItGo) {
  for (int i = 0; i < 100; ++i) {
    auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, Loopback);
    engine->InitializeDHT(Basic::TUniString(), 0, {}, {}, ShortTimeOuts());
    std::thread::id endedOn;
    engine->SetOnTerminate([&](IBittorrent&) { endedOn = std::this_thread::get_id(); });
    engine->Start();
    ASSERT_TRUE(Eventually([&] { return engine->GetDHTReady(); }));
    engine.reset();
    EXPECT_EQ(endedOn, std::this_thread::get_id()) << "round " << i;
  }
}
