// The request scheduler's parts alone: each peer's request window, the order of the pieces a player waits
// for, and the end game's list.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "Bittorrent.Connection.h"
#include "Bittorrent.Peer.h"
#include "Bittorrent.Piece.h"
#include "Bittorrent.Seeding.Requests.h"
#include "Common.ThreadPool.h"

using namespace Bittorrent;
using namespace std::chrono_literals;

namespace {

// A peer that delivered ABytesPerSecond of verified data over a second, then asks for its window.
int32_t WindowAfter(uint64_t ABytesPerSecond, bool AHoldsRequired, int32_t ARequestQueueSize = 0) {
  TPeerDelivery delivery;
  delivery.RequestQueueSize = ARequestQueueSize;
  const Common::TTimePoint start = Common::Now();
  // The first call at start gives the policy its starting point; the second, one second later with
  // ABytesPerSecond more verified, returns the window that this rate earns.
  TRequestPolicy::Window(delivery, start, AHoldsRequired);
  delivery.Verified += ABytesPerSecond;
  return TRequestPolicy::Window(delivery, start + 1s, AHoldsRequired);
}

TEST(SeedingSchedulerTest, APeersWindowIsWhatItDeliversInTwoSecondsWithinItsBounds) {
  struct TCase {
    const char* Name;
    uint64_t Rate;
    bool Required;
    int32_t Reqq;
    int32_t Expected;
  };
  // Worked numbers: 100 blocks a second over two seconds is 200 requests. A reqq of 150 caps those
  // 200 at 150. A peer holding a required piece gets half a second's worth, 50.
  const TCase cases[] = {
      {"idle peer: the floor", 0, false, 0, TRequestPolicy::MinRequestsPerPeer},
      {"100 blocks a second", 100 * BlockSize, false, 0, 200},
      {"very fast: the ceiling", 10'000 * BlockSize, false, 0, TRequestPolicy::MaxRequestsPerPeer},
      {"its reqq caps it", 100 * BlockSize, false, 150, 150},
      {"holding a required piece: half a second", 100 * BlockSize, true, 0, 50},
      {"holding a required piece, slow: its floor", 0, true, 0, TRequestPolicy::MinRequiredRequests},
  };
  for (const TCase& each : cases) EXPECT_EQ(WindowAfter(each.Rate, each.Required, each.Reqq), each.Expected) << each.Name;
}

// With 16 blocks and 4 holders each takes 4; with 3 holders 16/3 rounds up to 6.
TEST(SeedingSchedulerTest, ARequiredPieceIsSharedAmongItsHoldersAndRefillWaitsForAQuarterOfTheWindow) {
  EXPECT_EQ(TRequestPolicy::RequiredShare(0, 16), 16) << "nobody known to hold it: one peer takes all";
  EXPECT_EQ(TRequestPolicy::RequiredShare(4, 16), 4);
  EXPECT_EQ(TRequestPolicy::RequiredShare(3, 16), 6);
  // With a window of 200, a quarter is 50, so a refill comes only at 150 outstanding or fewer.
  EXPECT_FALSE(TRequestPolicy::Refills(200, 151));
  EXPECT_TRUE(TRequestPolicy::Refills(200, 150));
  // A quarter of 500 would wait down to 375, yet 436 already refills: the wait is capped at a gap
  // of 64.
  EXPECT_TRUE(TRequestPolicy::Refills(500, 436)) << "at most a call's worth is waited for";
}

TEST(SeedingSchedulerTest, TheNewestRequiredRangeGoesFirstAndAskingAgainChangesNothing) {
  TRequiredPieces required;
  // PutFirst reports whether the list changed; an empty range changes nothing.
  EXPECT_FALSE(required.PutFirst({}));
  EXPECT_TRUE(required.PutFirst({10, 11, 12}));
  EXPECT_TRUE(required.PutFirst({40, 41}));  // a seek
  EXPECT_EQ(required.List(), (std::vector<int32_t>{40, 41, 10, 11, 12}));
  EXPECT_FALSE(required.PutFirst({40, 41})) << "the range heading the list already";
  // Pieces of the new range are taken out of their older places, so 11 and 12 are not listed twice
  // and 10 keeps its place behind 40 and 41.
  EXPECT_TRUE(required.PutFirst({11, 12, 13}));  // back, overlapping the first range
  EXPECT_EQ(required.List(), (std::vector<int32_t>{11, 12, 13, 40, 41, 10}));
  // Prune drops every piece for which the predicate holds and keeps the order of the rest.
  required.Prune([](int32_t APiece) { return APiece == 12 || APiece == 40; });
  EXPECT_EQ(required.List(), (std::vector<int32_t>{11, 13, 41, 10}));
}

TEST(SeedingSchedulerTest, TheEndGameListsAPieceOncePerPeerUntilItIsForgottenOrExpires) {
  Common::TThreadPool pool(0, 1);
  auto peer = [&pool](uint16_t APort) -> IPeerPtr {
    return std::make_shared<TPeer>(pool, TTcpConnectionFactory().CreateOutgoing({"127.0.0.1", APort}),
                                   Basic::TUniString::FromRandom(20), Basic::TUniString::FromRandom(20));
  };
  const IPeerPtr a = peer(7001), b = peer(7002);
  const Common::TTimePoint start = Common::Now();
  TEndGame endGame;
  // List answers true only the first time a piece is listed for a given peer.
  EXPECT_TRUE(endGame.List(a, 5, start));
  EXPECT_FALSE(endGame.List(a, 5, start)) << "listed already";
  EXPECT_TRUE(endGame.List(b, 5, start)) << "every peer is asked";
  EXPECT_TRUE(endGame.List(a, 6, start + 3s));
  // ForgetPiece removes the piece for every peer at once, as the checks on both a and b show.
  endGame.ForgetPiece(5);  // it was written
  EXPECT_FALSE(endGame.IsListed(a, 5));
  EXPECT_FALSE(endGame.IsListed(b, 5));
  // Piece 6 was listed 3s after start, so here it is TimeoutSeconds - 1 old and is kept; one
  // second later its age reaches TimeoutSeconds and it expires.
  endGame.Expire(start + std::chrono::seconds(TDownloadPieceQueue::TimeoutSeconds + 2));
  EXPECT_TRUE(endGame.IsListed(a, 6)) << "asked less than the time-out ago";
  endGame.Expire(start + std::chrono::seconds(TDownloadPieceQueue::TimeoutSeconds + 3));
  EXPECT_FALSE(endGame.IsListed(a, 6));
  // A peer stays known to the end game after its last listing expires, until ForgetPeer drops it.
  EXPECT_TRUE(endGame.HasPeer(a));
  endGame.Unlist(a, [](int32_t) { return true; });
  endGame.ForgetPeer(b);
  EXPECT_FALSE(endGame.HasPeer(b));
  pool.Terminate();
}

}  // namespace
