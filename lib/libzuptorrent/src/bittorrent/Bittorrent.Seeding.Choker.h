#pragma once
// Whom a transfer lets download from it. A downloading transfer chokes a peer with which payload has moved
// but whose rate has dropped, and gives a choked, interested peer another chance after a while; a transfer
// that only seeds unchokes whoever is interested. The decision reads a view of the peer alone, so that it
// can be checked on a table of peers.

#include <cstdint>

namespace Bittorrent {

// What the choker needs to know of one peer.
struct TChokeView {
  bool WeLoad = false;  // the transfer downloads now
  bool WeChoke = false;
  bool TheyInterested = false;
  bool PayloadMoved = false;  // payload was sent to it or received from it
  float Rate = 0;             // the peer's rate as it reports it
  int64_t SecondsSinceUnchoke = 0;
};

enum class TChokeDecision { Keep, Choke, Unchoke };

class TChoker {
public:
  // A peer at or below this rate that has moved payload is choked once it has been unchoked this long; a
  // choked, interested peer is unchoked again after UnchokeAgainSeconds.
  static constexpr float SlowRate = 0.3f;
  static constexpr int64_t ChokeSlowAfterSeconds = 30;
  static constexpr int64_t UnchokeAgainSeconds = 60;

  static TChokeDecision Decide(const TChokeView& APeer);
  // On a peer's "interested": unchoke it at once when we seed, or when we have a piece that it lacks.
  static bool UnchokeOnInterest(bool ACompleted, bool AHaveWhatTheyLack) { return ACompleted || AHaveWhatTheyLack; }
};

}  // namespace Bittorrent
