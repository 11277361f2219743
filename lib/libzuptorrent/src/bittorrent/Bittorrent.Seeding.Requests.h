#pragma once
// What a transfer asks its peers for: the blocks outstanding with each peer. Part of a transfer, under its
// lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "Common.TimeUtils.h"

namespace Bittorrent {

class IPeer;
using IPeerPtr = std::shared_ptr<IPeer>;

// Block identity in the request queue: piece index, offset, length.
struct TDownloadKey {
  int32_t Piece, Offset, Size;
  friend bool operator==(const TDownloadKey&, const TDownloadKey&) = default;
};

struct TDownloadKeyHash {
  size_t operator()(const TDownloadKey& AKey) const noexcept;
};

// Outstanding block requests, each with the peer it was asked of and when. Peers are matched by their
// hash code (address and port).
class TDownloadPieceQueue {
public:
  // A removed entry's block, for the cancel that goes to its peer.
  using TOnBlock = std::function<void(int32_t APiece, int32_t AOffset, int32_t ASize, const IPeerPtr& APeer)>;
  static constexpr size_t MaxRequests = 6400;
  static constexpr int64_t TimeoutSeconds = 6;

  TDownloadPieceQueue(TOnBlock AOnTimeout = nullptr, TOnBlock AOnCancel = nullptr);

  // Removes the peer's entries, but those of the pieces that AKeep holds when it is given, reporting each
  // removed entry to the cancel callback.
  void RemovePeer(const IPeerPtr& APeer, const std::function<bool(int32_t APiece)>& AKeep = nullptr);
  void Clear();
  // False at MaxRequests entries; else whether the block is not outstanding.
  bool CanRequest(int32_t APiece, int32_t AOffset, int32_t ASize) const;
  // Adding an outstanding block is an internal error.
  void Add(int32_t APiece, int32_t AOffset, int32_t ASize, const IPeerPtr& APeer);
  void Remove(int32_t APiece, int32_t AOffset, int32_t ASize);
  // Moves an outstanding block that was requested from another peer before ARequestedBefore to APeer,
  // reporting the old entry to the cancel callback; false when there is no such entry.
  bool TakeOver(int32_t APiece, int32_t AOffset, int32_t ASize, const IPeerPtr& APeer, Common::TTimePoint ARequestedBefore);
  // Whether the block is outstanding with this peer.
  bool IsRequestedFrom(int32_t APiece, int32_t AOffset, int32_t ASize, const IPeerPtr& APeer) const;
  // Entries older than TimeoutSeconds whole seconds are removed and reported to the time-out callback.
  void Timeout(Common::TTimePoint ANow);
  size_t Count() const { return FItems.size(); }
  int32_t CountFor(const IPeerPtr& APeer) const;

private:
  struct TItem {
    IPeerPtr Peer;
    Common::TTimePoint TimeStamp;
  };
  std::unordered_map<TDownloadKey, TItem, TDownloadKeyHash> FItems;
  std::unordered_map<int32_t, int32_t> FPerPeer;  // outstanding entries by peer hash code
  TOnBlock FOnTimeout, FOnCancel;

  void Forget(const TItem& AItem);
};

}  // namespace Bittorrent
