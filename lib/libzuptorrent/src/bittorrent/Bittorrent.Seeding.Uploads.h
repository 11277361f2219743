#pragma once
// What a transfer serves its peers: the blocks they asked for, in arrival order, and the pieces read back
// for them. Part of a transfer, under its lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <utility>

#include "Bittorrent.Piece.h"

namespace Bittorrent {

class IPeer;
using IPeerPtr = std::shared_ptr<IPeer>;

// Blocks that peers asked us for, in arrival order.
class TUploadPieceQueue {
public:
  // Serves one entry: read the block and send it to the peer.
  using TSender = std::function<void(const IPeerPtr& APeer, int32_t APiece, int32_t AOffset, int32_t ASize)>;
  static constexpr int32_t MaxServedPerCall = 8;

  // Drops the peer's entries, but those of the pieces AKeep holds when it is given, reporting each dropped
  // entry to AOnDropped when it is given.
  void RemovePeer(const IPeerPtr& APeer, const std::function<bool(int32_t APiece)>& AKeep = nullptr,
                  const TSender& AOnDropped = nullptr);
  // Drops the peer's entries of that block, whatever their size, reporting each to AOnDropped.
  void CancelBlock(const IPeerPtr& APeer, int32_t APiece, int32_t AOffset, const TSender& AOnDropped = nullptr);
  void Clear() { FList.clear(); }
  bool IsEmpty() const { return FList.empty(); }
  bool IsNew(int32_t APiece, int32_t AOffset, int32_t ASize, const IPeerPtr& APeer) const;
  void Add(int32_t APiece, int32_t AOffset, int32_t ASize, const IPeerPtr& APeer);
  // Serves at most MaxServedPerCall of the peer's entries, all of the first piece it asked for, in the order
  // asked; true when one was served.
  bool Process(const IPeerPtr& APeer, const TSender& ASender);
  size_t Count() const { return FList.size(); }

private:
  struct TItem {
    IPeerPtr Peer;
    int32_t Piece, Offset, Size;
  };
  std::list<TItem> FList;

  void RemoveWhere(const std::function<bool(const TItem&)>& AMatch, const TSender& AOnDropped);
};

// Pieces read back from storage for uploads and reads, least recently used first out; bounded by bytes
// (but always able to hold two pieces), so a burst of blocks from one piece reads it from disk once.
class TPieceCache {
public:
  explicit TPieceCache(size_t AMaxBytes) : FMaxBytes(AMaxBytes) {}
  // The cached piece, or the one AReader yields (then cached).
  IPiecePtr Get(int32_t AIndex, const std::function<IPiecePtr(int32_t)>& AReader);
  // The cached piece, or none; the order of the cache stays as it is.
  IPiecePtr Find(int32_t AIndex) const;
  void Clear();
  size_t Count() const { return FEntries.size(); }

private:
  size_t FMaxBytes;
  size_t FBytes = 0;
  std::list<std::pair<int32_t, IPiecePtr>> FEntries;  // most recently used first
};

}  // namespace Bittorrent
