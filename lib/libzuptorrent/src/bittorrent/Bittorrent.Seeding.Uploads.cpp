/*
 * Holds the per-peer queues of blocks that peers asked us for, paces how much of a peer's uploads
 * one pass queues, and caches pieces read back from storage. Process and RemoveWhere take entries
 * out of the queue first and only then call the sender or drop callback. A peer's entry in FPeers
 * exists only while it holds items, and FCount always equals the total of all peers' items.
 */
#include "Bittorrent.Seeding.Uploads.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "Basic.Exceptions.h"
#include "Bittorrent.Peer.h"

namespace Bittorrent {

void TUploadPieceQueue::RemoveWhere(const IPeerPtr& APeer, const std::function<bool(const TItem&)>& AMatch,
                                    const TSender& AOnDropped) {
  const auto found = FPeers.find(APeer->GetHashCode());
  if (found == FPeers.end()) return;
  // A copy of the peer pointer, because the erase below destroys the entry that holds it, and the
  // drop callback still needs the peer.
  const IPeerPtr peer = found->second.Peer;
  std::vector<TItem> dropped;
  found->second.Items.remove_if([&](const TItem& AItem) {
    if (!AMatch(AItem)) return false;
    dropped.push_back(AItem);
    return true;
  });
  FCount -= dropped.size();
  // Empty entries are removed so that Process can rely on front() of a found entry.
  if (found->second.Items.empty()) FPeers.erase(found);
  if (AOnDropped)
    for (const TItem& item : dropped) AOnDropped(peer, item.Piece, item.Offset, item.Size);
}

void TUploadPieceQueue::RemovePeer(const IPeerPtr& APeer, const std::function<bool(int32_t APiece)>& AKeep,
                                   const TSender& AOnDropped) {
  // With no AKeep, every entry matches and the peer's whole queue goes.
  RemoveWhere(APeer, [&](const TItem& AItem) { return !(AKeep && AKeep(AItem.Piece)); }, AOnDropped);
}

void TUploadPieceQueue::CancelBlock(const IPeerPtr& APeer, int32_t APiece, int32_t AOffset, const TSender& AOnDropped) {
  RemoveWhere(APeer, [&](const TItem& AItem) { return AItem.Piece == APiece && AItem.Offset == AOffset; }, AOnDropped);
}

void TUploadPieceQueue::Clear() {
  FPeers.clear();
  FCount = 0;
}

bool TUploadPieceQueue::IsNew(int32_t APiece, int32_t AOffset, int32_t ASize, const IPeerPtr& APeer) const {
  ZT_ASSERT(APeer);
  const auto found = FPeers.find(APeer->GetHashCode());
  if (found == FPeers.end()) return true;
  const std::list<TItem>& items = found->second.Items;
  return std::none_of(items.begin(), items.end(), [&](const TItem& AItem) {
    return AItem.Piece == APiece && AItem.Offset == AOffset && AItem.Size == ASize;
  });
}

void TUploadPieceQueue::Add(int32_t APiece, int32_t AOffset, int32_t ASize, const IPeerPtr& APeer) {
  // Entries are keyed by hash code, and the first Add stores the peer pointer that later callbacks
  // receive.
  TPeerItems& entry = FPeers[APeer->GetHashCode()];
  if (!entry.Peer) entry.Peer = APeer;
  entry.Items.push_back(TItem{APiece, AOffset, ASize});
  ++FCount;
}

size_t TUploadPieceQueue::CountOf(const IPeerPtr& APeer) const {
  const auto found = FPeers.find(APeer->GetHashCode());
  return found == FPeers.end() ? 0 : found->second.Items.size();
}

bool TUploadPieceQueue::Process(const IPeerPtr& APeer, const TSender& ASender) {
  const auto found = FPeers.find(APeer->GetHashCode());
  if (found == FPeers.end()) return false;
  ZT_ASSERT(ASender);
  // The entries leave the queue before any is sent: the sender may call back into the queue.
  std::list<TItem>& items = found->second.Items;
  const int32_t piece = items.front().Piece;
  std::vector<TItem> taken;
  // Entries of other pieces are skipped, not taken, and keep their order. For example, with queued
  // pieces 3, 3, 5, 3 one call takes the three blocks of piece 3 and leaves piece 5 first.
  for (auto it = items.begin(); it != items.end() && static_cast<int32_t>(taken.size()) < MaxServedPerCall;) {
    if (it->Piece != piece) {
      ++it;
      continue;
    }
    taken.push_back(*it);
    it = items.erase(it);
  }
  FCount -= taken.size();
  if (items.empty()) FPeers.erase(found);
  for (const TItem& item : taken) ASender(APeer, item.Piece, item.Offset, item.Size);
  return true;
}

size_t TUploadPace::Target(uint64_t ASent, Common::TTimePoint ANow) {
  const double elapsed = std::chrono::duration<double>(ANow - FLastServed).count();
  // A sent count below the last one yields zero, not a wrapped difference. For example, 1,000,000
  // bytes in 0.01 s gives 100 MB/s, times 0.02 s that is 2,000,000 bytes, which is under the 4 MiB
  // cap.
  const double rate = FLastServed == Common::TTimePoint{} || elapsed <= 0
                          ? 0
                          : static_cast<double>(ASent - std::min(ASent, FLastSent)) / elapsed;
  FLastSent = ASent;
  FLastServed = ANow;
  return std::min(static_cast<size_t>(rate * LeadSeconds), MaxTarget);
}

IPiecePtr TPieceCache::Find(int32_t AIndex) const {
  auto it = std::find_if(FEntries.begin(), FEntries.end(), [AIndex](const auto& AEntry) { return AEntry.first == AIndex; });
  return it == FEntries.end() ? nullptr : it->second;
}

IPiecePtr TPieceCache::Get(int32_t AIndex, const std::function<IPiecePtr(int32_t)>& AReader) {
  auto it = std::find_if(FEntries.begin(), FEntries.end(), [AIndex](const auto& AEntry) { return AEntry.first == AIndex; });
  if (it != FEntries.end()) {
    // A hit moves to the front without copying, which marks it most recently used.
    FEntries.splice(FEntries.begin(), FEntries, it);
    return FEntries.front().second;
  }
  IPiecePtr piece = AReader(AIndex);
  FEntries.emplace_front(AIndex, piece);
  FBytes += static_cast<size_t>(piece->PieceLength());
  // Eviction stops at two entries, the new piece and one more, even over the byte bound.
  while (FBytes > FMaxBytes && FEntries.size() > 2) {
    FBytes -= static_cast<size_t>(FEntries.back().second->PieceLength());
    FEntries.pop_back();
  }
  return piece;
}

void TPieceCache::Clear() {
  FEntries.clear();
  FBytes = 0;
}

}  // namespace Bittorrent
