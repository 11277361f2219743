// Which peers of a peer-exchange message a transfer dials.
#include <gtest/gtest.h>

#include "Bittorrent.Connection.h"
#include "Bittorrent.Peer.h"
#include "Bittorrent.Seeding.Pex.h"
#include "Common.ThreadPool.h"

using namespace Bittorrent;

namespace {

struct TPexCase {
  const char* Name;
  bool Complete;
  std::string LocalAddress;
  std::vector<TPexPeer> Expected;  // of the message's peers below
};

TEST(SeedingPexTest, NeitherTheSenderNorOurselvesNorAPortZeroNorOnceCompleteASeedIsDialled) {
  Common::TThreadPool pool(0, 1);
  // A peer never dialled: only its address matters.
  const IPeerPtr sender = std::make_shared<TPeer>(pool, TTcpConnectionFactory().CreateOutgoing({"10.0.0.1", 6881}),
                                                  Basic::TUniString::FromRandom(20), Basic::TUniString::FromRandom(20));
  constexpr uint16_t ListenPort = 7000;
  const TPexPeer other{"10.0.0.2", 6881, 0}, seed{"10.0.0.3", 6881, PexFlagSeed}, self{"10.0.0.1", 6881, 0},
      zero{"10.0.0.4", 0, 0}, ours{"10.0.0.9", ListenPort, 0}, samePort{"10.0.0.5", ListenPort, 0};
  const TExtensionPex message({other, seed, self, zero, ours, samePort}, {});
  const TPexCase cases[] = {
      {"downloading, any local address", false, "", {other, seed}},
      {"downloading, bound to 10.0.0.9", false, "10.0.0.9", {other, seed, samePort}},
      {"complete", true, "10.0.0.9", {other, samePort}},
  };
  for (const TPexCase& each : cases)
    EXPECT_EQ(TPeerExchange::Admitted(message, sender, each.Complete, ListenPort, each.LocalAddress), each.Expected)
        << each.Name;
  pool.Terminate();
}

}  // namespace
