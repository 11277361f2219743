/*
 * Exercises TNode and TRoutingTable. For TNode it covers state by age and failure count, compact
 * encodings and comparisons. For the table it covers bucket splitting toward the local identifier
 * and replacement of bad nodes in full remote buckets. It also checks duplicate refusal,
 * nearest-node queries, concurrent readers, and CloserNodes keeping the nearest of a stream. The
 * local node given to the table decides which bucket may split.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "DHT.Common.h"
#include "DHT.RoutingTable.h"
#include "DHTTestSupport.h"

using namespace DHT;
using Basic::TUniString;
using DHTTest::ID;
using DHTTest::MakeNode;
using namespace std::chrono_literals;

namespace {

// The local node has an empty host and port 0; only its identifier matters to the table.
std::shared_ptr<TRoutingTable> TableWithLocal(const TNodeID& ALocal) {
  return std::make_shared<TRoutingTable>(std::make_shared<TNode>(ALocal, "", 0));
}

}  // namespace

// A node is never seen until a last-seen time is stamped.
TEST(RoutingTableTest, NodeStateFollowsFailuresAndAge) {
  TNode node(ID(1), "10.0.0.1", 1);
  EXPECT_EQ(node.GetState(), TNodeState::nsNeverSeen);
  // Under fifteen minutes since last seen counts as good.
  node.SetLastSeen(Common::Now() - 14min - 59s);
  EXPECT_EQ(node.GetState(), TNodeState::nsGood);
  // At exactly fifteen minutes the node turns questionable.
  node.SetLastSeen(Common::Now() - 15min);
  EXPECT_EQ(node.GetState(), TNodeState::nsQuestionable);
  // Three failures alone do not make a node bad.
  node.SetFailedCount(3);
  EXPECT_EQ(node.GetState(), TNodeState::nsQuestionable);
  node.Seen();
  EXPECT_EQ(node.GetState(), TNodeState::nsGood);
  // A fourth failure makes it bad even though it was just seen.
  node.SetFailedCount(4);
  EXPECT_EQ(node.GetState(), TNodeState::nsBad);
  EXPECT_EQ(node.GetFailedCount(), 4);
}

TEST(RoutingTableTest, NodeCompactFormsAndComparisons) {
  const auto a = std::make_shared<TNode>(ID(0xAB, 0x01), "1.2.3.4", 6881);
  // Four IPv4 bytes 01 02 03 04 followed by port 6881 as big-endian 0x1AE1.
  EXPECT_EQ(a->CompactAddress().ToHexString(), "010203041AE1");
  EXPECT_EQ(a->CompactNode(), ID(0xAB, 0x01).AsUniString() + a->CompactAddress());
  // A host that is not an IP address has no compact form, so the compact node is empty.
  EXPECT_TRUE(std::make_shared<TNode>(ID(1), "router.example", 1)->CompactNode().Empty());

  const auto b = std::make_shared<TNode>(ID(0xAB, 0x01), "5.6.7.8", 1);
  // Equality goes by identifier only; the hosts differ.
  EXPECT_TRUE(a->Equals(b));
  EXPECT_FALSE(a->Equals(nullptr));
  // Any node orders above a null one.
  EXPECT_EQ(a->CompareTo(nullptr), 1);
  a->SetLastSeen(Common::Now() - 1min);
  b->Seen();
  // With equal identifiers, the node seen longer ago orders first.
  EXPECT_EQ(a->CompareTo(b), -1);
  EXPECT_EQ(b->CompareTo(a), 1);
  EXPECT_EQ(a->GetHashCode(), b->GetHashCode());

  // Two concatenated compact nodes (identifier plus compact address each) parse back into two
  // nodes.
  const TNodes nodes = TNode::FromCompactNode(a->CompactNode() + b->CompactNode());
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1]->GetHost(), "5.6.7.8");
  // Parsed nodes carry no last-seen time.
  EXPECT_EQ(nodes[1]->GetState(), TNodeState::nsNeverSeen);
  // 27 bytes is not a whole number of compact node entries, so parsing throws.
  EXPECT_THROW(TNode::FromCompactNode(TUniString::Create(27)), EInvalidCompactNodesFormat);
}

// A table built without a local node makes its own, good and 20 bytes long.
TEST(RoutingTableTest, FreshTableHasOneEmptyBucket) {
  TRoutingTable table;
  EXPECT_EQ(table.GetBucketsCount(), 1u);
  EXPECT_EQ(table.GetNodesCount(), 0u);
  EXPECT_TRUE(table.GetClosest(ID(5)).empty());
  EXPECT_EQ(table.GetLocalNode()->GetState(), TNodeState::nsGood);
  EXPECT_EQ(table.GetLocalNode()->GetID().AsUniString().Len(), 20);
  // The all-ones identifier lies outside the exclusive upper bound.
  EXPECT_FALSE(table.Add(MakeNode(MaxNodeID())));
}

TEST(RoutingTableTest, LocalBucketSplitsWhenFull) {
  auto table = TableWithLocal(ID(0x00, 0x01));
  int notified = 0;
  table->SetOnAddNode([&](const INodePtr&) { ++notified; });
  // Eight nodes fill the single bucket covering the whole range, so no split happens yet.
  for (uint8_t i = 0; i < 8; ++i) ASSERT_TRUE(table->Add(MakeNode(ID(0x80 + i))));
  EXPECT_EQ(table->GetBucketsCount(), 1u);

  // The ninth node splits the whole range into [0, mid) and [mid, max); all eight move to the upper half,
  // which is full and does not cover the local identifier, so a ninth upper node is refused.
  EXPECT_FALSE(table->Add(MakeNode(ID(0x90))));
  EXPECT_EQ(table->GetBucketsCount(), 2u);
  EXPECT_EQ(table->GetNodesCount(), 8u);
  // A lower node is taken by the half that covers the local identifier.
  EXPECT_TRUE(table->Add(MakeNode(ID(0x10))));
  EXPECT_EQ(table->GetNodesCount(), 9u);
  // Only accepted nodes are notified: the eight upper ones and 0x10, not the refused 0x90.
  EXPECT_EQ(notified, 9);
  // After the split, every node must sit in the bucket whose range covers it.
  for (const IBucketPtr& bucket : table->GetBuckets()) {
    for (const INodePtr& node : bucket->GetNodes()) EXPECT_TRUE(bucket->CanContain(node));
  }
}

TEST(RoutingTableTest, SplitsRepeatedlyTowardsTheLocalIdentifier) {
  auto table = TableWithLocal(ID(0x00, 0x01));
  // Nodes ever closer to the local identifier: each new one forces the local bucket to split again.
  for (uint8_t shift = 0; shift < 40; ++shift) {
    TUniString bytes = TUniString::Create(20);
    // Each identifier has one bit set, one step lower each time; for example, shift 9 sets byte 1
    // to 0x80 >> 1 = 0x40.
    bytes.SetByte(shift / 8, static_cast<uint8_t>(0x80 >> (shift % 8)));
    table->Add(MakeNode(TNodeID(bytes)));
  }
  EXPECT_EQ(table->GetNodesCount(), 40u);
  // Only the bucket holding the local identifier splits, so each halving toward it adds a bucket.
  EXPECT_GT(table->GetBucketsCount(), 30u);
  // Buckets cover the range without overlap.
  TBuckets buckets = table->GetBuckets();
  // Bucket CompareTo orders by range, so sorting lines buckets up from lowest to highest.
  std::sort(buckets.begin(), buckets.end(), [](auto A, auto B) { return A->CompareTo(B) < 0; });
  EXPECT_EQ(buckets.front()->GetMin(), TNodeID(0u));
  EXPECT_EQ(buckets.back()->GetMax(), MaxNodeID());
  // Maxima are exclusive, so adjacent buckets share the boundary and leave no gap.
  for (size_t i = 1; i < buckets.size(); ++i) EXPECT_EQ(buckets[i - 1]->GetMax(), buckets[i]->GetMin());
}

TEST(RoutingTableTest, FullRemoteBucketReplacesOnlyItsLastBadNode) {
  auto table = TableWithLocal(ID(0x00, 0x01));
  TNodes upper;
  for (uint8_t i = 0; i < 8; ++i) upper.push_back(MakeNode(ID(0x80 + i)));
  for (const INodePtr& node : upper) table->Add(node);
  table->Add(MakeNode(ID(0x10)));  // splits
  ASSERT_EQ(table->GetBucketsCount(), 2u);

  // The full upper bucket has no bad node, so the newcomer is refused.
  EXPECT_FALSE(table->Add(MakeNode(ID(0xC0))));
  upper[2]->SetFailedCount(4);
  upper[5]->SetFailedCount(4);
  const INodePtr fresh = MakeNode(ID(0xC1));
  EXPECT_TRUE(table->Add(fresh));
  // Of the two bad nodes, the one later in the bucket is replaced and the earlier one stays.
  EXPECT_EQ(table->FindNode(upper[5]->GetID()), nullptr);
  EXPECT_EQ(table->FindNode(upper[2]->GetID()), upper[2]);
  EXPECT_EQ(table->FindNode(fresh->GetID()), fresh);
  // The remaining bad node is replaced next.
  EXPECT_TRUE(table->Add(MakeNode(ID(0xC2))));  // now the other bad one goes
  EXPECT_FALSE(table->ContainsNode(upper[2]->GetID()));
  // With no bad node left, the bucket refuses again.
  EXPECT_FALSE(table->Add(MakeNode(ID(0xC3))));
}

TEST(RoutingTableTest, DuplicateIdentifierIsRefusedWithoutNotification) {
  TRoutingTable table;
  int notified = 0;
  table.SetOnAddNode([&](const INodePtr&) { ++notified; });
  const INodePtr first = MakeNode(ID(0x42), 1, 1);
  EXPECT_TRUE(table.Add(first));
  EXPECT_FALSE(table.Add(MakeNode(ID(0x42), 1, 2)));
  EXPECT_EQ(notified, 1);
  // The first registration is kept; the second node with the same identifier does not overwrite
  // it.
  EXPECT_EQ(table.FindNode(ID(0x42))->GetPort(), 1);
  table.Clear();
  EXPECT_EQ(table.GetNodesCount(), 0u);
  // Clear returns the table to one empty bucket.
  EXPECT_EQ(table.GetBucketsCount(), 1u);
}

TEST(RoutingTableTest, GetClosestReturnsTheEightNearestNearestFirst) {
  auto table = TableWithLocal(TNodeID::New());
  std::vector<TNodeID> ids;
  while (table->GetNodesCount() < 20) {
    const TNodeID id = TNodeID::New();
    // Only identifiers the table accepted are compared, since full remote buckets may refuse some.
    if (table->Add(MakeNode(id))) ids.push_back(id);
  }
  const TNodeID target = TNodeID::New();
  // Sorts by XOR distance to the target, nearest first, which GetClosest must reproduce.
  std::sort(ids.begin(), ids.end(), [&](const TNodeID& A, const TNodeID& B) { return (A ^ target) < (B ^ target); });
  const TNodes closest = table->GetClosest(target);
  ASSERT_EQ(closest.size(), K);
  for (size_t i = 0; i < K; ++i) EXPECT_EQ(closest[i]->GetID(), ids[i]) << i;
  // A node whose identifier is the target comes first, bad or not.
  table->FindNode(ids[12])->SetFailedCount(10);
  EXPECT_EQ(table->GetClosest(ids[12]).front()->GetID(), ids[12]);
}

TEST(RoutingTableTest, BucketAddSortAndIndex) {
  TBucket bucket(ID(0x10), ID(0x20));
  EXPECT_TRUE(bucket.CanContain(ID(0x10)));
  // The lower bound is inclusive and the upper bound exclusive.
  EXPECT_FALSE(bucket.CanContain(ID(0x20)));
  EXPECT_THROW(bucket.CanContain(INodePtr()), Basic::EAssertionFailed);
  TNodes nodes;
  for (uint8_t i = 0; i < 8; ++i) {
    nodes.push_back(MakeNode(ID(0x10, i)));
    EXPECT_TRUE(bucket.Add(nodes.back()));
  }
  // A bucket holds at most eight nodes.
  EXPECT_FALSE(bucket.Add(MakeNode(ID(0x11))));
  EXPECT_EQ(bucket.IndexOf(nodes[3]), 3);
  // IndexOf matches the same node object, so a new node with an equal identifier is not found.
  EXPECT_EQ(bucket.IndexOf(MakeNode(ID(0x10, 3))), -1);
  // Contains matches by identifier, unlike IndexOf.
  EXPECT_TRUE(bucket.Contains(MakeNode(ID(0x10, 3))));
  bucket.Sort();
  const TNodes once = bucket.GetNodes();
  bucket.Sort();
  // Sorting an already sorted bucket leaves the order unchanged.
  EXPECT_EQ(bucket.GetNodes(), once);
  // Bucket equality goes by range only; the empty bucket equals the filled one.
  EXPECT_TRUE(bucket.Equals(std::make_shared<TBucket>(ID(0x10), ID(0x20))));
  EXPECT_LT(bucket.CompareTo(std::make_shared<TBucket>(ID(0x20), ID(0x30))), 0);
}

TEST(RoutingTableTest, ReadersOnOtherThreadsWhileNodesAreAdded) {
  auto table = TableWithLocal(TNodeID::New());
  std::atomic<bool> done{false};
  std::atomic<int> badAnswers{0};
  auto reader = [&] {
    while (!done) {
      const TNodeID target = TNodeID::New();
      const TNodes closest = table->GetClosest(target);
      // Each reader checks three things: at most K results, results ordered by distance, and no
      // more nodes than the buckets can hold.
      if (closest.size() > K) ++badAnswers;
      for (size_t i = 1; i < closest.size(); ++i)
        if ((closest[i - 1]->GetID() ^ target) > (closest[i]->GetID() ^ target)) ++badAnswers;
      if (table->GetAllNodes().size() > table->GetBucketsCount() * K) ++badAnswers;
    }
  };
  std::thread r1(reader), r2(reader);
  for (int i = 0; i < 3000; ++i) {
    const INodePtr node = MakeNode(TNodeID::New());
    table->Add(node);
    // Every seventh node is marked bad after insertion, so later adds can replace it while readers
    // run.
    if (i % 7 == 0) node->SetFailedCount(4);
  }
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(badAnswers, 0);
  EXPECT_GT(table->GetNodesCount(), 50u);
}

TEST(RoutingTableTest, CloserNodesKeepsTheNearestOfAStream) {
  const TNodeID target = ID(0x00);
  TClosestNodes closest(NodeIDComparer());
  // Distances to target 0 are the identifiers themselves.
  const TNodes first = {MakeNode(ID(0x50)), MakeNode(ID(0x30)), MakeNode(ID(0x40))};
  // The empty set of three takes all three, and they come back in input order.
  EXPECT_EQ(TNode::CloserNodes(target, closest, first, 3), first);
  // Already present: skipped; farther than the farthest of a full set: skipped; nearer: replaces it.
  const TNodes second = {MakeNode(ID(0x30)), MakeNode(ID(0x60)), MakeNode(ID(0x10)), MakeNode(ID(0x20))};
  // 0x30 is already present and is skipped. 0x60 is farther than the farthest kept (0x50) and is
  // skipped. 0x10 then displaces 0x50, and 0x20 displaces 0x40.
  const TNodes entered = TNode::CloserNodes(target, closest, second, 3);
  ASSERT_EQ(entered.size(), 2u);
  EXPECT_EQ(entered[0], second[2]);
  EXPECT_EQ(entered[1], second[3]);
  // Values are held ascending by distance.
  EXPECT_EQ(closest.Values(), (std::vector<TNodeID>{ID(0x10), ID(0x20), ID(0x30)}));
}
