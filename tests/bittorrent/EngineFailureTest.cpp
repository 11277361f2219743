// Failures the engine meets outside any one transfer's data: each is said in one line the application can
// read, and the engine goes on with what it really has.
#include <gtest/gtest.h>

#include "Bittorrent.Seeding.h"
#include "Bittorrent.h"
#include "Net.TcpListener.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"
#include "TrackerTestSupport.h"

using namespace Bittorrent;
using namespace std::chrono_literals;

namespace {

constexpr const char* EngineAddress = "127.0.0.9";

// The value of AKey in a request target's query ("" when absent).
std::string QueryValue(const std::string& ATarget, const std::string& AKey) {
  const std::string marker = "&" + AKey + "=";
  const size_t at = ATarget.find(marker);
  if (at == std::string::npos) return {};
  const size_t start = at + marker.size();
  return ATarget.substr(start, ATarget.find('&', start) - start);
}

}  // namespace

// A configured port that another program holds: the engine listens elsewhere, says so, and gives that port
// to the trackers, including those of a transfer added before the start (loopback routes all of 127/8, so
// this needs no private network).
TEST(EngineListenPort, ATakenPortIsReplacedByTheBoundOneEverywhere) {
  Net::TTcpListener holder;
  holder.Bind(Net::TSocketAddress::FromNumeric(EngineAddress, 0));
  holder.Listen(1);
  const uint16_t taken = holder.LocalAddress().Port();

  TrackerTest::TTestHTTPServer tracker;
  tracker.AnswerWith("d8:intervali1800e5:peers0:e");
  TestSupport::TTempDir dir;
  const auto torrent = TestSupport::TTorrentBuilder(16384).Name("one").AddFile("one.bin", std::string(20000, 'x'));

  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), taken, EngineAddress);
  ISeedingPtr seeding = engine->AddTorrent(torrent.MetaFile(), dir.Path().string());
  engine->AddTrackers(seeding, {tracker.URL("/announce")});
  EXPECT_EQ(engine->GetLastError(), "");
  engine->Start();

  const uint16_t port = engine->GetListenPort();
  EXPECT_NE(port, taken);
  EXPECT_NE(port, 0);
  EXPECT_EQ(engine->GetLastError(), "Port " + std::to_string(taken) + " is taken: listening on port " +
                                        std::to_string(port) + " instead");
  Net::TTcpSocket dialler;
  EXPECT_NO_THROW(dialler.Connect(Net::TSocketAddress::FromNumeric(EngineAddress, port), 10s));
  ASSERT_TRUE(TestSupport::Eventually([&] { return !tracker.Targets().empty(); }, 30s)) << "no announce";
  EXPECT_EQ(QueryValue(tracker.Targets().front(), "port"), std::to_string(port));
  for (const ITrackerPtr& each : seeding->GetTrackers()) EXPECT_EQ(each->GetAnnouncePort(), port);
}

TEST(EngineListenPort, AFreeConfiguredPortIsKeptAndNothingIsSaid) {
  Net::TTcpListener probe;
  probe.Bind(Net::TSocketAddress::FromNumeric(EngineAddress, 0));
  const uint16_t free = probe.LocalAddress().Port();
  probe.Close();
  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), free, EngineAddress);
  engine->Start();
  EXPECT_EQ(engine->GetListenPort(), free);
  EXPECT_EQ(engine->GetLastError(), "");
}
