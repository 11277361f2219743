#include "Bittorrent.Seeding.Uploads.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "Basic.Exceptions.h"
#include "Bittorrent.Peer.h"

namespace Bittorrent {

void TUploadPieceQueue::RemoveWhere(const std::function<bool(const TItem&)>& AMatch, const TSender& AOnDropped) {
  std::vector<TItem> dropped;
  FList.remove_if([&](const TItem& AItem) {
    if (!AMatch(AItem)) return false;
    dropped.push_back(AItem);
    return true;
  });
  if (AOnDropped)
    for (const TItem& item : dropped) AOnDropped(item.Peer, item.Piece, item.Offset, item.Size);
}

void TUploadPieceQueue::RemovePeer(const IPeerPtr& APeer, const std::function<bool(int32_t APiece)>& AKeep,
                                   const TSender& AOnDropped) {
  const int32_t hash = APeer->GetHashCode();
  RemoveWhere([&](const TItem& AItem) { return AItem.Peer->GetHashCode() == hash && !(AKeep && AKeep(AItem.Piece)); },
              AOnDropped);
}

void TUploadPieceQueue::CancelBlock(const IPeerPtr& APeer, int32_t APiece, int32_t AOffset, const TSender& AOnDropped) {
  const int32_t hash = APeer->GetHashCode();
  RemoveWhere([&](const TItem& AItem) {
    return AItem.Peer->GetHashCode() == hash && AItem.Piece == APiece && AItem.Offset == AOffset;
  }, AOnDropped);
}

bool TUploadPieceQueue::IsNew(int32_t APiece, int32_t AOffset, int32_t ASize, const IPeerPtr& APeer) const {
  ZT_ASSERT(APeer);
  const int32_t hash = APeer->GetHashCode();
  return std::none_of(FList.begin(), FList.end(), [&](const TItem& AItem) {
    return AItem.Piece == APiece && AItem.Offset == AOffset && AItem.Size == ASize && AItem.Peer->GetHashCode() == hash;
  });
}

void TUploadPieceQueue::Add(int32_t APiece, int32_t AOffset, int32_t ASize, const IPeerPtr& APeer) {
  FList.push_back(TItem{APeer, APiece, AOffset, ASize});
}

bool TUploadPieceQueue::Process(const IPeerPtr& APeer, const TSender& ASender) {
  if (FList.empty()) return false;
  ZT_ASSERT(ASender);
  const int32_t hash = APeer->GetHashCode();
  int32_t served = 0;
  int32_t piece = -1;
  for (auto it = FList.begin(); it != FList.end() && served < MaxServedPerCall;) {
    if ((piece < 0 || it->Piece == piece) && it->Peer->GetHashCode() == hash) {
      TItem item = *it;
      it = FList.erase(it);
      piece = item.Piece;
      ++served;
      ASender(APeer, item.Piece, item.Offset, item.Size);
    } else {
      ++it;
    }
  }
  return served > 0;
}

size_t TUploadPace::Target(uint64_t ASent, Common::TTimePoint ANow) {
  const double elapsed = std::chrono::duration<double>(ANow - FLastServed).count();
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
    FEntries.splice(FEntries.begin(), FEntries, it);
    return FEntries.front().second;
  }
  IPiecePtr piece = AReader(AIndex);
  FEntries.emplace_front(AIndex, piece);
  FBytes += static_cast<size_t>(piece->PieceLength());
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
