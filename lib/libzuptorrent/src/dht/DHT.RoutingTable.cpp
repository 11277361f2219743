/*
 * Keeps the buckets in FBuckets under a recursive mutex. Add finds the bucket whose range covers
 * the identifier and stores the node there. When that bucket is full and covers the local node,
 * Split replaces it with two halves and re-adds its nodes, and the add is retried. GetClosest
 * scans every bucket and keeps a vector of at most K entries sorted by exclusive-or distance.
 */
#include "DHT.RoutingTable.h"

#include <algorithm>

namespace DHT {

TRoutingTable::TRoutingTable() : TRoutingTable(std::make_shared<TNode>(TNodeID::New(), "", 0)) {}

TRoutingTable::TRoutingTable(INodePtr ALocalNode) : FLocalNode(std::move(ALocalNode)) {
  ZT_ASSERT_MSG(FLocalNode, "ALocalNode not defined");
  // With a failed count of 0 and a last-seen time of now, the local node starts out good.
  FLocalNode->Seen();
  FBuckets.push_back(std::make_shared<TBucket>());
}

TBuckets TRoutingTable::GetBuckets() const {
  std::lock_guard lock(FTableLock);
  // This copies the vector of pointers; the buckets themselves are still shared with the table.
  return FBuckets;
}

size_t TRoutingTable::GetBucketsCount() const {
  std::lock_guard lock(FTableLock);
  return FBuckets.size();
}

size_t TRoutingTable::GetNodesCount() const {
  std::lock_guard lock(FTableLock);
  size_t count = 0;
  for (const IBucketPtr& bucket : FBuckets) count += bucket->GetNodesCount();
  return count;
}

TNodes TRoutingTable::GetClosest(const TNodeID& ATarget) const {
  struct TEntry {
    TNodeID Distance;
    INodePtr Node;
  };
  std::vector<TEntry> closest;
  const auto nearer = [](const TEntry& A, const TEntry& B) { return A.Distance < B.Distance; };
  std::lock_guard lock(FTableLock);
  for (const IBucketPtr& bucket : FBuckets) {
    for (const INodePtr& node : bucket->GetNodes()) {
      TEntry entry{node->GetID() ^ ATarget, node};
      // Once K entries are held, a farther node is skipped; otherwise the farthest entry is
      // dropped to make room.
      if (closest.size() == K) {
        if (entry.Distance > closest.back().Distance) continue;
        closest.pop_back();
      }
      // upper_bound keeps the vector sorted nearest first and places a tie after the entries of
      // equal distance.
      closest.insert(std::upper_bound(closest.begin(), closest.end(), entry, nearer), std::move(entry));
    }
  }
  TNodes result;
  for (TEntry& entry : closest) result.push_back(std::move(entry.Node));
  return result;
}

TOnAddNode TRoutingTable::GetOnAddNode() const {
  std::lock_guard lock(FTableLock);
  return FOnAddNode;
}

void TRoutingTable::SetOnAddNode(TOnAddNode AOnAddNode) {
  std::lock_guard lock(FTableLock);
  FOnAddNode = std::move(AOnAddNode);
}

bool TRoutingTable::Add(const INodePtr& ANode) {
  ZT_ASSERT_MSG(ANode, "ANode not defined");
  TOnAddNode onAddNode;
  {
    std::lock_guard lock(FTableLock);
    if (!AddLocked(ANode)) return false;
    // The callback is copied under the lock, so a concurrent SetOnAddNode cannot change it
    // mid-call.
    onAddNode = FOnAddNode;
  }
  // Outside the lock, so that the callback may use the table.
  if (onAddNode) onAddNode(ANode);
  return true;
}

bool TRoutingTable::AddLocked(const INodePtr& ANode) {
  // Retrying is needed because after a split every node may land in the same half, which is still
  // full.
  for (;;) {
    const auto bucket = std::find_if(FBuckets.begin(), FBuckets.end(),
                                     [&ANode](const IBucketPtr& ABucket) { return ABucket->CanContain(ANode); });
    // Reaching the end means no bucket covers the identifier; Contains rejects a node that is
    // already known.
    if (bucket == FBuckets.end() || (*bucket)->Contains(ANode)) return false;
    if ((*bucket)->Add(ANode)) return true;
    // Only a full bucket covering the local node splits; any other full bucket drops the new node.
    if (!(*bucket)->CanContain(FLocalNode) || !Split(*bucket)) return false;
  }
}

bool TRoutingTable::Split(IBucketPtr ABucket) {
  const TNodeID min = ABucket->GetMin(), max = ABucket->GetMax();
  // A range narrower than K is not split.
  if (max - min < TNodeID(static_cast<uint32_t>(K))) return false;
  const TNodeID mid = (min + max) / 2;
  // The old bucket is erased before the halves are pushed, so find_if never meets overlapping
  // ranges.
  FBuckets.erase(std::find(FBuckets.begin(), FBuckets.end(), ABucket));
  FBuckets.push_back(std::make_shared<TBucket>(min, mid));
  FBuckets.push_back(std::make_shared<TBucket>(mid, max));
  // The re-adds go through AddLocked, so the callback does not fire for them, and their results
  // are ignored.
  for (const INodePtr& node : ABucket->GetNodes()) AddLocked(node);
  // The bucket's replacement node, if it has one, is offered to the halves as well.
  if (const INodePtr replacement = ABucket->GetReplacement()) AddLocked(replacement);
  return true;
}

INodePtr TRoutingTable::FindNode(const TNodeID& AID) const {
  std::lock_guard lock(FTableLock);
  for (const IBucketPtr& bucket : FBuckets)
    for (const INodePtr& node : bucket->GetNodes())
      if (node->GetID() == AID) return node;
  return nullptr;
}

TNodes TRoutingTable::GetAllNodes() const {
  std::lock_guard lock(FTableLock);
  TNodes result;
  for (const IBucketPtr& bucket : FBuckets) {
    const TNodes nodes = bucket->GetNodes();
    result.insert(result.end(), nodes.begin(), nodes.end());
  }
  return result;
}

void TRoutingTable::Clear() {
  std::lock_guard lock(FTableLock);
  // This drops every node but keeps FOnAddNode and the local node.
  FBuckets.assign(1, std::make_shared<TBucket>());
}

}  // namespace DHT
