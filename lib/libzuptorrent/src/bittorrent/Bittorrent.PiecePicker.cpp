#include "Bittorrent.PiecePicker.h"

#include <algorithm>

namespace Bittorrent {

namespace {

// Orders AChain stably by AKey (0 to ABuckets - 1) in linear time; entries whose key is ABuckets or more are
// left out.
template <typename TKey>
std::vector<int32_t> StableBucketSort(const std::vector<int32_t>& AChain, size_t ABuckets, TKey AKey) {
  std::vector<int32_t> starts(ABuckets + 1, 0);
  for (const int32_t piece : AChain)
    if (const size_t key = AKey(piece); key < ABuckets) ++starts[key + 1];
  for (size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
  std::vector<int32_t> result(static_cast<size_t>(starts.back()));
  for (const int32_t piece : AChain)
    if (const size_t key = AKey(piece); key < ABuckets) result[static_cast<size_t>(starts[key]++)] = piece;
  return result;
}

}  // namespace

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
  if (result && !FFirstStep) FCurrent = FOnGetNext();
  FFirstStep = false;
  return result;
}

// ---- TPicker ----

void TPicker::Init(const TBitField& APeerHave, const TBitSum& APeersHave, const TBitField& AWant) {
  ZT_ASSERT(APeerHave.Len() >= AWant.Len());
  ZT_ASSERT(APeersHave.Len() >= AWant.Len());
  FPeerHave = APeerHave;
  FPeersHave = APeersHave;
  FWant = AWant;
}

TPiecePickerEnumeratorPtr TPicker::GetEnumerator() {
  // The enumerator must not keep its picker alive, so it holds a weak reference and refuses to walk a
  // picker that is gone.
  const std::weak_ptr<TPicker> weak = weak_from_this();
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
  return FAwailable.empty() ? -1 : FAwailable.front();
}

std::vector<int32_t> TSimplyPicker::BuildPiecesChain() { return (FPeerHave & FWant).CheckedIndexes(); }

int32_t TLinearPicker::GetNext() { return FAwailable[static_cast<size_t>(FIndex)]; }

bool TLinearPicker::MoveNext() {
  ++FIndex;
  return FIndex < static_cast<int32_t>(FAwailable.size());
}

// ---- TRarestFirstPicker ----

std::vector<int32_t> TRarestFirstPicker::BuildPiecesChain() {
  // Counts are 0 to 255: a bucket sort orders by them in linear time.
  return StableBucketSort(TLinearPicker::BuildPiecesChain(), 256, [this](int32_t APiece) { return FPeersHave[APiece]; });
}

// ---- TPriorityPicker ----

TPriorityPicker::TPriorityPicker(std::vector<ISeedingItemPtr> ASeedingItems) : FSeedingItems(std::move(ASeedingItems)) {}

bool TPriorityPicker::SamePriorityThroughout() const {
  return std::all_of(FSeedingItems.begin(), FSeedingItems.end(), [this](const ISeedingItemPtr& AItem) {
    return AItem->GetPriority() == FSeedingItems.front()->GetPriority();
  });
}

std::vector<int32_t> TPriorityPicker::BuildPiecesChain() {
  const std::vector<int32_t> rarest = TRarestFirstPicker::BuildPiecesChain();
  if (SamePriorityThroughout()) return rarest;

  std::stable_sort(FSeedingItems.begin(), FSeedingItems.end(), [](const ISeedingItemPtr& A, const ISeedingItemPtr& B) {
    return A->GetPriority() > B->GetPriority();
  });
  // Each piece belongs to the first item, in that order, whose range holds it; a stable sort by that rank keeps
  // the rarest-first order inside each group, as a scan of the chain per item would, in one pass. Pieces of
  // no item get a rank past the last and are left out.
  const size_t noItem = FSeedingItems.size();
  std::vector<size_t> rank(static_cast<size_t>(FWant.Len()), noItem);
  for (size_t item = 0; item < FSeedingItems.size(); ++item) {
    const int32_t first = std::max(FSeedingItems[item]->GetFirstPiece(), 0);
    const int32_t last = std::min(FSeedingItems[item]->GetLastPiece(), FWant.Len() - 1);
    for (int32_t piece = first; piece <= last; ++piece)
      if (rank[piece] == noItem) rank[piece] = item;
  }
  return StableBucketSort(rarest, noItem, [&rank](int32_t APiece) { return rank[APiece]; });
}

// ---- TRequestFirstPicker ----

TRequestFirstPicker::TRequestFirstPicker(std::vector<ISeedingItemPtr> ASeedingItems)
    : TPriorityPicker(std::move(ASeedingItems)) {}

bool TRequestFirstPicker::RequestFirst(int32_t APiece) {
  if (!FQueued.insert(APiece).second) return false;
  FQueue.push_back(APiece);
  return true;
}

void TRequestFirstPicker::ClearQueue() {
  FQueue.clear();
  FQueued.clear();
}

int32_t TRequestFirstPicker::GetNext() {
  const int32_t result = TPriorityPicker::GetNext();
  if (!FQueue.empty()) {
    FQueued.erase(FQueue.front());
    FQueue.pop_front();
  }
  return result;
}

std::vector<int32_t> TRequestFirstPicker::BuildPiecesChain() {
  std::vector<int32_t> chain = TPriorityPicker::BuildPiecesChain();
  if (FQueue.empty()) return chain;
  // Chain entries lie below the wanted set's length; a flag per piece tells the queued ones apart cheaply.
  std::vector<bool> queued(static_cast<size_t>(FWant.Len()), false);
  for (const int32_t piece : FQueue)
    if (piece >= 0 && piece < FWant.Len()) queued[static_cast<size_t>(piece)] = true;
  std::vector<int32_t> result(FQueue.begin(), FQueue.end());
  result.reserve(result.size() + chain.size());
  std::copy_if(chain.begin(), chain.end(), std::back_inserter(result),
               [&queued](int32_t APiece) { return !queued[static_cast<size_t>(APiece)]; });
  return result;
}

}  // namespace Bittorrent
