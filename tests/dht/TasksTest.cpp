// The tasks against a scripted network: the send function records each query, and the test answers or
// times it out the way the message loop would.

#include <gtest/gtest.h>

#include "DHT.RoutingTable.h"
#include "DHT.Tasks.h"
#include "DHTTestSupport.h"

using namespace DHT;
using Basic::TUniString;
using DHTTest::ID;
using DHTTest::MakeNode;

namespace {

// Records every message a task sends, together with its completion callback. Tests then report a
// query by its index, either with a response or with none for a time-out. The callback runs
// synchronously inside that call.
class TScriptedNetwork {
public:
  // One recorded send; Done marks it reported so no query is reported twice.
  struct TSent {
    INodePtr Node;
    IQueryMessagePtr Query;
    TOnSent OnSent;
    bool Done = false;
  };
  // Indexes follow send order, which the tests use to address queries.
  std::vector<TSent> FSent;

  TOnSendMessage SendFunction() {
    // The lambda captures this, so the network must outlive every task given the function.
    return [this](const INodePtr& ANode, const IMessagePtr& AMsg, TOnSent AOnSent) {
      FSent.push_back({ANode, std::dynamic_pointer_cast<IQueryMessage>(AMsg), std::move(AOnSent)});
    };
  }
  // Passing the response signals that the node answered.
  void Answer(size_t AIndex, const IResponseMessagePtr& AResponse) { Report(AIndex, AResponse); }
  // A null response is what the tasks see as a time-out.
  void TimeOut(size_t AIndex) { Report(AIndex, nullptr); }
  // Times out every query still open; returns how many there were.
  size_t TimeOutAll() {
    size_t count = 0;
    // Indexing keeps the loop valid if a callback records a new send, and re-reading size() times
    // such sends out too.
    for (size_t i = 0; i < FSent.size(); ++i)
      if (!FSent[i].Done) {
        TimeOut(i);
        ++count;
      }
    return count;
  }
  // Indexes of sends not yet answered or timed out, in send order.
  std::vector<size_t> Open() const {
    std::vector<size_t> result;
    for (size_t i = 0; i < FSent.size(); ++i)
      if (!FSent[i].Done) result.push_back(i);
    return result;
  }
  // Counts by query name over every send, reported or not.
  size_t CountOf(const char* AQueryName) const {
    return static_cast<size_t>(std::count_if(FSent.begin(), FSent.end(), [&](const TSent& A) {
      return A.Query->GetQueryName() == AQueryName;
    }));
  }

private:
  void Report(size_t AIndex, const IResponseMessagePtr& AResponse) {
    // at() throws on an index that was never sent.
    TSent& sent = FSent.at(AIndex);
    ASSERT_FALSE(sent.Done);
    // Done is set before the callback so anything it triggers sees the query as closed.
    sent.Done = true;
    // The event carries the node's host and port with the query and the response, which is null on
    // time-out.
    sent.OnSent(std::make_shared<TSendQueryEventArgs>(sent.Node->GetHost(), sent.Node->GetPort(), sent.Query, AResponse));
  }
};

// Fixture with the local identifier and info hash used across tests; the table's local node has no
// address.
class TasksTest : public ::testing::Test {
protected:
  TScriptedNetwork FNet;
  const TNodeID FLocalID = ID(0x00, 0x01);
  const TNodeID FInfoHash = ID(0x40);
  std::shared_ptr<TRoutingTable> FTable = std::make_shared<TRoutingTable>(std::make_shared<TNode>(FLocalID, "", 0));
  // Counts completion callbacks of tasks passed through Prepare.
  int FCompletions = 0;
  TPeers FPeers;

