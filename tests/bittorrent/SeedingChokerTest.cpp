// The transfer's choking decision, on a table of peers.
#include <gtest/gtest.h>

#include "Bittorrent.Seeding.Choker.h"

using namespace Bittorrent;

namespace {

struct TChokeCase {
  const char* Name;
  TChokeView Peer;
  TChokeDecision Expected;
};

TEST(SeedingChokerTest, ADownloadChokesAStalledPeerAndRetriesAChokedOneWhileASeedUnchokesWhoeverAsks) {
  using enum TChokeDecision;
  const TChokeCase cases[] = {
      // Downloading: a peer with which payload moved and whose rate fell is choked after 30 s unchoked.
      {"slow after 30 s", {true, false, true, true, 0.3f, 30}, Choke},
      {"slow but unchoked 29 s ago", {true, false, true, true, 0.3f, 29}, Keep},
      {"fast enough", {true, false, true, true, 0.31f, 300}, Keep},
      {"no payload moved yet", {true, false, true, false, 0.0f, 300}, Keep},
      {"slow and not interested", {true, false, false, true, 0.0f, 300}, Choke},
      // Downloading: a choked, interested peer gets another chance after a minute.
      {"choked and interested a minute", {true, true, true, true, 0.0f, 60}, Unchoke},
      {"choked and interested 59 s", {true, true, true, true, 0.0f, 59}, Keep},
      {"choked, not interested", {true, true, false, true, 0.0f, 600}, Keep},
      // Seeding only: an interested peer is unchoked at once, whatever its rate or history.
      {"seed: choked and interested", {false, true, true, true, 0.0f, 0}, Unchoke},
      {"seed: choked, not interested", {false, true, false, false, 0.0f, 600}, Keep},
      {"seed: unchoked and slow", {false, false, true, true, 0.0f, 600}, Keep},
  };
  for (const TChokeCase& each : cases) EXPECT_EQ(TChoker::Decide(each.Peer), each.Expected) << each.Name;
}

TEST(SeedingChokerTest, AnInterestedPeerIsUnchokedAtOnceWhenWeSeedOrHaveWhatItLacks) {
  EXPECT_TRUE(TChoker::UnchokeOnInterest(true, false));
  EXPECT_TRUE(TChoker::UnchokeOnInterest(false, true));
  EXPECT_FALSE(TChoker::UnchokeOnInterest(false, false));
}

}  // namespace
