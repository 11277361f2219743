#include "Bittorrent.Seeding.Requests.h"

#include "Basic.Exceptions.h"
#include "Bittorrent.Peer.h"

namespace Bittorrent {

using Common::SecondsBetween;
using Common::TTimePoint;

size_t TDownloadKeyHash::operator()(const TDownloadKey& AKey) const noexcept {
  return Basic::HashLittle(&AKey, sizeof AKey, 0);
}

TDownloadPieceQueue::TDownloadPieceQueue(TOnBlock AOnTimeout, TOnBlock AOnCancel)
    : FOnTimeout(std::move(AOnTimeout)), FOnCancel(std::move(AOnCancel)) {}

void TDownloadPieceQueue::Forget(const TItem& AItem) {
  auto it = FPerPeer.find(AItem.Peer->GetHashCode());
  if (it != FPerPeer.end() && --it->second <= 0) FPerPeer.erase(it);
}

void TDownloadPieceQueue::RemovePeer(const IPeerPtr& APeer, const std::function<bool(int32_t APiece)>& AKeep) {
  const int32_t hash = APeer->GetHashCode();
  std::vector<std::pair<TDownloadKey, TItem>> removed;
  for (auto it = FItems.begin(); it != FItems.end();) {
    if (it->second.Peer->GetHashCode() == hash && !(AKeep && AKeep(it->first.Piece))) {
      Forget(it->second);
      removed.emplace_back(it->first, it->second);
      it = FItems.erase(it);
    } else {
      ++it;
    }
  }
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
  bool added = FItems.emplace(TDownloadKey{APiece, AOffset, ASize}, TItem{APeer, Common::Now()}).second;
  ZT_ASSERT_MSG(added, "Block is requested already");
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

void TDownloadPieceQueue::Timeout(TTimePoint ANow) {
  std::vector<std::pair<TDownloadKey, TItem>> expired;
  for (auto it = FItems.begin(); it != FItems.end();) {
    if (SecondsBetween(ANow, it->second.TimeStamp) >= TimeoutSeconds) {
      Forget(it->second);
      expired.emplace_back(it->first, it->second);
      it = FItems.erase(it);
    } else {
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

}  // namespace Bittorrent
