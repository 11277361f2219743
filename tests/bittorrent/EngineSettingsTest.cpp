// The engine's settings reach the transfers it has: a change on a running engine acts on what each transfer
// does next, with nothing given to the transfers one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Bittorrent.Seeding.h"
#include "Bittorrent.h"
#include "Net.TcpListener.h"
#include "Net.h"
#include "Proxy.Proxy.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"
#include "TrackerTestSupport.h"

using namespace Bittorrent;
using namespace std::chrono_literals;

namespace {

constexpr const char* EngineAddress = "127.0.0.9";

bool Contains(const std::vector<std::string>& AList, const std::string& AValue) {
  return std::find(AList.begin(), AList.end(), AValue) != AList.end();
}

}  // namespace

// The proxy is an HTTP server that refuses every tunnel: the CONNECTs it is asked for show what went through
// it. The transfer's tracker announces directly first; once the proxy is set, its next announce asks the
// proxy, and once the proxy carries peers too, so does the next peer it dials.
TEST(EngineSettingsTest, AProxySetWhileATransferRunsCarriesItsNextAnnounceAndDial) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  TrackerTest::TTestHTTPServer tracker;
  tracker.AnswerWith("d8:intervali1800e5:peers0:e");
  TrackerTest::TTestHTTPServer proxy;
  proxy.SetHandler([](const std::string&, Net::TTcpSocket& ASocket) {
    TrackerTest::TTestHTTPServer::Reply(ASocket, 502, "");
  });
  TestSupport::TTempDir dir;
  const auto torrent = TestSupport::TTorrentBuilder(16384).Name("one").AddFile("one.bin", std::string(20000, 'x'));

  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, EngineAddress);
  ISeedingPtr seeding = engine->AddTorrent(torrent.MetaFile(), dir.Path().string());
  engine->AddTrackers(seeding, {tracker.URL("/announce")});
  engine->Start();
  ASSERT_TRUE(TestSupport::Eventually([&] { return !tracker.Targets().empty(); }, 30s)) << "no direct announce";
  // The first sweep's requests (an announce, and a retrack of a download) are over.
  const ITrackerPtr announcer = seeding->GetTrackers().front();
  ASSERT_TRUE(TestSupport::Eventually([&] { return !announcer->IsBusy(); }, 30s));
  const size_t direct = tracker.Targets().size();

  engine->SetProxy(Proxy::CreateProxy(Proxy::TProxyType::ptHTTP, "127.0.0.1", proxy.Port(), "", ""));
  // A pause and a resume bring the swarm back: the tracker announces at the transfer's next sweep.
  seeding->Pause();
  seeding->Resume();
  const std::string trackerAuthority = "127.0.0.1:" + std::to_string(tracker.Port());
  ASSERT_TRUE(TestSupport::Eventually([&] { return Contains(proxy.Targets(), trackerAuthority); }, 30s))
      << "the announce did not go through the proxy";
  EXPECT_EQ(tracker.Targets().size(), direct) << "an announce went past the proxy";

  Net::TTcpListener peer;
  peer.Bind(Net::TSocketAddress::FromNumeric("127.0.0.1", 0));
  peer.Listen(1);
  engine->SetP2PProxy(true);
  engine->AddPeer(seeding->GetInfoHash(), "127.0.0.1", peer.LocalAddress().Port(), Net::TIPVersion::IPv4);
  const std::string peerAuthority = "127.0.0.1:" + std::to_string(peer.LocalAddress().Port());
  ASSERT_TRUE(TestSupport::Eventually([&] { return Contains(proxy.Targets(), peerAuthority); }, 30s))
      << "the peer was not dialled through the proxy";
}
