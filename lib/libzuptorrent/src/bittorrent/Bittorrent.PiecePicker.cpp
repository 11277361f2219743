/*
 * Implements the enumerator and the pickers declared in the header. The enumerator holds three
 * callbacks into its picker: Reset builds the chain and returns its first entry, MoveNext advances
 * the picker, and GetNext reads the entry it advanced to. The linear picker walks a vector of
 * indexes. The rarest-first picker keeps a sorted set of packed keys, which Init rebuilds or
 * adjusts between walks and which a walk scans onward from a stored key. The priority picker
 * supplies the groups, and the request-first picker walks a snapshot of its queue before handing
 * over to that scan.
 */
#include "Bittorrent.PiecePicker.h"

#include <algorithm>
#include <cstring>

namespace Bittorrent {

// ---- TPiecePickerEnumerator ----

TPiecePickerEnumerator::TPiecePickerEnumerator(TOnGetNext AOnGetNext, TOnMoveNext AOnMoveNext, TOnReset AOnReset)
    : FOnGetNext(std::move(AOnGetNext)), FOnMoveNext(std::move(AOnMoveNext)), FOnReset(std::move(AOnReset)) {
  Reset();
}

void TPiecePickerEnumerator::Reset() {
  ZT_ASSERT(FOnReset);
  FCurrent = FOnReset();
  // The first entry is already current, so the next step must not fetch (or, for the queue, consume) it.
  FFirstStep = true;
}

bool TPiecePickerEnumerator::MoveNext() {
  ZT_ASSERT(FOnMoveNext);
  ZT_ASSERT(FOnGetNext);
  const bool result = FOnMoveNext();
  // Trace for a chain 4, 9: Reset makes 4 current; the first MoveNext advances the picker onto 4
  // without reading; the second advances to 9 and reads it; the third returns false and leaves 9
  // current.
  if (result && !FFirstStep) FCurrent = FOnGetNext();
  FFirstStep = false;
  return result;
}

// ---- TPicker ----

void TPicker::Init(const TBitField& APeerHave, const TBitSum& APeersHave, const TBitField& AWant) {
  // Only the bit fields are kept here; subclasses that order by availability read APeersHave
  // themselves.
  ZT_ASSERT(APeerHave.Len() >= AWant.Len());
  ZT_ASSERT(APeersHave.Len() >= AWant.Len());
  FPeerHave = APeerHave;
  FWant = AWant;
}

TPiecePickerEnumeratorPtr TPicker::GetEnumerator() {
  // The enumerator must not keep its picker alive, so it holds a weak reference and refuses to walk a
  // picker that is gone.
  const std::weak_ptr<TPicker> weak = weak_from_this();
  // weak_from_this is empty unless the picker is owned by a shared_ptr; otherwise every call
  // through the enumerator trips this assert.
  auto picker = [weak] {
    auto strong = weak.lock();
    ZT_ASSERT_MSG(strong, "Piece picker is gone");
    return strong;
  };
  return std::make_shared<TPiecePickerEnumerator>([picker] { return picker()->GetNext(); },
                                                  [picker] { return picker()->MoveNext(); },
                                                  [picker] { return picker()->Reset(); });
}

// ---- TSimplyPicker, TLinearPicker ----

int32_t TSimplyPicker::Reset() {
  FAwailable = BuildPiecesChain();
  FIndex = -1;
  // FIndex stays -1, so the first MoveNext lands on index 0 and yields the same entry returned
  // here.
  return FAwailable.empty() ? -1 : FAwailable.front();
}

std::vector<int32_t> TSimplyPicker::BuildPiecesChain() { return (FPeerHave & FWant).CheckedIndexes(); }

// Valid only after MoveNext has returned true, when FIndex lies within FAwailable.
int32_t TLinearPicker::GetNext() { return FAwailable[static_cast<size_t>(FIndex)]; }

bool TLinearPicker::MoveNext() {
  ++FIndex;
  return FIndex < static_cast<int32_t>(FAwailable.size());
}

// ---- TRarestFirstPicker ----

void TRarestFirstPicker::Init(const TBitField& APeerHave, const TBitSum& APeersHave, const TBitField& AWant) {
  const TBitField before = FWant;
  TPicker::Init(APeerHave, APeersHave, AWant);
  // A change of length rebuilds counts, groups and order from scratch; with the same length only
  // the counts and wanted bits that differ are applied.
  if (before.Len() != FWant.Len()) {
    const std::vector<uint8_t>& counts = APeersHave.Counts();
    // Only the first FWant.Len() counts are kept, since APeersHave may be longer.
    FCounts.assign(counts.begin(), counts.begin() + FWant.Len());
    FGroupingKey = GroupingKey();
    FGroups = BuildGroups(FWant.Len());
    Rebuild();
    return;
  }
  SyncCounts(APeersHave);
  SyncWanted(before);
}

uint64_t TRarestFirstPicker::Key(int32_t APiece) const {
  const uint64_t group = FGroups.empty() ? 0 : FGroups[static_cast<size_t>(APiece)];
  // Group from bit 40 up, the 8-bit count in bits 32 to 39, the index below, so ascending keys
  // give lowest group, then rarest, then lowest index. Example: group 1, count 3, piece 7 gives
  // 2^40 + 3·2^32 + 7.
  return group << 40 | uint64_t{FCounts[static_cast<size_t>(APiece)]} << 32 | static_cast<uint32_t>(APiece);
}

bool TRarestFirstPicker::Ordered(int32_t APiece) const {
  // NoGroup pieces may be wanted but never enter FOrder, so no walk reaches them.
  return FWant.Bits(APiece) && (FGroups.empty() || FGroups[static_cast<size_t>(APiece)] != NoGroup);
}

void TRarestFirstPicker::Rebuild() {
  std::vector<uint64_t> keys;
  for (int32_t piece = FWant.FirstTrue(); piece >= 0; piece = FWant.FirstTrue(piece + 1, FWant.Len() - 1))
    if (Ordered(piece)) keys.push_back(Key(piece));
  std::sort(keys.begin(), keys.end());
  // Building a set from an already sorted range takes linear time.
  FOrder = std::set<uint64_t>(keys.begin(), keys.end());
}

void TRarestFirstPicker::SyncCounts(const TBitSum& APeersHave) {
  // Most rounds change few counts or none: blocks that compare equal are passed over whole.
  constexpr size_t Block = 64;
  const uint8_t* counts = APeersHave.Counts().data();
  for (size_t from = 0; from < FCounts.size(); from += Block) {
    const size_t to = std::min(from + Block, FCounts.size());
    // Only a block with some difference is scanned byte by byte.
    if (std::memcmp(&FCounts[from], &counts[from], to - from) == 0) continue;
    for (size_t i = from; i < to; ++i) {
      if (FCounts[i] == counts[i]) continue;
      const auto piece = static_cast<int32_t>(i);
      const bool ordered = Ordered(piece);
      // The key contains the count, so the old key is erased before the count changes and the new
      // one inserted after; Ordered does not depend on the count, so both steps agree.
      if (ordered) FOrder.erase(Key(piece));
      FCounts[i] = counts[i];
      if (ordered) FOrder.insert(Key(piece));
    }
  }
}

void TRarestFirstPicker::SyncWanted(const TBitField& ABefore) {
  // XOR leaves set only the pieces whose wanted bit flipped; erasing an absent key does nothing.
  const TBitField changed = ABefore ^ FWant;
  if (changed.CheckedCount() == 0) return;
  for (int32_t piece = changed.FirstTrue(); piece >= 0; piece = changed.FirstTrue(piece + 1, changed.Len() - 1)) {
    if (Ordered(piece))
      FOrder.insert(Key(piece));
    else
      FOrder.erase(Key(piece));
  }
}

std::set<uint64_t>::const_iterator TRarestFirstPicker::Find(std::optional<uint64_t> AAfter) const {
  // upper_bound resumes strictly after the last yielded key, so a stored key stays usable even if
  // FOrder changed between steps.
  auto it = AAfter ? FOrder.upper_bound(*AAfter) : FOrder.begin();
  for (; it != FOrder.end(); ++it) {
    const auto piece = static_cast<int32_t>(*it & UINT32_MAX);
    if (FPeerHave.Bits(piece) && Yields(piece)) break;
  }
  return it;
}

int32_t TRarestFirstPicker::Reset() {
  // Groups are rebuilt only when the grouping key differs from the one the current groups were
  // built from.
  if (std::vector<int32_t> key = GroupingKey(); key != FGroupingKey) {
    FGroupingKey = std::move(key);
    FGroups = BuildGroups(FWant.Len());
    Rebuild();
  }
  // Clearing FAt makes the first MoveNext start from FOrder's beginning and land on the entry
  // returned here.
  FAt.reset();
  FCurrent = -1;
  const auto first = Find(std::nullopt);
  return first == FOrder.end() ? -1 : static_cast<int32_t>(*first & UINT32_MAX);
}

bool TRarestFirstPicker::MoveNext() {
  const auto next = Find(FAt);
  if (next == FOrder.end()) return false;
  FAt = *next;
  FCurrent = static_cast<int32_t>(*next & UINT32_MAX);
  return true;
}

// ---- TPriorityPicker ----

TPriorityPicker::TPriorityPicker(std::vector<ISeedingItemPtr> ASeedingItems) : FSeedingItems(std::move(ASeedingItems)) {}

bool TPriorityPicker::SamePriorityThroughout() const {
  return std::all_of(FSeedingItems.begin(), FSeedingItems.end(), [this](const ISeedingItemPtr& AItem) {
    // With no items all_of is true, so an empty item list also counts as one group.
    return AItem->GetPriority() == FSeedingItems.front()->GetPriority();
  });
}

std::vector<int32_t> TPriorityPicker::GroupingKey() const {
  std::vector<int32_t> result;
  result.reserve(FSeedingItems.size());
  for (const ISeedingItemPtr& item : FSeedingItems) result.push_back(static_cast<int32_t>(item->GetPriority()));
  return result;
}

std::vector<uint32_t> TPriorityPicker::BuildGroups(int32_t ALength) {
  if (SamePriorityThroughout()) return {};
  std::vector<size_t> ranked(FSeedingItems.size());
  for (size_t i = 0; i < ranked.size(); ++i) ranked[i] = i;
  // stable_sort keeps the items' original order among equal priorities; the rank becomes the group
  // number, so the highest priority is walked first.
  std::stable_sort(ranked.begin(), ranked.end(), [this](size_t A, size_t B) {
    return FSeedingItems[A]->GetPriority() > FSeedingItems[B]->GetPriority();
  });
  std::vector<uint32_t> groups(static_cast<size_t>(ALength), NoGroup);
  for (size_t rank = 0; rank < ranked.size(); ++rank) {
    const ISeedingItemPtr& item = FSeedingItems[ranked[rank]];
    const int32_t first = std::max(item->GetFirstPiece(), 0);
    const int32_t last = std::min(item->GetLastPiece(), ALength - 1);
    // Example: A (priority 1) spans pieces 0-5 and B (priority 2) pieces 5-9; B gets rank 0 and
    // pieces 5-9, A rank 1 and pieces 0-4, since piece 5 is already claimed.
    for (int32_t piece = first; piece <= last; ++piece)
      if (groups[static_cast<size_t>(piece)] == NoGroup) groups[static_cast<size_t>(piece)] = static_cast<uint32_t>(rank);
  }
  return groups;
}

// ---- TRequestFirstPicker ----

TRequestFirstPicker::TRequestFirstPicker(std::vector<ISeedingItemPtr> ASeedingItems)
    : TPriorityPicker(std::move(ASeedingItems)) {}

bool TRequestFirstPicker::RequestFirst(int32_t APiece) {
  // FQueued rejects duplicates quickly; FQueue keeps the order of the requests.
  if (!FQueued.insert(APiece).second) return false;
  FQueue.push_back(APiece);
  return true;
}

void TRequestFirstPicker::ClearQueue() {
  FQueue.clear();
  FQueued.clear();
}

int32_t TRequestFirstPicker::Reset() {
  // The walk uses a snapshot, so changes to the queue during it do not move the head.
  FHead.assign(FQueue.begin(), FQueue.end());
  FHeadSet = std::unordered_set<int32_t>(FHead.begin(), FHead.end());
  FHeadAt = 0;
  // Called even when the head is non-empty so the priority walk also starts over once the head
  // runs out.
  const int32_t first = TPriorityPicker::Reset();
  return FHead.empty() ? first : FHead.front();
}

bool TRequestFirstPicker::MoveNext() {
  if (FHeadAt == FHead.size()) return TPriorityPicker::MoveNext();
  FCurrent = FHead[FHeadAt++];
  return true;
}

int32_t TRequestFirstPicker::GetNext() {
  if (!FQueue.empty()) {
    // Each step after the first pops the queue's front, which, while the queue matches the
    // snapshot, is the piece just stepped past.
    FQueued.erase(FQueue.front());
    FQueue.pop_front();
  }
  return FCurrent;
}

}  // namespace Bittorrent
