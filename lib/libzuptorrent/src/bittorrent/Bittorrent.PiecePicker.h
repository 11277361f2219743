#pragma once
// Piece selection for one peer. Given the pieces the peer has, how many peers have each piece and the pieces
// the transfer wants, a picker yields piece indexes best first. The classes refine one another: ascending
// index, rarest first, grouped by file priority, and a queue of pieces to fetch before all others (streaming).

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "Bittorrent.Bitfield.h"
#include "Bittorrent.SeedingItem.h"

namespace Bittorrent {

// Walks a picker's chain: the first entry comes from the chain's build, each later one from one step.
// Only one enumeration of a picker may be in progress at a time; the enumerator does not keep its picker alive.
class TPiecePickerEnumerator {
public:
  using TOnGetNext = std::function<int32_t()>;
  using TOnMoveNext = std::function<bool()>;
  using TOnReset = std::function<int32_t()>;

  TPiecePickerEnumerator(TOnGetNext AOnGetNext, TOnMoveNext AOnMoveNext, TOnReset AOnReset);

  bool MoveNext();
  // The entry the enumerator stands on; -1 for an empty chain.
  int32_t Current() const { return FCurrent; }
  // Rebuilds the chain and starts over.
  void Reset();

private:
  int32_t FCurrent = -1;
  bool FFirstStep = true;
  TOnGetNext FOnGetNext;
  TOnMoveNext FOnMoveNext;
  TOnReset FOnReset;
};

using TPiecePickerEnumeratorPtr = std::shared_ptr<TPiecePickerEnumerator>;

class IPiecePicker {
public:
  virtual ~IPiecePicker() = default;
  // The sets the next walks stand on; APeerHave and APeersHave must be at least as long as AWant.
  virtual void Init(const TBitField& APeerHave, const TBitSum& APeersHave, const TBitField& AWant) = 0;
  // Builds the chain from the sets of the last Init.
  virtual TPiecePickerEnumeratorPtr GetEnumerator() = 0;
};

using IPiecePickerPtr = std::shared_ptr<IPiecePicker>;

class IRequestFirstPicker : public virtual IPiecePicker {
public:
  virtual bool IsQueueEmpty() const = 0;
  // Puts APiece at the tail of the queue; false when it is queued already.
  virtual bool RequestFirst(int32_t APiece) = 0;
  // Empties the queue, so that its owner can lay it out again in a new order.
  virtual void ClearQueue() = 0;
};

using IRequestFirstPickerPtr = std::shared_ptr<IRequestFirstPicker>;

class TPicker : public virtual IPiecePicker, public std::enable_shared_from_this<TPicker> {
public:
  void Init(const TBitField& APeerHave, const TBitSum& APeersHave, const TBitField& AWant) override;
  TPiecePickerEnumeratorPtr GetEnumerator() override;

protected:
  TBitField FPeerHave;
  TBitField FWant;

  virtual int32_t GetNext() = 0;
  virtual bool MoveNext() = 0;
  // Builds the chain and returns its first entry, -1 when it is empty.
  virtual int32_t Reset() = 0;
};

class TSimplyPicker : public TPicker {
protected:
  std::vector<int32_t> FAwailable;  // the current chain
  int32_t FIndex = -1;              // the position in it, -1 before the first entry

  int32_t Reset() override;
  // The pieces the peer has and the transfer wants, ascending.
  virtual std::vector<int32_t> BuildPiecesChain();
};

class TLinearPicker : public TSimplyPicker {
protected:
  int32_t GetNext() override;
  bool MoveNext() override;
};

// The pieces the peer has and the transfer wants by ascending availability; equal counts keep ascending index
// order. The order of every wanted piece is kept between walks and moved piece by piece as the counts and the
// wanted set change (a have, a peer's bitfield, a peer gone, a piece done), so a request round costs a walk
// to the pieces it takes rather than a sort of the whole torrent.
class TRarestFirstPicker : public TPicker {
public:
  void Init(const TBitField& APeerHave, const TBitSum& APeersHave, const TBitField& AWant) override;

protected:
  // A piece's group: groups are walked in ascending order, NoGroup pieces never.
  static constexpr uint32_t NoGroup = UINT32_MAX;

  int32_t FCurrent = -1;  // the entry the walk stands on

  int32_t GetNext() override { return FCurrent; }
  bool MoveNext() override;
  int32_t Reset() override;
  // Whether the walk yields APiece besides the peer having it.
  virtual bool Yields(int32_t /*APiece*/) const { return true; }
  // Something that, when it changes, changes the groups; compared before each walk.
  virtual std::vector<int32_t> GroupingKey() const { return {}; }
  // The group of every piece below ALength; empty for one group throughout.
  virtual std::vector<uint32_t> BuildGroups(int32_t /*ALength*/) { return {}; }

private:
  std::vector<uint8_t> FCounts;  // the availability the order stands on
  std::vector<uint32_t> FGroups;
  std::vector<int32_t> FGroupingKey;
  std::set<uint64_t> FOrder;  // Key() of each wanted piece of a group
  std::optional<uint64_t> FAt;  // the walk's position in FOrder, none before its start

  // Orders by group, then count, then index.
  uint64_t Key(int32_t APiece) const;
  bool Ordered(int32_t APiece) const;
  void Rebuild();
  void SyncCounts(const TBitSum& APeersHave);
  // Moves the pieces whose wanted bit differs from ABefore.
  void SyncWanted(const TBitField& ABefore);
  // The first entry after AAfter (from the start for none) that the walk yields; FOrder's end for none.
  std::set<uint64_t>::const_iterator Find(std::optional<uint64_t> AAfter) const;
};

class TPriorityPicker : public TRarestFirstPicker {
public:
  explicit TPriorityPicker(std::vector<ISeedingItemPtr> ASeedingItems);

protected:
  std::vector<ISeedingItemPtr> FSeedingItems;

  // The rarest-first chain grouped by the files' priorities, highest first: a piece goes with the first file,
  // in that order, whose range holds it, and pieces of no file are left out. With one priority throughout,
  // a single group.
  std::vector<int32_t> GroupingKey() const override;
  std::vector<uint32_t> BuildGroups(int32_t ALength) override;

private:
  bool SamePriorityThroughout() const;
};

class TRequestFirstPicker : public TPriorityPicker, public IRequestFirstPicker {
public:
  explicit TRequestFirstPicker(std::vector<ISeedingItemPtr> ASeedingItems);

  bool IsQueueEmpty() const override { return FQueue.empty(); }
  bool RequestFirst(int32_t APiece) override;
  void ClearQueue() override;

protected:
  // The queued pieces, oldest first, whether the peer has them or not, then the priority chain without them.
  // A step past a queued piece takes it off the queue; the entry an enumeration stops on stays queued.
  int32_t GetNext() override;
  bool MoveNext() override;
  int32_t Reset() override;
  bool Yields(int32_t APiece) const override { return !FHeadSet.contains(APiece); }

private:
  std::deque<int32_t> FQueue;
  std::unordered_set<int32_t> FQueued;
  // The queue as the walk started: the chain's head.
  std::vector<int32_t> FHead;
  std::unordered_set<int32_t> FHeadSet;
  size_t FHeadAt = 0;  // entries of the head the walk has reached
};

}  // namespace Bittorrent
