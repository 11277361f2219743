#pragma once
// TRoutingTable: what this node knows of the DHT, as BEP 5 buckets over the identifier space. Only the
// bucket covering the local identifier splits when full.
//
// Every operation takes the table's lock, so lookups on worker threads may call GetClosest and the
// application may call GetAllNodes while the DHT thread adds nodes and splits buckets.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "DHT.Bucket.h"
#include "DHT.Node.h"

namespace DHT {

using TBuckets = std::vector<IBucketPtr>;
using TOnAddNode = std::function<void(const INodePtr&)>;

class IRoutingTable;
using IRoutingTablePtr = std::shared_ptr<IRoutingTable>;

class IRoutingTable {
public:
  virtual ~IRoutingTable() = default;
  // A snapshot of the bucket list.
  virtual TBuckets GetBuckets() const = 0;
  virtual size_t GetBucketsCount() const = 0;
  virtual size_t GetNodesCount() const = 0;
  // The at most K known nodes nearest to ATarget, nearest first; every state is eligible.
  virtual TNodes GetClosest(const TNodeID& ATarget) const = 0;
  virtual INodePtr GetLocalNode() const = 0;
  virtual TOnAddNode GetOnAddNode() const = 0;
  virtual void SetOnAddNode(TOnAddNode AOnAddNode) = 0;
  // Keeps ANode when its bucket has room (splitting the local node's bucket when needed); false for an
  // identifier outside every bucket, an identifier already known, or a full bucket.
  virtual bool Add(const INodePtr& ANode) = 0;
  virtual INodePtr FindNode(const TNodeID& AID) const = 0;
  virtual bool ContainsNode(const TNodeID& AID) const = 0;
  // Every node of every bucket, buckets in table order, nodes in bucket order.
  virtual TNodes GetAllNodes() const = 0;
  // Back to one whole-range bucket; the local node stays.
  virtual void Clear() = 0;
};

class TRoutingTable : public IRoutingTable {
public:
  // A local node with a fresh random identifier, no host and port 0.
  TRoutingTable();
  explicit TRoutingTable(INodePtr ALocalNode);

  TBuckets GetBuckets() const override;
  size_t GetBucketsCount() const override;
  size_t GetNodesCount() const override;
  TNodes GetClosest(const TNodeID& ATarget) const override;
  INodePtr GetLocalNode() const override { return FLocalNode; }
  TOnAddNode GetOnAddNode() const override;
  void SetOnAddNode(TOnAddNode AOnAddNode) override;
  bool Add(const INodePtr& ANode) override;
  INodePtr FindNode(const TNodeID& AID) const override;
  bool ContainsNode(const TNodeID& AID) const override { return FindNode(AID) != nullptr; }
  TNodes GetAllNodes() const override;
  void Clear() override;

private:
  mutable std::recursive_mutex FTableLock;  // the buckets and the add callback
  TOnAddNode FOnAddNode;
  const INodePtr FLocalNode;
  TBuckets FBuckets;

  bool AddLocked(const INodePtr& ANode);
  // Replaces ABucket with its two halves and re-adds its nodes; false when it is too narrow to split.
  // ABucket is taken by value: its list entry is erased.
  bool Split(IBucketPtr ABucket);
};

}  // namespace DHT
