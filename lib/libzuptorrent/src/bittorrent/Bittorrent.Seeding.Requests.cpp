/*
 * Bookkeeping for outgoing requests. The queue maps each block key to its peer and request time,
 * and FPerPeer counts entries per peer hash so CountFor is one lookup. Each removal or move goes
 * through Forget to keep the counts in step, and callbacks run after the map is updated. The other
 * types derive request windows, order required pieces and list end-game requests.
 */
#include "Bittorrent.Seeding.Requests.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "Basic.Exceptions.h"
#include "Basic.UniString.h"
#include "Bittorrent.Peer.h"
#include "Bittorrent.Piece.h"

namespace Bittorrent {

using Common::SecondsBetween;
using Common::TTimePoint;

size_t TDownloadKeyHash::operator()(const TDownloadKey& AKey) const noexcept {
  // Hashes the key's raw bytes: three int32_t fields with no padding, so equal keys hash equally.
  return Basic::HashLittle(&AKey, sizeof AKey, 0);
}

TDownloadPieceQueue::TDownloadPieceQueue(TOnBlock AOnTimeout, TOnBlock AOnCancel)
    : FOnTimeout(std::move(AOnTimeout)), FOnCancel(std::move(AOnCancel)) {}

void TDownloadPieceQueue::Forget(const TItem& AItem) {
  auto it = FPerPeer.find(AItem.Peer->GetHashCode());
  // The count is erased at zero, so FPerPeer holds only peers with outstanding requests.
  if (it != FPerPeer.end() && --it->second <= 0) FPerPeer.erase(it);
}

void TDownloadPieceQueue::RemovePeer(const IPeerPtr& APeer, const std::function<bool(int32_t APiece)>& AKeep) {
  const int32_t hash = APeer->GetHashCode();
  std::vector<std::pair<TDownloadKey, TItem>> removed;
  for (auto it = FItems.begin(); it != FItems.end();) {
    // Peers match by hash code, not pointer, so entries of an earlier connection from the same
    // address and port go too.
    if (it->second.Peer->GetHashCode() == hash && !(AKeep && AKeep(it->first.Piece))) {
      Forget(it->second);
      removed.emplace_back(it->first, it->second);
      it = FItems.erase(it);
    } else {
      ++it;
    }
  }
  // Callbacks run after the loop, so one that changes FItems cannot disturb the iteration.
  if (FOnCancel)
    for (const auto& [key, item] : removed) FOnCancel(key.Piece, key.Offset, key.Size, item.Peer);
}

void TDownloadPieceQueue::Clear() {
  FItems.clear();
  FPerPeer.clear();
}

bool TDownloadPieceQueue::CanRequest(int32_t APiece, int32_t AOffset, int32_t ASize) const {
  return FItems.size() < MaxRequests && !FItems.contains(TDownloadKey{APiece, AOffset, ASize});
}

void TDownloadPieceQueue::Add(int32_t APiece, int32_t AOffset, int32_t ASize, const IPeerPtr& APeer) {
  ZT_ASSERT(APeer);
  const TTimePoint now = Common::Now();
  const bool first = FItems.empty();
  bool added = FItems.emplace(TDownloadKey{APiece, AOffset, ASize}, TItem{APeer, now}).second;
  ZT_ASSERT_MSG(added, "Block is requested already");
  // FEarliest stays a lower bound on every entry's time, and on an empty queue it restarts from
  // now.
  FEarliest = first ? now : std::min(FEarliest, now);
  ++FPerPeer[APeer->GetHashCode()];
}

void TDownloadPieceQueue::Remove(int32_t APiece, int32_t AOffset, int32_t ASize) {
  auto it = FItems.find(TDownloadKey{APiece, AOffset, ASize});
  if (it == FItems.end()) return;
  Forget(it->second);
  FItems.erase(it);
}

bool TDownloadPieceQueue::IsRequestedFrom(int32_t APiece, int32_t AOffset, int32_t ASize, const IPeerPtr& APeer) const {
  auto it = FItems.find(TDownloadKey{APiece, AOffset, ASize});
  return it != FItems.end() && it->second.Peer->GetHashCode() == APeer->GetHashCode();
}

// Runs at every pass of the transfer: while even the earliest entry is young, none is looked at.
void TDownloadPieceQueue::Timeout(TTimePoint ANow) {
  // Entries at 10 s and 14 s with now at 15 s: 15 − 10 = 5 < 6, so nothing is scanned.
  if (FItems.empty() || SecondsBetween(ANow, FEarliest) < TimeoutSeconds) return;
  std::vector<std::pair<TDownloadKey, TItem>> expired;
  // FEarliest is rebuilt from the survivors; if all expire it holds ANow until an Add on the empty
  // queue resets it.
  FEarliest = ANow;
  for (auto it = FItems.begin(); it != FItems.end();) {
    if (SecondsBetween(ANow, it->second.TimeStamp) >= TimeoutSeconds) {
      Forget(it->second);
      expired.emplace_back(it->first, it->second);
      it = FItems.erase(it);
    } else {
      FEarliest = std::min(FEarliest, it->second.TimeStamp);
      ++it;
    }
  }
  if (FOnTimeout)
    for (const auto& [key, item] : expired) FOnTimeout(key.Piece, key.Offset, key.Size, item.Peer);
}

bool TDownloadPieceQueue::TakeOver(int32_t APiece, int32_t AOffset, int32_t ASize, const IPeerPtr& APeer,
                                   TTimePoint ARequestedBefore) {
  auto it = FItems.find(TDownloadKey{APiece, AOffset, ASize});
  if (it == FItems.end() || it->second.TimeStamp >= ARequestedBefore ||
      it->second.Peer->GetHashCode() == APeer->GetHashCode())
    return false;
  // The key stays, with the new peer and a fresh time. FEarliest needs no update, since the new
  // time is later than the one it replaces.
  const TItem old = std::exchange(it->second, TItem{APeer, Common::Now()});
  Forget(old);
  ++FPerPeer[APeer->GetHashCode()];
  if (FOnCancel) FOnCancel(APiece, AOffset, ASize, old.Peer);
  return true;
}

int32_t TDownloadPieceQueue::CountFor(const IPeerPtr& APeer) const {
  auto it = FPerPeer.find(APeer->GetHashCode());
  return it == FPerPeer.end() ? 0 : it->second;
}


// What the peer delivered in the last couple of seconds bounds what it may have outstanding, so that a
// slow peer never holds tens of MiB of requests ahead of a piece that a player needs now.
int32_t TRequestPolicy::Window(TPeerDelivery& delivery, TTimePoint ANow, bool AHoldsRequired) {
  const uint64_t payload = delivery.Verified;
  // The first call only records a baseline: the rate stays 0 and the window starts at
  // MinRequestsPerPeer.
  if (delivery.LastSample == TTimePoint{}) {
    delivery.LastSample = ANow;
    delivery.LastPayload = payload;
  }
  const double elapsed = std::chrono::duration<double>(ANow - delivery.LastSample).count();
  // Samples less than half a second apart keep the old rate, so a burst at one instant does not
  // spike it.
  if (elapsed >= 0.5) {
    const double rate = static_cast<double>(payload - delivery.LastPayload) / elapsed;
    // The first real sample is taken as is; after that each sample weighs half against the running
    // average.
    delivery.BytesPerSecond = delivery.BytesPerSecond == 0 ? rate : 0.5 * delivery.BytesPerSecond + 0.5 * rate;
    delivery.LastSample = ANow;
    delivery.LastPayload = payload;
  }
  // At 100 blocks a second the window is 200; at 10 blocks a second, 20 is raised to 64.
  const double blocks = std::ceil(delivery.BytesPerSecond * RequestWindowSeconds / BlockSize);
  auto window = static_cast<int32_t>(std::clamp<double>(blocks, MinRequestsPerPeer, MaxRequestsPerPeer));
  if (AHoldsRequired) {
    const double required = std::ceil(delivery.BytesPerSecond * RequiredWindowSeconds / BlockSize);
    // With a required piece, 100 blocks a second gives 50 rather than 200, and never fewer than
    // 16.
    window = std::min(window, static_cast<int32_t>(std::max<double>(required, MinRequiredRequests)));
  }
  // More than the peer said it queues would only be dropped there.
  return delivery.RequestQueueSize > 0 ? std::min(window, delivery.RequestQueueSize) : window;
}

void TRequiredPieces::Prune(const std::function<bool(int32_t APiece)>& AGone) { std::erase_if(FPieces, AGone); }

// The newest range goes first: a seek must not wait behind the rest of the chunk before it.
bool TRequiredPieces::PutFirst(const std::vector<int32_t>& ARange) {
  // heads is true when the list already starts with exactly this range.
  const bool heads = FPieces.size() >= ARange.size() && std::equal(ARange.begin(), ARange.end(), FPieces.begin());
  if (ARange.empty() || heads) return false;
  // The range's pieces are removed from wherever they sat, so each is listed once; binary_search
  // needs ARange ascending.
  std::erase_if(FPieces, [&ARange](int32_t APiece) { return std::binary_search(ARange.begin(), ARange.end(), APiece); });
  FPieces.insert(FPieces.begin(), ARange.begin(), ARange.end());
  return true;
}

bool TEndGame::List(const IPeerPtr& APeer, int32_t APiece, TTimePoint ANow) {
  // operator[] creates the peer's map on first use. A repeat returns false and keeps the first
  // time.
  return FListed[APeer].emplace(APiece, ANow).second;
}

bool TEndGame::IsListed(const IPeerPtr& APeer, int32_t APiece) const {
  const auto listed = FListed.find(APeer);
  return listed != FListed.end() && listed->second.contains(APiece);
}

void TEndGame::Unlist(const IPeerPtr& APeer, const std::function<bool(int32_t APiece)>& AUnlist) {
  const auto listed = FListed.find(APeer);
  if (listed == FListed.end()) return;
  // Only pieces are erased; the peer's map stays, so HasPeer holds until ForgetPeer.
  std::erase_if(listed->second, [&](const auto& AEntry) { return AUnlist(AEntry.first); });
}

void TEndGame::ForgetPiece(int32_t APiece) {
  for (auto& [peer, pieces] : FListed) pieces.erase(APiece);
}

void TEndGame::Expire(TTimePoint ANow) {
  for (auto& [peer, pieces] : FListed)
    std::erase_if(pieces, [&](const auto& AEntry) {
      // The queue's TimeoutSeconds is used, so end-game requests expire on the same clock as
      // queued ones; emptied peers keep their entry.
      return SecondsBetween(ANow, AEntry.second) >= TDownloadPieceQueue::TimeoutSeconds;
    });
}

}  // namespace Bittorrent