  TOnGetClosest Closest() {
    // Reads the table at call time, so nodes added after a task is built are still found.
    return [this](const TNodeID& ATarget) { return FTable->GetClosest(ATarget); };
  }
  template <typename T>
  std::shared_ptr<T> Prepare(std::shared_ptr<T> ATask) {
    // A zero pause lets each Sync move straight on to the next subtask.
    ATask->SetSubtaskPause(std::chrono::milliseconds(0));
    ATask->SetOnCompleted([this](const ITaskPtr&, const ICompleteEventArgsPtr&) { ++FCompletions; });
    // Only tasks that find peers have SetOnPeersFound; peers are appended in the order reported.
    if constexpr (std::is_base_of_v<IFindPeersTask, T>)
      ATask->SetOnPeersFound([this](const TPeers& APeers) { FPeers.insert(FPeers.end(), APeers.begin(), APeers.end()); });
    return ATask;
  }
  std::shared_ptr<TGetPeersTask> Lookup() {
    return Prepare(std::make_shared<TGetPeersTask>(FLocalID, FInfoHash, FNet.SendFunction(), Closest()));
  }
  // A get_peers answer to query AIndex; nodes and values may both be given, as other clients do.
  IResponseMessagePtr GetPeersAnswer(size_t AIndex, const TUniString& AToken, const TNodes& ANodes,
                                     const TPeers& APeers = {}) {
    // The "id" is the identifier of the node that was asked in query AIndex.
    const auto r = Basic::BencodedDictionary();
    r->Add("id", Basic::BencodedString(FNet.FSent.at(AIndex).Node->GetID().AsUniString()));
    TUniString nodes, nodes6;
    // Each node goes to "nodes" or "nodes6" by the IP version of its host.
    for (const INodePtr& node : ANodes) (HostIPVersion(node->GetHost()) == Net::TIPVersion::IPv4 ? nodes : nodes6) += node->CompactNode();
    if (!nodes.Empty()) r->Add("nodes", Basic::BencodedString(nodes));
    if (!nodes6.Empty()) r->Add("nodes6", Basic::BencodedString(nodes6));
    // An empty AToken omits the key, so the node answers without a token.
    if (!AToken.Empty()) r->Add("token", Basic::BencodedString(AToken));
    if (!APeers.empty()) {
      const auto values = Basic::BencodedList();
      for (const IPeerPtr& peer : APeers)
        values->Add(Basic::BencodedString(CompactAddress(peer->GetHost(), peer->GetPort())
                                              .value_or(CompactAddress6(peer->GetHost(), peer->GetPort()).value_or(""))));
      r->Add("values", values);
    }
    const auto dict = Basic::BencodedDictionary();
    dict->Add("r", r);
    // The transaction identifier is echoed from the query so the response matches it.
    dict->Add("t", Basic::BencodedString(FNet.FSent[AIndex].Query->GetTransactionID()));
    dict->Add("y", Basic::BencodedString(TUniString("r")));
    return std::make_shared<TGetPeersResponse>(dict, FNet.FSent[AIndex].Query);
  }
};

}  // namespace

TEST_F(TasksTest, SendQueryTaskRetriesTwiceThenReportsTheTimeOut) {
  const INodePtr target = MakeNode(ID(0x10));
  const auto ping = std::make_shared<TPing>(FLocalID);
  const auto task = std::make_shared<TSendQueryTask>(FNet.SendFunction(), ping, target);
  ISendQueryEventArgsPtr outcome;
  task->SetOnCompleted([&](const ITaskPtr& ATask, const ICompleteEventArgsPtr& AArgs) {
    EXPECT_EQ(ATask, task);
    outcome = std::dynamic_pointer_cast<ISendQueryEventArgs>(AArgs);
  });
  // Three attempts in all: the first sending and two retries.
  for (int attempt = 0; attempt < 3; ++attempt) {
    task->Sync();
    ASSERT_EQ(FNet.FSent.size(), static_cast<size_t>(attempt + 1));
    EXPECT_TRUE(task->IsBusy());  // the query is out
    // While a query is out, Sync does not send again.
    task->Sync();                 // no second sending while it waits
    EXPECT_EQ(FNet.FSent.size(), static_cast<size_t>(attempt + 1));
    EXPECT_EQ(FNet.FSent.back().Query, ping);  // the same query, the same transaction identifier
    FNet.TimeOut(FNet.FSent.size() - 1);
    EXPECT_FALSE(task->IsBusy());
    // Only the third time-out completes the task.
    EXPECT_EQ(task->GetCompleted(), attempt == 2);
  }
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->GetTimedOut());
  // Each time-out adds one failure: three in all.
  EXPECT_EQ(target->GetFailedCount(), 3);
}

