#pragma once
// TBucket: one range [FMin, FMax) of the identifier space with at most K nodes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Common.TimeUtils.h"
#include "DHT.Node.h"
#include "DHT.NodeID.h"

namespace DHT {

// The bucket capacity; also the size of every closest-node answer and closest set.
inline constexpr size_t K = 8;

class IBucket;
using IBucketPtr = std::shared_ptr<IBucket>;

class IBucket {
public:
  virtual ~IBucket() = default;
  virtual Common::TTimePoint GetLastChanged() const = 0;
  virtual void SetLastChanged(Common::TTimePoint AValue) = 0;
  virtual const TNodeID& GetMax() const = 0;
  virtual const TNodeID& GetMin() const = 0;
  // A snapshot of the nodes, in list order.
  virtual TNodes GetNodes() const = 0;
  virtual size_t GetNodesCount() const = 0;
  virtual INodePtr GetReplacement() const = 0;
  virtual void SetReplacement(const INodePtr& ANode) = 0;
  // Appends ANode while there is room, else replaces the last bad node; false when neither is possible.
  virtual bool Add(const INodePtr& ANode) = 0;
  // Puts the nodes into a fixed order (by object identity).
  virtual void Sort() = 0;
  virtual bool CanContain(const INodePtr& ANode) const = 0;
  virtual bool CanContain(const TNodeID& AID) const = 0;
  // A node with the same identifier is present.
  virtual bool Contains(const INodePtr& ANode) const = 0;
  virtual bool Contains(const TNodeID& AID) const = 0;
  // The position of that very node object, or -1.
  virtual int32_t IndexOf(const INodePtr& ANode) const = 0;
  // By lower bound.
  virtual int CompareTo(const IBucketPtr& ABucket) const = 0;
  // Both bounds equal.
  virtual bool Equals(const IBucketPtr& ABucket) const = 0;
  virtual int32_t GetHashCode() const = 0;
  virtual std::string ToString() const = 0;
};

// The node list has a lock of its own: the DHT thread changes it while other threads read it.
class TBucket : public IBucket {
public:
  // The whole identifier range [0, 2^160 - 1).
  TBucket();
  TBucket(const TNodeID& AMin, const TNodeID& AMax);

  Common::TTimePoint GetLastChanged() const override;
  void SetLastChanged(Common::TTimePoint AValue) override;
  const TNodeID& GetMax() const override { return FMax; }
  const TNodeID& GetMin() const override { return FMin; }
  TNodes GetNodes() const override;
  size_t GetNodesCount() const override;
  INodePtr GetReplacement() const override;
  void SetReplacement(const INodePtr& ANode) override;
  bool Add(const INodePtr& ANode) override;
  void Sort() override;
  bool CanContain(const INodePtr& ANode) const override;
  bool CanContain(const TNodeID& AID) const override;
  bool Contains(const INodePtr& ANode) const override;
  bool Contains(const TNodeID& AID) const override;
  int32_t IndexOf(const INodePtr& ANode) const override;
  int CompareTo(const IBucketPtr& ABucket) const override;
  bool Equals(const IBucketPtr& ABucket) const override;
  int32_t GetHashCode() const override;
  std::string ToString() const override;

private:
  mutable std::mutex FNodesLock;  // the nodes and the time of the last change
  Common::TTimePoint FLastChanged;
  const TNodeID FMin;
  const TNodeID FMax;
  TNodes FNodes;
  INodePtr FReplacement;
};

// The exclusive upper bound of the identifier space: the identifier whose 20 bytes are all 0xFF.
const TNodeID& MaxNodeID();

}  // namespace DHT
