#pragma once
// What a transfer asks its peers for and how much: the blocks outstanding with each peer, each peer's request
// window, the pieces a player waits for (required ranges) and the end game. Part of a transfer, under its
// lock.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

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
  Common::TTimePoint FEarliest{};  // no entry is older; meaningful while there are entries
  TOnBlock FOnTimeout, FOnCancel;

  void Forget(const TItem& AItem);
};


// How fast a peer has been delivering blocks of pieces that passed their hash check, and how many
// requests it takes, for its request window. Only verified bytes count: a peer that answers fast with
// junk earns no larger window.
struct TPeerDelivery {
  uint64_t Verified = 0;  // bytes of its blocks in pieces that passed
  uint64_t LastPayload = 0;
  Common::TTimePoint LastSample{};
  double BytesPerSecond = 0;
  int32_t RequestQueueSize = 0;  // its "reqq"; 0 when it did not say
};

// How many requests a transfer keeps out, and with whom.
class TRequestPolicy {
public:
  static constexpr int32_t MaxRequestsPerCall = 64;
  // Per peer, outstanding requests are bounded by what it delivered in this many seconds.
  static constexpr double RequestWindowSeconds = 2.0;
  static constexpr int32_t MinRequestsPerPeer = 64;
  static constexpr int32_t MaxRequestsPerPeer = 500;
  // While a peer has pieces that a player waits for, it holds no more than it delivers in this time (and at
  // least MinRequiredRequests): the blocks of the first required piece spread over every peer that has it.
  static constexpr double RequiredWindowSeconds = 0.5;
  static constexpr int32_t MinRequiredRequests = 16;
  // A block of a required piece outstanding this long with one peer is asked of another that has room.
  static constexpr std::chrono::milliseconds SlowRequiredBlock{1000};
  // Fewer missing wanted pieces than this: the end game.
  static constexpr int32_t EndGamePieces = 20;

  // The requests the peer may have outstanding, from what it delivered (sampled now); AHoldsRequired: it
  // has a piece that a player waits for.
  static int32_t Window(TPeerDelivery& ADelivery, Common::TTimePoint ANow, bool AHoldsRequired);
  // Whether the free part of a window is worth a planning pass now: a quarter of it, at most a whole
  // call's worth.
  static bool Refills(int32_t AWindow, int32_t AOutstanding) {
    return AWindow - AOutstanding >= std::clamp(AWindow / 4, 1, MaxRequestsPerCall);
  }
  // The blocks of a required piece that one peer takes in one call: an equal part for every connected peer
  // that has the piece (AHolders).
  static int32_t RequiredShare(int32_t AHolders, int32_t ABlocks) {
    const int32_t holders = std::max<int32_t>(AHolders, 1);
    return (ABlocks + holders - 1) / holders;
  }
};

// Pieces that Require put first and that may still be missing: the newest range first, each range in
// ascending order.
class TRequiredPieces {
public:
  const std::vector<int32_t>& List() const { return FPieces; }
  // Drops the pieces for which AGone holds (present, or no longer wanted).
  void Prune(const std::function<bool(int32_t APiece)>& AGone);
  // Puts ARange (ascending) ahead of the ranges before; false, changing nothing, when it is empty or heads
  // the list already: a player asks for its range again and again while it waits, which must cost nothing.
  bool PutFirst(const std::vector<int32_t>& ARange);

private:
  std::vector<int32_t> FPieces;
};

// The end game: the last pieces are asked whole of every peer that has them. Its requests are not in the
// download queue but listed per peer and piece, with the time they were made.
class TEndGame {
public:
  bool IsActive() const { return FActive; }
  void SetActive(bool AValue) { FActive = AValue; }
  // Lists the piece for the peer; false when it was listed already.
  bool List(const IPeerPtr& APeer, int32_t APiece, Common::TTimePoint ANow);
  bool HasPeer(const IPeerPtr& APeer) const { return FListed.contains(APeer); }
  bool IsListed(const IPeerPtr& APeer, int32_t APiece) const;
  // Unlists the peer's pieces for which AUnlist holds.
  void Unlist(const IPeerPtr& APeer, const std::function<bool(int32_t APiece)>& AUnlist);
  void ForgetPiece(int32_t APiece);
  void ForgetPeer(const IPeerPtr& APeer) { FListed.erase(APeer); }
  // Unlists everything; the end game stays as it was.
  void Clear() { FListed.clear(); }
  // Unlists the requests as old as the download queue's time-out: they are asked again.
  void Expire(Common::TTimePoint ANow);

private:
  bool FActive = false;
  std::map<IPeerPtr, std::map<int32_t, Common::TTimePoint>> FListed;
};

}  // namespace Bittorrent