TEST_F(TasksTest, SendQueryTaskCompletesWithTheResponse) {
  const INodePtr target = MakeNode(ID(0x10));
  // Starting from two failures, one time-out adds one more.
  target->SetFailedCount(2);
  const auto task = std::make_shared<TSendQueryTask>(FNet.SendFunction(), std::make_shared<TPing>(FLocalID), target);
  ISendQueryEventArgsPtr outcome;
  task->SetOnCompleted([&](const ITaskPtr&, const ICompleteEventArgsPtr& AArgs) {
    outcome = std::dynamic_pointer_cast<ISendQueryEventArgs>(AArgs);
  });
  task->Sync();
  FNet.TimeOut(0);
  task->Sync();
  // The answer comes to the second sending, index 1.
  FNet.Answer(1, std::make_shared<TPingResponse>(target->GetID(), "t"));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->GetTimedOut());
  EXPECT_EQ(target->GetFailedCount(), 3);  // the one time-out counts; the answer only stamps last-seen
  EXPECT_NE(target->GetLastSeen(), Common::TTimePoint());
}

// The first Sync finds no node to ask; the second sees nothing pending and completes.
TEST_F(TasksTest, LookupWithAnEmptyTableCompletesAtItsSecondStep) {
  const auto lookup = Lookup();
  lookup->Sync();
  EXPECT_FALSE(lookup->GetCompleted());
  lookup->Sync();
  EXPECT_TRUE(lookup->GetCompleted());
  EXPECT_EQ(FCompletions, 1);
  EXPECT_TRUE(FNet.FSent.empty());
}

TEST_F(TasksTest, LookupWhoseNodesAllTimeOutKeepsNoneAndTheAnnounceSendsNothing) {
  // Eight nodes near the info hash, on ports 1 to 8.
  for (uint8_t i = 0; i < 8; ++i) FTable->Add(MakeNode(ID(0x40, i + 1), i + 1));
  const auto announce =
      Prepare(std::make_shared<TAnnounceTask>(FLocalID, FInfoHash, 6881, FNet.SendFunction(), Closest()));
  announce->Sync();  // creates the lookup
  size_t timedOut = 0;
  // Bounded so a task that never completes fails the test instead of looping.
  for (int step = 0; step < 10 && !announce->GetCompleted(); ++step) {
    announce->Sync();
    timedOut += FNet.TimeOutAll();
  }
  EXPECT_TRUE(announce->GetCompleted());
  // Each of the eight is sent three times, as the retries of a silent node.
  EXPECT_EQ(FNet.CountOf("get_peers"), 24u);  // three sendings to each of the eight
  EXPECT_EQ(timedOut, 24u);
  // No node answered, so none gave a token and no announce goes out.
  EXPECT_EQ(FNet.CountOf("announce_peer"), 0u);
  for (const INodePtr& node : FTable->GetAllNodes()) EXPECT_EQ(node->GetFailedCount(), 3);
}

TEST_F(TasksTest, LookupFollowsCloserNodesKeepsAnsweringNodesAndReportsPeers) {
  // The one node in the table, and the only one asked at first.
  const INodePtr far = MakeNode(ID(0x7F), 1);
  FTable->Add(far);
  const auto lookup = Lookup();
  lookup->Sync();
  ASSERT_EQ(FNet.FSent.size(), 1u);
  EXPECT_EQ(FNet.FSent[0].Node, far);
  const INodePtr nearer = MakeNode(ID(0x41), 2), nearest = MakeNode(ID(0x40, 0x01), 3);
  const IPeerPtr peerA = std::make_shared<TPeer>("10.1.0.1", 1001), peerB = std::make_shared<TPeer>("10.1.0.2", 1002);
  // Values and nodes together: the peers are reported at once and the walk goes on with the nodes.
  FNet.Answer(0, GetPeersAnswer(0, "tok-far", {nearer, nearest}, {peerA}));
  ASSERT_EQ(FPeers.size(), 1u);
  EXPECT_EQ(FPeers[0]->CompactPeer(), peerA->CompactPeer());
  // The token is kept on the node that answered.
  EXPECT_EQ(far->GetToken(), "tok-far");
  lookup->Sync();
  // The next Sync asks both named nodes, nearer first.
  ASSERT_EQ(FNet.FSent.size(), 3u);
  EXPECT_EQ(FNet.FSent[1].Node->GetID(), nearer->GetID());
  EXPECT_EQ(FNet.FSent[2].Node->GetID(), nearest->GetID());
  // The nearest answers with a second peer; the nearer stays silent.
  FNet.Answer(2, GetPeersAnswer(2, "tok-nearest", {}, {peerB}));
  ASSERT_EQ(FPeers.size(), 2u);
  // The silent node's query times out three times, and each Sync sends it again until the attempts
  // run out.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_EQ(FNet.Open().size(), 1u);
    FNet.TimeOut(FNet.Open()[0]);
    lookup->Sync();
  }
  EXPECT_TRUE(lookup->GetCompleted());
  // Nodes that answered, nearest first; the silent one is gone.
  const TNodes queried = lookup->GetQueriedNodes();
  ASSERT_EQ(queried.size(), 2u);
  EXPECT_EQ(queried[0]->GetID(), nearest->GetID());
  EXPECT_EQ(queried[0]->GetToken(), "tok-nearest");
  // far answered and is kept, ranked behind the nearer-by-distance node.
  EXPECT_EQ(queried[1], far);
}

