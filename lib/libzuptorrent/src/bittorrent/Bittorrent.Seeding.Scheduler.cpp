#include "Bittorrent.Seeding.Scheduler.h"

#include <algorithm>
#include <set>
#include <utility>

#include "Bittorrent.Messages.h"
#include "Bittorrent.Peer.h"
#include "Bittorrent.Piece.h"
#include "Bittorrent.PiecePicker.h"

namespace Bittorrent {

int32_t TRequestScheduler::Window(const IPeerPtr& APeer, Common::TTimePoint ANow) {
  return TRequestPolicy::Window(FState.Delivery[APeer->GetHashCode()], ANow, HoldsRequired(APeer));
}

bool TRequestScheduler::HoldsRequired(const IPeerPtr& APeer) const {
  const std::vector<int32_t>& required = FState.Required.List();
  if (required.empty()) return false;
  const TBitField have = APeer->GetBitfield();
  return std::any_of(required.begin(), required.end(), [&](int32_t APiece) {
    return APiece < have.Len() && have.Bits(APiece) && !FView.Present.Bits(APiece) && !FView.Writing(APiece);
  });
}

void TRequestScheduler::PruneRequired() {
  FState.Required.Prune([this](int32_t APiece) { return FView.Present.Bits(APiece) || !FView.Wanted.Bits(APiece); });
}

void TRequestScheduler::RequeueRequired() {
  auto* picker = dynamic_cast<IRequestFirstPicker*>(FState.Picker);
  if (!picker) return;
  PruneRequired();
  picker->ClearQueue();
  for (int32_t piece : FState.Required.List())
    if (!FView.Writing(piece)) picker->RequestFirst(piece);
}

// The pipe to a peer is kept full between syncs: once a quarter of its window (at most a whole call's worth)
// is free, the next requests go out at once rather than at the next tick, so the pipe never drains while
// the peer waits for our sync.
bool TRequestScheduler::WantsRefill(const IPeerPtr& APeer, Common::TTimePoint ANow) {
  if (FState.EndGame.IsActive()) return false;
  return TRequestPolicy::Refills(Window(APeer, ANow), FState.Queue.CountFor(APeer));
}

void TRequestScheduler::Fetch(const IPeerPtr& APeer, Common::TTimePoint ANow) {
  if (!FState.Picker) return;
  // A peer that chokes us serves the pieces it allowed us, if any.
  const bool choked = (APeer->GetFlags() & pfTheyChoke) != 0;
  const std::vector<int32_t> allowed = choked ? APeer->GetAllowedFast() : std::vector<int32_t>();
  if (choked && allowed.empty()) return;
  const TBitField have = APeer->GetBitfield();
  if (have.Len() < FView.PiecesCount) return;
  TDownloadPieceQueue& queue = FState.Queue;
  TEndGame& endGame = FState.EndGame;
  const int32_t budget = std::min(TRequestPolicy::MaxRequestsPerCall, Window(APeer, ANow) - queue.CountFor(APeer));
  if (!endGame.IsActive() && budget <= 0) return;

  FState.Picker->Init(have, FView.PeersHave, ~FView.Present & FView.Wanted);
  RequeueRequired();
  const std::unordered_set<int32_t> required(FState.Required.List().begin(), FState.Required.List().end());
  int32_t sent = 0;
  // Asks for what is left of the piece within the budget; true once the budget is spent.
  auto request = [&](int32_t piece) {
    if (piece < 0 || piece >= FView.PiecesCount || FView.Present.Bits(piece) || FView.Writing(piece) || !have.Bits(piece))
      return false;
    if (choked && std::find(allowed.begin(), allowed.end(), piece) == allowed.end()) return false;
    // A piece that a web seed is fetching is left to it while it delivers; a player's piece goes to both.
    const bool streamed = required.contains(piece);
    if (!streamed && FView.WebSeedHolds(piece, ANow)) return false;
    if (endGame.IsActive()) {
      if (!endGame.List(APeer, piece, ANow)) return false;
      for (const TBlock& block : TPiece::ListBlocks(FView.PieceSize(piece)))
        if (!FView.Received(piece, block.Offset) && !queue.IsRequestedFrom(piece, block.Offset, block.Length, APeer))
          APeer->SendRequest(piece, block.Offset, block.Length);
      return false;
    }
    const std::vector<TBlock> blocks = TPiece::ListBlocks(FView.PieceSize(piece));
    // A piece that a player waits for comes at the rate of every peer that has it, not of the first one
    // asked: each peer takes its share of the piece's blocks per call, and takes over a block that another
    // peer has kept too long.
    const int32_t share =
        streamed ? TRequestPolicy::RequiredShare(FView.PeersHave[piece], static_cast<int32_t>(blocks.size())) : budget;
    int32_t taken = 0;
    for (const TBlock& block : blocks) {
      if (FView.Received(piece, block.Offset)) continue;
      if (queue.CanRequest(piece, block.Offset, block.Length))
        queue.Add(piece, block.Offset, block.Length, APeer);
      else if (!streamed || !queue.TakeOver(piece, block.Offset, block.Length, APeer, ANow - TRequestPolicy::SlowRequiredBlock))
        continue;
      APeer->SendRequest(piece, block.Offset, block.Length);
      ++sent;
      if (sent >= budget || ++taken >= share) break;
    }
    return sent >= budget;
  };
  // The pieces the peer suggested come first, unless a player waits for pieces of its own.
  if (required.empty())
    for (int32_t piece : APeer->GetSuggested())
      if (request(piece)) return;
  auto enumerator = FState.Picker->GetEnumerator();
  while (enumerator->MoveNext())
    if (request(enumerator->Current())) return;
}

// A peer serves requests in the order they came: what it has of ours, whether still queued here or already
// sent, would be served before the new range. Queued requests are taken back, sent ones cancelled (a block
// that crosses the cancel is kept all the same).
void TRequestScheduler::YieldTo(const IPeerPtr& APeer, const std::unordered_set<int32_t>& AHead) {
  const auto withdrawn = APeer->WithdrawRequests();
  for (const auto& request : withdrawn)
    FState.Queue.Remove(request->GetPieceIndex(), request->GetOffset(), request->GetSize());
  FState.Queue.RemovePeer(APeer, [&AHead](int32_t APiece) { return AHead.contains(APiece); });
  if (FState.EndGame.IsActive()) YieldEndGameRequests(APeer, AHead, withdrawn);
}

// End-game requests are not in the download queue but listed per piece and peer. The pieces outside the
// head are cancelled and unlisted, so that the peer is asked for them again after the head; a head piece
// stays listed, so its requests that were taken back before going out are sent again here.
void TRequestScheduler::YieldEndGameRequests(const IPeerPtr& APeer, const std::unordered_set<int32_t>& AHead,
                                             const std::vector<std::shared_ptr<IRequestMessage>>& AWithdrawn) {
  TEndGame& endGame = FState.EndGame;
  if (!endGame.HasPeer(APeer)) return;
  std::set<std::pair<int32_t, int32_t>> unsent;
  for (const auto& request : AWithdrawn) unsent.emplace(request->GetPieceIndex(), request->GetOffset());
  endGame.Unlist(APeer, [&](int32_t piece) {
    if (AHead.contains(piece)) return false;
    for (const TBlock& block : TPiece::ListBlocks(FView.PieceSize(piece)))
      if (!FView.Received(piece, block.Offset) && !unsent.contains({piece, block.Offset}))
        APeer->SendCancel(piece, block.Offset, block.Length);
    return true;
  });
  for (const auto& request : AWithdrawn)
    if (endGame.IsListed(APeer, request->GetPieceIndex()) && !FView.Received(request->GetPieceIndex(), request->GetOffset()))
      APeer->SendRequest(request->GetPieceIndex(), request->GetOffset(), request->GetSize());
}

void TRequestScheduler::Rejected(const IPeerPtr& APeer, int32_t APiece, int32_t AOffset, int32_t ASize) {
  if (FState.Queue.IsRequestedFrom(APiece, AOffset, ASize, APeer)) FState.Queue.Remove(APiece, AOffset, ASize);
  FState.EndGame.Unlist(APeer, [APiece](int32_t APieceListed) { return APieceListed == APiece; });
}

}  // namespace Bittorrent
