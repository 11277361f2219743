/*
 * Implements the bucket. The node list, the replacement node and the last-change time sit behind
 * FNodesLock, while the bounds are constant and are read without it. Add keeps at most K nodes by
 * evicting a bad one when the list is full. Only a successful Add moves the last-change time;
 * SetLastChanged lets a refresh move it as well.
 */
#include "DHT.Bucket.h"

#include <algorithm>
#include <functional>

namespace DHT {

const TNodeID& MaxNodeID() {
  // A function-local static, built once on first use, even when threads race for it.
  static const TNodeID value(Basic::TUniString::Create(0xFF, TNodeID::ByteSize));
  return value;
}

TBucket::TBucket() : TBucket(TNodeID(0u), MaxNodeID()) {}

TBucket::TBucket(const TNodeID& AMin, const TNodeID& AMax) : FLastChanged(Common::Now()), FMin(AMin), FMax(AMax) {}

Common::TTimePoint TBucket::GetLastChanged() const {
  std::lock_guard lock(FNodesLock);
  return FLastChanged;
}

void TBucket::SetLastChanged(Common::TTimePoint AValue) {
  std::lock_guard lock(FNodesLock);
  FLastChanged = AValue;
}

TNodes TBucket::GetNodes() const {
  std::lock_guard lock(FNodesLock);
  return FNodes;
}

size_t TBucket::GetNodesCount() const {
  std::lock_guard lock(FNodesLock);
  return FNodes.size();
}

INodePtr TBucket::GetReplacement() const {
  std::lock_guard lock(FNodesLock);
  return FReplacement;
}

void TBucket::SetReplacement(const INodePtr& ANode) {
  std::lock_guard lock(FNodesLock);
  FReplacement = ANode;
}

bool TBucket::Add(const INodePtr& ANode) {
  ZT_ASSERT_MSG(ANode, "ANode not defined");
  std::lock_guard lock(FNodesLock);
  if (FNodes.size() >= K) {
    // The search runs from the back, so the bad node nearest the end goes: with 8 nodes and bad
    // ones at positions 1 and 5, position 5 is erased and ANode is appended at the end.
    const auto bad = std::find_if(FNodes.rbegin(), FNodes.rend(),
                                  [](const INodePtr& AEntry) { return AEntry->GetState() == TNodeState::nsBad; });
    if (bad == FNodes.rend()) return false;
    // std::next(bad).base() is the forward iterator to the very element that bad points at.
    FNodes.erase(std::next(bad).base());
  }
  FNodes.push_back(ANode);
  FLastChanged = Common::Now();
  return true;
}

void TBucket::Sort() {
  std::lock_guard lock(FNodesLock);
  std::sort(FNodes.begin(), FNodes.end(), [](const INodePtr& A, const INodePtr& B) {
    // std::less gives a total order over pointers, so the order is by object address and says
    // nothing about identifiers.
    return std::less<const INode*>()(A.get(), B.get());
  });
}

bool TBucket::CanContain(const INodePtr& ANode) const {
  ZT_ASSERT_MSG(ANode, "ANode not defined");
  return CanContain(ANode->GetID());
}

// The range is half-open: a bucket [a, b) takes a but not b, so adjacent buckets never share an
// identifier.
bool TBucket::CanContain(const TNodeID& AID) const { return FMin <= AID && AID < FMax; }

bool TBucket::Contains(const INodePtr& ANode) const {
  ZT_ASSERT_MSG(ANode, "ANode not defined");
  return Contains(ANode->GetID());
}

// This overload matches by identifier, while IndexOf matches the pointer itself. A different
// object with the same identifier is therefore contained but has index -1.
bool TBucket::Contains(const TNodeID& AID) const {
  std::lock_guard lock(FNodesLock);
  return std::any_of(FNodes.begin(), FNodes.end(), [&AID](const INodePtr& ANode) { return ANode->GetID() == AID; });
}

int32_t TBucket::IndexOf(const INodePtr& ANode) const {
  std::lock_guard lock(FNodesLock);
  const auto found = std::find(FNodes.begin(), FNodes.end(), ANode);
  return found == FNodes.end() ? -1 : static_cast<int32_t>(found - FNodes.begin());
}

// Only the lower bounds are compared.
int TBucket::CompareTo(const IBucketPtr& ABucket) const {
  ZT_ASSERT(ABucket);
  return FMin.CompareTo(ABucket->GetMin());
}

bool TBucket::Equals(const IBucketPtr& ABucket) const {
  return ABucket && FMin == ABucket->GetMin() && FMax == ABucket->GetMax();
}

int32_t TBucket::GetHashCode() const { return FMin.GetHashCode() ^ FMax.GetHashCode(); }

std::string TBucket::ToString() const {
  // GetNodesCount takes the lock itself, so ToString must not be called while the lock is held.
  return Basic::Format("Bucket [%s, %s) with %zu nodes", FMin.AsUniString().ToHexString().c_str(),
                       FMax.AsUniString().ToHexString().c_str(), GetNodesCount());
}

}  // namespace DHT