// IPv4 and IPv6 nodes are walked apart: each family keeps its own K closest, answers name nodes of both
// ("nodes", "nodes6"), IPv6 peers come in 18-byte values, and the announce goes to the nodes of both.
TEST_F(TasksTest, LookupWalksBothFamiliesApartAndTheAnnounceReachesBoth) {
  // IPv6 nodes under 2001:db8:: on port 6881.
  const auto node6 = [](const TNodeID& AID, int AHost) {
    return std::make_shared<TNode>(AID, "2001:db8::" + std::to_string(AHost), 6881);
  };
  const INodePtr far4 = MakeNode(ID(0x7F), 1), far6 = node6(ID(0x7E), 1);
  FTable->Add(far4);
  // A second table holds the IPv6 node so each family has its own K closest.
  const auto lookup6 = std::make_shared<TRoutingTable>(std::make_shared<TNode>(FLocalID, "", 0));
  lookup6->Add(far6);
  const auto announce = Prepare(std::make_shared<TAnnounceTask>(
      FLocalID, FInfoHash, 51413, FNet.SendFunction(), [&](const TNodeID& ATarget) {
        // The closest list joins both tables' results.
        TNodes result = FTable->GetClosest(ATarget);
        for (const INodePtr& node : lookup6->GetClosest(ATarget)) result.push_back(node);
        return result;
      }));
  announce->Sync();
  // The first Sync sets up the lookup; the second sends to both nodes.
  announce->Sync();
  ASSERT_EQ(FNet.FSent.size(), 2u);
  // Which family is sent first is not fixed, so the index is found.
  const size_t at4 = FNet.FSent[0].Node == far4 ? 0 : 1, at6 = 1 - at4;
  ASSERT_EQ(FNet.FSent[at6].Node, far6);
  // The IPv4 node names ten IPv4 nodes and eight IPv6 ones, all nearer than the nodes asked: each family
  // asks the eight nearest of its own, which the other family's nodes do not crowd out.
  TNodes named;
  for (uint8_t i = 1; i <= 10; ++i) named.push_back(MakeNode(ID(0x40, i), static_cast<uint8_t>(10 + i)));
  for (uint8_t i = 1; i <= 8; ++i) named.push_back(node6(ID(0x41, i), 10 + i));
  const IPeerPtr peer6 = std::make_shared<TPeer>("2001:db8::99", 6882);
  // Each answers while still among its family's nearest queried, so both are kept for the announce.
  FNet.Answer(at6, GetPeersAnswer(at6, "tok6", {}, {peer6, std::make_shared<TPeer>("::", 1)}));
  FNet.Answer(at4, GetPeersAnswer(at4, "tok4", named));
  ASSERT_EQ(FPeers.size(), 1u);  // the wildcard is no peer
  EXPECT_EQ(FPeers[0]->GetHost(), "2001:db8::99");
  EXPECT_EQ(FPeers[0]->GetPort(), 6882);
  // The next Sync asks the eight nearest IPv4 nodes of the ten, and all eight IPv6 ones.
  announce->Sync();
  size_t asked4 = 0, asked6 = 0;
  for (size_t i = 2; i < FNet.FSent.size(); ++i)
    ++(HostIPVersion(FNet.FSent[i].Node->GetHost()) == Net::TIPVersion::IPv4 ? asked4 : asked6);
  EXPECT_EQ(asked4, 8u);
  EXPECT_EQ(asked6, 8u);
  // All open queries answer with no token and no nodes, which ends the walk.
  for (size_t i : FNet.Open()) FNet.Answer(i, GetPeersAnswer(i, "", {}));
  announce->Sync();
  // One Sync completes the lookup; the next sends the announces.
  announce->Sync();
  // The two nodes that gave a token get the announce, one of each family.
  std::vector<std::pair<INodePtr, TUniString>> announced;
  for (const auto& sent : FNet.FSent)
    if (const auto query = std::dynamic_pointer_cast<IAnnouncePeer>(sent.Query)) announced.emplace_back(sent.Node, query->GetToken());
  ASSERT_EQ(announced.size(), 2u);
  // Sorting by token removes any dependence on send order.
  std::sort(announced.begin(), announced.end(), [](const auto& A, const auto& B) { return A.second < B.second; });
  EXPECT_EQ(announced[0].first, far4);
  EXPECT_EQ(announced[0].second, "tok4");
  EXPECT_EQ(announced[1].first, far6);
  EXPECT_EQ(announced[1].second, "tok6");
}

