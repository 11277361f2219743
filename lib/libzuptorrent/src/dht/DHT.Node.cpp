/*
 * Implements the DHT node: its state comes from the failed count and the last-seen time, its token
 * sits behind a mutex while the counters are atomics, and its compact forms are built through the
 * DHT.Peer encoders, which give an empty string when the host is not numeric. The two static
 * helpers turn a compact node list into TNode objects and keep a lookup's closest set bounded.
 */
#include "DHT.Node.h"

#include "DHT.Peer.h"

namespace DHT {

TNode::TNode(const TNodeID& ANodeID, std::string AHost, uint16_t APort)
    : FHost(std::move(AHost)), FPort(APort), FID(ANodeID) {}

TNodeState TNode::GetState() const {
  // The failure count is checked first, so a node with 4 unanswered queries is bad even if it was
  // seen a minute ago.
  if (GetFailedCount() >= BadFailedCount) return TNodeState::nsBad;
  const Common::TTimePoint lastSeen = GetLastSeen();
  // A default time point means the time was never set; Seen is what sets it.
  if (lastSeen == Common::TTimePoint()) return TNodeState::nsNeverSeen;
  // For example, when MinutesBetween gives 14 the node is good, and when it gives 15 it is
  // questionable.
  return Common::MinutesBetween(Common::Now(), lastSeen) < GoodMinutes ? TNodeState::nsGood
                                                                        : TNodeState::nsQuestionable;
}

Basic::TUniString TNode::GetToken() const {
  std::lock_guard lock(FTokenLock);
  return FToken;
}

void TNode::SetToken(const Basic::TUniString& AToken) {
  std::lock_guard lock(FTokenLock);
  FToken = AToken;
}

void TNode::Seen() {
  SetFailedCount(0);
  SetLastSeen(Common::Now());
}

int32_t TNode::GetHashCode() const { return FID.AsUniString().GetHashCode(); }

int TNode::CompareTo(const INodePtr& AOther) const {
  if (!AOther) return 1;
  const Common::TTimePoint mine = GetLastSeen(), theirs = AOther->GetLastSeen();
  // This orders nodes by last-seen time, least recently seen first.
  return mine < theirs ? -1 : mine > theirs ? 1 : 0;
}

bool TNode::Equals(const INodePtr& AOther) const { return AOther && AOther->GetID() == FID; }

Basic::TUniString TNode::CompactAddress() const {
  return DHT::CompactAddress(FHost, FPort).value_or(Basic::TUniString());
}

Basic::TUniString TNode::CompactNode() const {
  return EncodeCompactNode(FID, TPeer(FHost, FPort)).value_or(Basic::TUniString());
}

TNodes TNode::FromCompactNode(const Basic::TUniString& ABuf, Net::TIPVersion AIPVersion) {
  TNodes result;
  for (const TCompactNode& entry : DecodeCompactNodes(ABuf, AIPVersion))
    result.push_back(std::make_shared<TNode>(entry.ID, entry.Address->GetHost(), entry.Address->GetPort()));
  return result;
}

TNodes TNode::CloserNodes(const TNodeID& ATarget, TClosestNodes& ACurrentNodes, const TNodes& ANewNodes,
                         size_t AMaxNodes) {
  TNodes result;
  for (const INodePtr& node : ANewNodes) {
    // The set is matched by identifier, so a node already present is skipped, and so is a later
    // duplicate within ANewNodes.
    if (ACurrentNodes.ContainsValue(node->GetID())) continue;
    TNodeID distance = node->GetID() ^ ATarget;
    if (ACurrentNodes.Count() >= AMaxNodes) {
      // The list is sorted by distance, so Last is the farthest entry, and a node at an equal
      // distance does not displace it. The Empty check covers AMaxNodes of 0: the empty set counts
      // as full, and nothing enters.
      if (ACurrentNodes.Empty() || !(distance < ACurrentNodes.Last().first)) continue;
      // Dropping the farthest entry before adding keeps the count at AMaxNodes.
      ACurrentNodes.Delete(ACurrentNodes.Count() - 1);
    }
    ACurrentNodes.Add(std::move(distance), node->GetID());
    result.push_back(node);
  }
  return result;
}

}  // namespace DHT
