#pragma once
// Which blocks a transfer asks each peer for: the pieces in the picker's order after those a player waits
// for, the peer's window, the end game, a choking peer's allowed-fast pieces, and what a newly required
// range takes back from the peers. It holds no state of its own: it works on the transfer's request parts
// (Bittorrent.Seeding.Requests.h) and reads the pieces through a view, both bound for one call under the
// transfer's lock. Whether the transfer asks at all (its state, its writer's room) is the transfer's call.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Bittorrent.Bitfield.h"
#include "Bittorrent.Seeding.Requests.h"
#include "Common.TimeUtils.h"

namespace Bittorrent {

class IPiecePicker;
class IRequestMessage;

class TRequestScheduler {
public:
  // The transfer's request parts.
  struct TState {
    TDownloadPieceQueue& Queue;
    TEndGame& EndGame;
    TRequiredPieces& Required;
    std::unordered_map<int32_t, TPeerDelivery>& Delivery;  // by peer hash code
    IPiecePicker* Picker;  // none before the metadata
  };
  // What the scheduler reads of the pieces.
  struct TView {
    int32_t PiecesCount = 0;
    std::function<int32_t(int32_t APiece)> PieceSize;
    const TBitField& Present;
    const TBitField& Wanted;
    const TBitSum& PeersHave;
    // Verified or written now: none of its blocks is asked for.
    std::function<bool(int32_t APiece)> Writing;
    // The block at AOffset of a piece being assembled has arrived.
    std::function<bool(int32_t APiece, int32_t AOffset)> Received;
    // A web seed is fetching the piece and delivers.
    std::function<bool(int32_t APiece, Common::TTimePoint ANow)> WebSeedHolds;
  };

  TRequestScheduler(TState AState, TView AView) : FState(AState), FView(std::move(AView)) {}

  // Asks the peer for its next blocks within its window (all of the last pieces' blocks in the end game).
  void Fetch(const IPeerPtr& APeer, Common::TTimePoint ANow);
  // Whether the free part of the peer's window is worth a planning pass now (never in the end game, where
  // each pass asks whole pieces).
  bool WantsRefill(const IPeerPtr& APeer, Common::TTimePoint ANow);
  // The requests the peer may have outstanding, from what it delivered.
  int32_t Window(const IPeerPtr& APeer, Common::TTimePoint ANow);
  // Takes back from the peer everything but the pieces of AHead, the newest required range: its queued
  // requests are withdrawn, its sent ones cancelled. The caller asks it anew afterwards.
  void YieldTo(const IPeerPtr& APeer, const std::unordered_set<int32_t>& AHead);
  // The peer rejected a block: it is free at once for the next request pass, to this peer or another,
  // rather than after the request time-out.
  void Rejected(const IPeerPtr& APeer, int32_t APiece, int32_t AOffset, int32_t ASize);
  // Drops the required pieces that are present or no longer wanted.
  void PruneRequired();

private:
  TState FState;
  TView FView;

  bool HoldsRequired(const IPeerPtr& APeer) const;
  // Lays the required pieces still missing out in the picker again, in their order, as a walk forgets the
  // pieces it passed.
  void RequeueRequired();
  void YieldEndGameRequests(const IPeerPtr& APeer, const std::unordered_set<int32_t>& AHead,
                            const std::vector<std::shared_ptr<IRequestMessage>>& AWithdrawn);
};

}  // namespace Bittorrent
