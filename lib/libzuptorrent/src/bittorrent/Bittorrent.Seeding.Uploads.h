#pragma once
// What a transfer serves its peers: the blocks they asked for, in arrival order, and the pieces read back
// for them. Part of a transfer, under its lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "Bittorrent.Piece.h"
#include "Common.TimeUtils.h"

namespace Bittorrent {

class IPeer;
using IPeerPtr = std::shared_ptr<IPeer>;

// Blocks that peers asked us for, each peer's in its arrival order. Every operation touches only the one
// peer's entries, so serving or admitting a request costs the same whatever the number of peers.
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
  void Clear();
  bool IsEmpty() const { return FCount == 0; }
  bool IsNew(int32_t APiece, int32_t AOffset, int32_t ASize, const IPeerPtr& APeer) const;
  void Add(int32_t APiece, int32_t AOffset, int32_t ASize, const IPeerPtr& APeer);
  // Serves at most MaxServedPerCall of the peer's entries, all of the first piece it asked for, in the order
  // asked; true when one was served.
  bool Process(const IPeerPtr& APeer, const TSender& ASender);
  size_t Count() const { return FCount; }
  size_t CountOf(const IPeerPtr& APeer) const;

private:
  struct TItem {
    int32_t Piece, Offset, Size;
  };
  struct TPeerItems {
    IPeerPtr Peer;
    std::list<TItem> Items;
  };
  std::unordered_map<int32_t, TPeerItems> FPeers;  // by peer hash code
  size_t FCount = 0;

  void RemoveWhere(const IPeerPtr& APeer, const std::function<bool(const TItem&)>& AMatch, const TSender& AOnDropped);
};

// How much of a peer's uploads one pass puts on its send queue. One call of the queue serves a few blocks of
// one piece, which would hold a fast peer to that much per pass. So after that call the peer's send queue is
// topped up to what the peer took per second since it was last served, times LeadSeconds: a fast peer's
// share doubles from pass to pass up to what it takes, while a slow or rate-limited one keeps one call per
// pass, and with it short, even bursts (a throttled write sleeps for all it wrote) and little held in memory.
class TUploadPace {
public:
  // Two passes of the engine loop; the ceiling is about 400 MiB/s at the loop's 10 ms cadence.
  static constexpr double LeadSeconds = 0.02;
  static constexpr size_t MaxTarget = 4 * 1024 * 1024;

  // The bytes the peer's send queue is topped up to when it is served at ANow, having sent ASent bytes of
  // payload in all: none at its first serving, nor when its count went back.
  size_t Target(uint64_t ASent, Common::TTimePoint ANow);

private:
  uint64_t FLastSent = 0;
  Common::TTimePoint FLastServed{};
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
