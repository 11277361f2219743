// A network of our own DHT nodes on loopback, each on its own 127.0.1.x address, all bootstrapped from the
// first one at the same time: every routing table fills, and an info hash announced by one node is found
// from every other.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "DHT.Engine.h"
#include "DHTTestSupport.h"

using namespace DHT;
using namespace std::chrono_literals;

namespace {

constexpr size_t NodeCount = 24;

std::string HostOf(size_t AIndex) { return "127.0.1." + std::to_string(AIndex + 1); }

}  // namespace

TEST(LoopbackNetworkTest, EveryNodeFindsAnAnnouncedPeer) {
  std::vector<std::shared_ptr<TDHTEngine>> engines;
  std::atomic<size_t> bootstrapped{0};
  for (size_t i = 0; i < NodeCount; ++i) {
    TDHTEngineSettings settings;
    settings.BindHost = HostOf(i);
    settings.MessageTimeOut = 1s;
    // Nodes that started together know little of each other after the bootstrap walk; bucket refreshes
    // (every 15 minutes in production) fill the tables.
    settings.BucketRefreshTimeout = 1s;
    engines.push_back(std::make_shared<TDHTEngine>(Basic::TUniString(), 0, settings));
    engines.back()->SetOnBootstrapComplete([&](IDHTEngine&) { ++bootstrapped; });
    if (i > 0) engines.back()->AddInitialNode(HostOf(0), engines[0]->GetListenPort());
  }
  std::vector<std::unique_ptr<DHTTest::TDriver>> drivers;
  for (const auto& engine : engines) drivers.push_back(std::make_unique<DHTTest::TDriver>(engine));

  const auto tablesFilled = [&] {
    return std::all_of(engines.begin(), engines.end(),
                       [](const auto& AEngine) { return AEngine->GetAllNodes().size() >= K; });
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((bootstrapped < NodeCount || !tablesFilled()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(bootstrapped, NodeCount);
  for (size_t i = 0; i < NodeCount; ++i) EXPECT_GE(engines[i]->GetAllNodes().size(), K) << "node " << i;

  const Basic::TUniString infoHash = TNodeID::New().AsUniString();
  const size_t announcer = 7;
  const uint16_t announcedPort = 6881;
  const IAnnounceTaskPtr announce = engines[announcer]->Announce(infoHash, announcedPort);
  ASSERT_TRUE(DHTTest::RunTask(announce));
  size_t storing = 0;
  for (const auto& engine : engines) storing += engine->GetStoredPeers(TNodeID(infoHash)).empty() ? 0 : 1;
  EXPECT_GE(storing, 1u);

  // Every other node looks the info hash up, a few at a time, on threads of their own.
  std::vector<std::future<bool>> lookups;
  for (size_t i = 0; i < NodeCount; ++i) {
    if (i == announcer) continue;
    lookups.push_back(std::async(std::launch::async, [&, i] {
      std::mutex lock;
      bool found = false;
      const IGetPeersTaskPtr lookup = engines[i]->GetPeers(infoHash);
      lookup->SetOnPeersFound([&](const TPeers& APeers) {
        std::lock_guard guard(lock);
        for (const IPeerPtr& peer : APeers)
          found = found || (peer->GetHost() == HostOf(announcer) && peer->GetPort() == announcedPort);
      });
      const bool completed = DHTTest::RunTask(lookup);
      std::lock_guard guard(lock);
      return completed && found;
    }));
  }
  for (size_t i = 0; i < lookups.size(); ++i) EXPECT_TRUE(lookups[i].get()) << "lookup " << i;
}
