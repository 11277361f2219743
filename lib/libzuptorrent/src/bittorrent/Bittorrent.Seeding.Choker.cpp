/*
 * Decides from one peer's view alone. A seeding transfer unchokes any choked, interested peer; a
 * downloading one chokes slow peers and retries choked ones after a delay.
 */
#include "Bittorrent.Seeding.Choker.h"

namespace Bittorrent {

TChokeDecision TChoker::Decide(const TChokeView& APeer) {
  if (!APeer.WeLoad) return APeer.WeChoke && APeer.TheyInterested ? TChokeDecision::Unchoke : TChokeDecision::Keep;
  if (!APeer.WeChoke && APeer.PayloadMoved && APeer.Rate <= SlowRate && APeer.SecondsSinceUnchoke >= ChokeSlowAfterSeconds)
    return TChokeDecision::Choke;
  if (APeer.WeChoke && APeer.TheyInterested && APeer.SecondsSinceUnchoke >= UnchokeAgainSeconds)
    return TChokeDecision::Unchoke;
  return TChokeDecision::Keep;
}

}  // namespace Bittorrent