// A malformed list in an answer drops the whole answer: no token kept, no peer reported, no node asked.
TEST_F(TasksTest, AnswerWithAMalformedListIsDroppedWhole) {
  // Each case puts one malformed list beside otherwise valid keys.
  const struct {
    const char* Name;
    const char* Key;
    TUniString Value;  // bencoded
  } cases[] = {
      {"nodes6 of 37 bytes", "nodes6", "37:" + TUniString::Create(0x41, 37)},
      {"nodes6 of 39 bytes", "nodes6", "39:" + TUniString::Create(0x41, 39)},
      {"nodes of 38 bytes", "nodes", "38:" + TUniString::Create(0x41, 38)},
      {"values entry of 17 bytes", "values", "l18:" + TUniString::Create(0x20, 18) + "17:" + TUniString::Create(0x20, 17) + "e"},
      {"values entry an integer", "values", "l18:" + TUniString::Create(0x20, 18) + "i1ee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts over with no sends, no peers and a table of one node.
    FNet.FSent.clear();
    FPeers.clear();
    const INodePtr node = MakeNode(ID(0x7F), 1);
    FTable->Clear();
    FTable->Add(node);
    const auto lookup = Lookup();
    lookup->Sync();
    ASSERT_EQ(FNet.FSent.size(), 1u);
    // Beside the malformed list, a well-formed IPv6 node (unless nodes6 is the malformed one).
    const auto r = Basic::BencodedDictionary();
    r->Add("id", Basic::BencodedString(ID(0x7F).AsUniString()));
    // Parses the bencoded text and takes its first element as the value for the key.
    r->Add(c.Key, Basic::BencodeParse(c.Value)->Childs().at(0));
    if (std::string(c.Key) != "nodes6")
      r->Add("nodes6", Basic::BencodedString(ID(0x41).AsUniString() +
                                             Basic::UniStringFromHex("20010DB80000000000000000000000021AE1")));
    r->Add("token", Basic::BencodedString(TUniString("tok")));
    const auto dict = Basic::BencodedDictionary();
    dict->Add("r", r);
    dict->Add("t", Basic::BencodedString(FNet.FSent[0].Query->GetTransactionID()));
    dict->Add("y", Basic::BencodedString(TUniString("r")));
    const auto response = std::make_shared<TGetPeersResponse>(dict, FNet.FSent[0].Query);
    // The error raised while reading the answer comes out through Report.
    EXPECT_ANY_THROW(FNet.Answer(0, response));
    EXPECT_TRUE(node->GetToken().Empty());
    EXPECT_TRUE(FPeers.empty());
    lookup->Sync();
    // No node from the answer is asked.
    EXPECT_EQ(FNet.FSent.size(), 1u);
  }
}

TEST_F(TasksTest, AnnounceGoesOnlyToNodesThatGaveAToken) {
  const INodePtr withToken = MakeNode(ID(0x41), 1), withoutToken = MakeNode(ID(0x42), 2);
  FTable->Add(withToken);
  FTable->Add(withoutToken);
  const auto announce =
      Prepare(std::make_shared<TAnnounceTask>(FLocalID, FInfoHash, 51413, FNet.SendFunction(), Closest()));
  const IPeerPtr peer = std::make_shared<TPeer>("10.1.0.1", 1001);
  announce->Sync();
  announce->Sync();
  ASSERT_EQ(FNet.FSent.size(), 2u);
  for (size_t i = 0; i < 2; ++i)
    FNet.Answer(i, GetPeersAnswer(i, FNet.FSent[i].Node == withToken ? "secret" : "", {}, {peer}));
  // The same peer from two answers is reported twice.
  EXPECT_EQ(FPeers.size(), 2u);  // the lookup's peers come out of the announce
  announce->Sync();               // the lookup completes; the announce is queued and sent
  ASSERT_EQ(FNet.FSent.size(), 3u);
  const auto announcePeer = std::dynamic_pointer_cast<IAnnouncePeer>(FNet.FSent[2].Query);
  ASSERT_TRUE(announcePeer);
  EXPECT_EQ(FNet.FSent[2].Node, withToken);
  EXPECT_EQ(announcePeer->GetToken(), "secret");
  EXPECT_EQ(announcePeer->GetPort(), 51413);
  EXPECT_EQ(announcePeer->GetInfoHash(), FInfoHash);
  // The announce task completes only once the announce_peer query is answered.
  EXPECT_FALSE(announce->GetCompleted());
  FNet.Answer(2, std::make_shared<TAnnouncePeerResponse>(withToken->GetID(), "t"));
  announce->Sync();
  EXPECT_TRUE(announce->GetCompleted());
  // Only the announce task was prepared, so only its completion is counted.
  EXPECT_EQ(FCompletions, 1);
}

TEST_F(TasksTest, ResetLookupStartsAFreshWalk) {
  const INodePtr node = MakeNode(ID(0x41));
  FTable->Add(node);
  const auto lookup = Lookup();
  lookup->Sync();
  FNet.Answer(0, GetPeersAnswer(0, "tok", {}));
  lookup->Sync();
  ASSERT_TRUE(lookup->GetCompleted());
  // Reset clears the completion and the queried nodes, but the table still holds the node.
  lookup->Reset();
  EXPECT_FALSE(lookup->GetCompleted());
  EXPECT_EQ(lookup->GetQueriedNodesCount(), 0u);
  lookup->Sync();  // the same node is asked again
  ASSERT_EQ(FNet.FSent.size(), 2u);
  EXPECT_EQ(FNet.FSent[1].Node, node);
  EXPECT_FALSE(lookup->GetCompleted());
}

TEST_F(TasksTest, ResetFromTheCompletionCallbackLeavesARunnableTask) {
  const auto lookup = Lookup();
  // Replaces the callback set by Lookup, so it counts completions itself.
  lookup->SetOnCompleted([&](const ITaskPtr& ATask, const ICompleteEventArgsPtr&) {
    ++FCompletions;
    ATask->Reset();
  });
  lookup->Sync();
  // With an empty table the second Sync completes and the callback resets the task.
  lookup->Sync();
  EXPECT_EQ(FCompletions, 1);
  FTable->Add(MakeNode(ID(0x41)));
  // The node added after the reset is found through Closest on this first step.
  lookup->Sync();  // a first step again: the new node is asked
  EXPECT_EQ(FNet.FSent.size(), 1u);
  EXPECT_FALSE(lookup->GetCompleted());
}

TEST_F(TasksTest, RefreshOfAnEmptyBucketCompletesAtOnce) {
  // An empty bucket gives the refresh nothing to ask.
  const auto refresh =
      Prepare(std::make_shared<TRefreshBucketTask>(FLocalID, std::make_shared<TBucket>(), FNet.SendFunction()));
  refresh->Sync();
  EXPECT_TRUE(refresh->GetCompleted());
  EXPECT_TRUE(FNet.FSent.empty());
}

TEST_F(TasksTest, RefreshAsksTheNextNodeWhenOneStaysSilent) {
  const auto bucket = std::make_shared<TBucket>();
  for (uint8_t i = 1; i <= 3; ++i) bucket->Add(MakeNode(ID(0x10 * i), i));
  // Sorting fixes the order in which the refresh asks nodes.
  bucket->Sort();
  const TNodes order = bucket->GetNodes();
  const auto refresh = Prepare(std::make_shared<TRefreshBucketTask>(FLocalID, bucket, FNet.SendFunction()));
  // The first Sync sets up the work; sending starts with the next.
  refresh->Sync();
  for (int attempt = 0; attempt < 3; ++attempt) {
    refresh->Sync();
    ASSERT_EQ(FNet.FSent.size(), static_cast<size_t>(attempt + 1));
    EXPECT_EQ(FNet.FSent.back().Node, order[0]);
    // The target of a refresh query is the queried node's own identifier.
    EXPECT_EQ(std::dynamic_pointer_cast<IFindNode>(FNet.FSent.back().Query)->GetTarget(), order[0]->GetID());
    FNet.TimeOut(FNet.FSent.size() - 1);
  }
  // After three time-outs of the first node the refresh is still going.
  EXPECT_FALSE(refresh->GetCompleted());
  refresh->Sync();
  ASSERT_EQ(FNet.FSent.size(), 4u);
  EXPECT_EQ(FNet.FSent[3].Node, order[1]);
  // Any answer, even one naming no nodes, completes the refresh.
  FNet.Answer(3, std::make_shared<TFindNodeResponse>(order[1]->GetID(), "t", TAnswerNodes{std::vector<TUniString>{}, {}}));
  EXPECT_TRUE(refresh->GetCompleted());
  EXPECT_EQ(FCompletions, 1);
}

TEST_F(TasksTest, BootstrapWalkAsksEveryEndpointThenTheClosestNodesNamed) {
  // Bootstrap endpoints have zero identifiers; only their addresses matter here.
  const TNodes endpoints = {MakeNode(TNodeID(0u), 1), MakeNode(TNodeID(0u), 2)};
  const auto walk = Prepare(std::make_shared<TInitialiseTask>(FLocalID, endpoints, FNet.SendFunction()));
  walk->Sync();
  // Both endpoints are asked in the same step, in list order.
  walk->Sync();
  ASSERT_EQ(FNet.FSent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(FNet.FSent[i].Node, endpoints[i]);
    EXPECT_EQ(std::dynamic_pointer_cast<IFindNode>(FNet.FSent[i].Query)->GetTarget(), FLocalID);
  }
  // Ten nodes named: only the eight nearest to the own identifier are asked.
  std::vector<TUniString> named;
  // Ten nodes with small identifiers, all near the local identifier.
  for (uint8_t i = 1; i <= 10; ++i) named.push_back(MakeNode(ID(i), i)->CompactNode());
  FNet.Answer(0, std::make_shared<TFindNodeResponse>(TNodeID::New(), "t", TAnswerNodes{named, {}}));
  // Only the second endpoint's query is still open, and it times out.
  FNet.TimeOutAll();
  walk->Sync();
  EXPECT_EQ(FNet.Open().size(), 8u + 1u);  // the eight, and the silent endpoint again
  // Two first sendings, one retry of the silent endpoint, and eight for the nodes named.
  EXPECT_EQ(FNet.CountOf("find_node"), 2u + 1u + 8u);
  while (!walk->GetCompleted() && FNet.TimeOutAll() > 0) walk->Sync();
  walk->Sync();
  EXPECT_TRUE(walk->GetCompleted());
}

TEST_F(TasksTest, BootstrapWalkWithoutEndpointsCompletesAtItsSecondStep) {
  const auto walk = Prepare(std::make_shared<TInitialiseTask>(FLocalID, TNodes{}, FNet.SendFunction()));
  walk->Sync();
  EXPECT_FALSE(walk->GetCompleted());
  walk->Sync();
  EXPECT_TRUE(walk->GetCompleted());
}

TEST_F(TasksTest, MissingFunctionsAreProgrammingErrors) {
  // A missing send function or a missing closest function is refused at construction.
  EXPECT_THROW(TGetPeersTask(FLocalID, FInfoHash, nullptr, Closest()), Basic::EAssertionFailed);
  EXPECT_THROW(TGetPeersTask(FLocalID, FInfoHash, FNet.SendFunction(), nullptr), Basic::EAssertionFailed);
}
