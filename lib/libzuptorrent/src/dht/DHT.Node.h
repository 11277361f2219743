#pragma once
// TNode: a DHT node this node knows of: its identifier and address, when it was last heard from, how
// many queries to it went unanswered since, and the last announce token it gave us.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Basic.UniString.h"
#include "Common.SortedList.h"
#include "Common.TimeUtils.h"
#include "DHT.NodeID.h"
#include "DHT.h"
#include "Net.h"

namespace DHT {

enum class TNodeState : int32_t { nsNeverSeen = 0, nsGood = 1, nsQuestionable = 2, nsBad = 3 };

class INode;
using INodePtr = std::shared_ptr<INode>;
using TNodes = std::vector<INodePtr>;

// The closest set of a lookup: (distance, identifier) pairs sorted by distance (NodeIDComparer).
using TClosestNodes = Common::TSortedList<TNodeID, TNodeID>;

class INode {
public:
  virtual ~INode() = default;
  virtual TNodeState GetState() const = 0;
  virtual Basic::TUniString GetToken() const = 0;
  virtual void SetToken(const Basic::TUniString& AToken) = 0;
  virtual Common::TTimePoint GetLastSeen() const = 0;
  virtual void SetLastSeen(Common::TTimePoint AValue) = 0;
  virtual const TNodeID& GetID() const = 0;
  virtual int32_t GetFailedCount() const = 0;
  virtual void SetFailedCount(int32_t AValue) = 0;
  virtual const std::string& GetHost() const = 0;
  virtual uint16_t GetPort() const = 0;
  // Failed count 0, last seen now.
  virtual void Seen() = 0;
  virtual int32_t GetHashCode() const = 0;
  // By last-seen time: -1 earlier, 0 equal, 1 later; 1 against no node.
  virtual int CompareTo(const INodePtr& AOther) const = 0;
  // Same identifier; false against no node.
  virtual bool Equals(const INodePtr& AOther) const = 0;
  // The 6-byte compact address, empty when the host is not an IPv4 literal.
  virtual Basic::TUniString CompactAddress() const = 0;
  // The compact node of the host's family (26 bytes for IPv4, 38 for IPv6), empty when the host is not a
  // numeric address.
  virtual Basic::TUniString CompactNode() const = 0;
};

// Safe to use from several threads: the DHT thread marks nodes seen while lookups read their tokens.
class TNode : public INode {
public:
  // A node is good for this long after it was last seen; then questionable.
  static constexpr int32_t GoodMinutes = 15;
  // This many unanswered queries make a node bad.
  static constexpr int32_t BadFailedCount = 4;

  TNode(const TNodeID& ANodeID, std::string AHost, uint16_t APort);

  TNodeState GetState() const override;
  Basic::TUniString GetToken() const override;
  void SetToken(const Basic::TUniString& AToken) override;
  Common::TTimePoint GetLastSeen() const override { return FLastSeen.load(); }
  void SetLastSeen(Common::TTimePoint AValue) override { FLastSeen.store(AValue); }
  const TNodeID& GetID() const override { return FID; }
  int32_t GetFailedCount() const override { return FFailedCount.load(); }
  void SetFailedCount(int32_t AValue) override { FFailedCount.store(AValue); }
  const std::string& GetHost() const override { return FHost; }
  uint16_t GetPort() const override { return FPort; }
  void Seen() override;
  int32_t GetHashCode() const override;
  int CompareTo(const INodePtr& AOther) const override;
  bool Equals(const INodePtr& AOther) const override;
  Basic::TUniString CompactAddress() const override;
  Basic::TUniString CompactNode() const override;

  // The nodes of a compact node list of AIPVersion (26 or 38 bytes each), in order, as DecodeCompactNodes
  // reads it; EInvalidCompactNodesFormat when its length is not a multiple of the entry size.
  static TNodes FromCompactNode(const Basic::TUniString& ABuf, Net::TIPVersion AIPVersion = Net::TIPVersion::IPv4);

  // Offers ANewNodes, in order, to the closest set ACurrentNodes of at most AMaxNodes entries around
  // ATarget: a node already in the set is skipped, one nearer than the farthest entry of a full set takes
  // its place. Returns the nodes that entered the set, in the order met.
  static TNodes CloserNodes(const TNodeID& ATarget, TClosestNodes& ACurrentNodes, const TNodes& ANewNodes,
                            size_t AMaxNodes);

private:
  const std::string FHost;
  const uint16_t FPort;
  const TNodeID FID;
  std::atomic<int32_t> FFailedCount{0};
  std::atomic<Common::TTimePoint> FLastSeen{Common::TTimePoint()};
  mutable std::mutex FTokenLock;
  Basic::TUniString FToken;
};

}  // namespace DHT
