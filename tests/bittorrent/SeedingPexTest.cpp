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
  std::vector<TPexPeer> Expected;  // of the message's peers below
};

TEST(SeedingPexTest, NeitherTheSenderNorAPortZeroNorOnceCompleteASeedIsDialled) {
  Common::TThreadPool pool(0, 1);
  // A peer never dialled: only its address matters.
  const IPeerPtr sender = std::make_shared<TPeer>(pool, TTcpConnectionFactory().CreateOutgoing({"10.0.0.1", 6881}),
                                                  Basic::TUniString::FromRandom(20), Basic::TUniString::FromRandom(20));
  // The sender's host on another port is another peer (two clients behind one address).
  const TPexPeer other{"10.0.0.2", 6881, 0}, seed{"10.0.0.3", 6881, PexFlagSeed}, self{"10.0.0.1", 6881, 0},
      zero{"10.0.0.4", 0, 0}, senderHostOtherPort{"10.0.0.1", 6882, 0};
  const TExtensionPex message({other, seed, self, zero, senderHostOtherPort}, {});
  const TPexCase cases[] = {
      {"downloading", false, {other, seed, senderHostOtherPort}},
      {"complete", true, {other, senderHostOtherPort}},
  };
  for (const TPexCase& each : cases)
    EXPECT_EQ(TPeerExchange::Admitted(message, sender, each.Complete), each.Expected) << each.Name;
  pool.Terminate();
}

}  // namespace
