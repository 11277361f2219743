// A transfer's swarm alone: its bounds on peers, the black list's time, the known addresses and the redial
// back-off, each on the clock it is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Bittorrent.Connection.h"
#include "Bittorrent.Peer.h"
#include "Bittorrent.Seeding.Swarm.h"
#include "Common.ThreadPool.h"
#include "Net.h"

using namespace Bittorrent;
using namespace std::chrono_literals;

namespace {

// The black list keeps only when an address was listed; how long it lasts is passed to each query.
constexpr int32_t BlackListMinutes = 10;

TEST(SeedingSwarmTest, ABlackListedAddressIsRefusedForItsMinutesAndThenForgotten) {
  const Common::TTimePoint start = Common::Now();
  struct TCase {
    std::chrono::seconds After;
    bool Listed;
  };
  // The bound is exclusive of its end: 9min59s is still refused, exactly 10min is not.
  const TCase cases[] = {{0s, true}, {9min + 59s, true}, {10min, false}, {3h, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.After.count());
    // A new swarm for each case, so an expiry seen in one case cannot affect the next.
    TSwarm swarm;
    swarm.BlackList("10.0.0.1", start);
    EXPECT_EQ(swarm.BlackListed("10.0.0.1", start + c.After, BlackListMinutes), c.Listed);
    EXPECT_FALSE(swarm.BlackListed("10.0.0.2", start + c.After, BlackListMinutes));
    // Once expired, it stays forgotten even when asked about at an earlier time.
    EXPECT_EQ(swarm.BlackListed("10.0.0.1", start, BlackListMinutes), c.Listed);
  }
}

TEST(SeedingSwarmTest, KnownAddressesAreBoundedAndTheOneSeenLongestAgoGoesFirst) {
  const Common::TTimePoint start = Common::Now();
  TSwarm swarm;
  // Port 0 gives nothing to dial, so the address is not remembered at all.
  swarm.Remember("10.0.0.1", 0, Net::TIPVersion::IPv4, start);  // no port: nothing to dial
  EXPECT_TRUE(swarm.Known().empty());
  // Ports 1000 upward, each seen one second later than the one before, so port 1000 starts as the
  // oldest.
  for (size_t i = 0; i < TSwarm::MaxKnownPeers; ++i)
    swarm.Remember("10.0.1.1", static_cast<uint16_t>(1000 + i), Net::TIPVersion::IPv4, start + std::chrono::seconds(i));
  // Seen again: now the newest, so the second one is the oldest.
  swarm.Remember("10.0.1.1", 1000, Net::TIPVersion::IPv4, start + 1h);
  // One address over the bound evicts the one seen longest ago, which is 1001, because 1000 was
  // seen again. Keys read "[host]:port" for IPv4 and IPv6 alike.
  swarm.Remember("::1", 2000, Net::TIPVersion::IPv6, start + 2h);
  const std::vector<std::string> keys = swarm.KnownKeys();
  EXPECT_EQ(keys.size(), TSwarm::MaxKnownPeers);
  const auto known = [&](const std::string& AKey) { return std::find(keys.begin(), keys.end(), AKey) != keys.end(); };
  EXPECT_TRUE(known("[10.0.1.1]:1000"));
  EXPECT_FALSE(known("[10.0.1.1]:1001"));
  EXPECT_TRUE(known("[10.0.1.1]:1002"));
  EXPECT_TRUE(known("[::1]:2000"));
}

TEST(SeedingSwarmTest, ADownloadWithNoPeerRedialsSoonAndBacksOffUpToTheRejoin) {
  TSwarm swarm;
  // Nobody to redial: the rejoin's own time.
  EXPECT_EQ(swarm.RejoinDelaySeconds(false), TSwarm::RejoinAfterSeconds);
  swarm.Remember("10.0.0.1", 6881, Net::TIPVersion::IPv4, Common::Now());
  std::vector<int64_t> delays;
  for (int32_t i = 0; i < 8; ++i) {
    // Each delay is read before NoteRedial counts that redial, so the list starts with the first
    // delay.
    delays.push_back(swarm.RejoinDelaySeconds(false));
    swarm.NoteRedial();
  }
  // The delay doubles on each redial, 10, 20, 40, 80, 160, and the next doubling, 320, is held at
  // 300.
  EXPECT_EQ(delays, (std::vector<int64_t>{10, 20, 40, 80, 160, 300, 300, 300}));
  // Peers to wait for: no redial.
  EXPECT_EQ(swarm.RejoinDelaySeconds(true), TSwarm::RejoinAfterSeconds);
  swarm.ResetRedials();
  // ResetRedials clears the back-off, so the next delay is the plain redial time again.
  EXPECT_EQ(swarm.RejoinDelaySeconds(false), TSwarm::RedialAfterSeconds);
}

TEST(SeedingSwarmTest, APeerWhoseConnectionWasLostIsWelcomeBackAndAFaultyOneIsNot) {
  struct TCase {
    const char* Name;
    std::exception_ptr Error;
    bool Connected;
    bool Lost;
  };
  // Resets, remote closes and a peer that fell silent count as lost. A read that stalls inside a
  // message and protocol errors do not. An internal error counts as lost only when the connection
  // was already closed.
  const TCase cases[] = {
      {"connection reset", std::make_exception_ptr(Net::ESocketError("reset", 104)), true, true},
      {"closed by the remote side", std::make_exception_ptr(Net::EConnectionClosed("closed")), true, true},
      {"stalled in a message", std::make_exception_ptr(Net::ETimeoutError("read timed out")), true, false},
      {"fell silent", std::make_exception_ptr(EPeerConnectionTimeout("no keep-alive")), true, true},
      {"internal error on a closed connection", std::make_exception_ptr(Basic::EAssertionFailed("closed")), false, true},
      {"internal error on an open connection", std::make_exception_ptr(Basic::EAssertionFailed("bad request")), true, false},
      {"protocol error", std::make_exception_ptr(EPeerProtocolError("second bitfield")), false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      // Rethrown so that Lost receives it as a std::exception reference, whatever its concrete
      // type.
      std::rethrow_exception(c.Error);
    } catch (const std::exception& error) {
      EXPECT_EQ(TSwarm::Lost(error, c.Connected), c.Lost);
    }
  }
}

// Peers that are never dialled: only their address, port and direction matter here.
TEST(SeedingSwarmTest, DialledPeersAreBoundedApartFromAllPeers) {
  Common::TThreadPool pool(0, 1);
  const auto peer = [&](uint16_t APort) -> IPeerPtr {
    return std::make_shared<TPeer>(pool, TTcpConnectionFactory().CreateOutgoing({"127.0.0.1", APort}),
                                   Basic::TUniString::FromRandom(20), Basic::TUniString::FromRandom(20));
  };
  std::vector<IPeerPtr> peers;
  // One short of MaxOutgoingPeers, so there is still room to dial one more.
  for (int32_t i = 0; i < TSwarm::MaxOutgoingPeers - 1; ++i) peers.push_back(peer(static_cast<uint16_t>(7000 + i)));
  EXPECT_TRUE(TSwarm::RoomToDial(peers));
  peers.push_back(peer(6999));
  EXPECT_FALSE(TSwarm::RoomToDial(peers));
  // Accepting is bounded by all peers, not by the outgoing ones, so it still has room.
  EXPECT_TRUE(TSwarm::RoomToAccept(peers));
  EXPECT_TRUE(TSwarm::Connected(peers, "127.0.0.1", 6999));
  EXPECT_FALSE(TSwarm::Connected(peers, "127.0.0.2", 6999));
  // Connected needs both the address and the port to match the same peer.
  EXPECT_FALSE(TSwarm::Connected(peers, "127.0.0.1", 6998));
}

}  // namespace
