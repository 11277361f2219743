/*
 * Runs a TDHTEngine on a loopback socket and talks to it through TRemote sockets that play other
 * nodes, checking how it answers KRPC queries, what its routing tables learn, how it stores and
 * hands out announced peers, when bootstrap completes and how it refreshes buckets. The fixture
 * drives the engine's Sync on the test thread: Ask sends a datagram and pumps until one comes
 * back, while Drain and QueriesReceived collect the names of the queries the engine sent to a
 * remote. The later tests bind to both IP versions and check that each family keeps its own table
 * and answers.
 */
#include <gtest/gtest.h>

#include "DHT.Engine.h"
#include "DHTTestSupport.h"

using namespace DHT;
using namespace std::chrono_literals;
using Basic::TUniString;
using DHTTest::ID;
using DHTTest::ParseDict;
using DHTTest::TRemote;

namespace {

TDHTEngineSettings FastSettings() {
  TDHTEngineSettings settings;
  settings.BindHost = "127.0.0.1";
  settings.MessageTimeOut = 300ms;
  settings.SubtaskPause = 0ms;
  return settings;
}

// An empty bind host makes the engine use both IP versions, which the dual-stack tests below rely
// on.
TDHTEngineSettings DualStackSettings() {
  TDHTEngineSettings settings = FastSettings();
  settings.BindHost.clear();
  return settings;
}

class EngineTest : public ::testing::Test {
protected:
  const TNodeID FLocalID = ID(0x00, 0x01);
  const TNodeID FInfoHash = ID(0x55, 0x55);

  std::shared_ptr<TDHTEngine> MakeEngine(const TDHTEngineSettings& ASettings = FastSettings()) {
    // Listen port 0; the tests read the port actually used from GetListenPort.
    return std::make_shared<TDHTEngine>(FLocalID.AsUniString(), 0, ASettings);
  }
  bool Pump(TDHTEngine& AEngine, const std::function<bool()>& APredicate, std::chrono::milliseconds ATimeout = 5s) {
    return DHTTest::PumpUntil({&AEngine}, APredicate, ATimeout);
  }
  // Sends AQuery from ARemote and returns the dictionary of the answer (nullptr when none comes).
  Basic::IBencodedDictionaryPtr Ask(TDHTEngine& AEngine, TRemote& ARemote, const IMessagePtr& AQuery) {
    return Ask(AEngine, ARemote, AQuery->Encode());
  }
  Basic::IBencodedDictionaryPtr Ask(TDHTEngine& AEngine, TRemote& ARemote, const TUniString& AData) {
    ARemote.SendTo(AEngine.GetListenPort(), AData);
    std::optional<TUniString> answer;
    // Polls the remote with a 1 ms receive between passes; the assignment inside the predicate
    // keeps the datagram that ended the wait. No answer within 3 s yields nullptr.
    if (!Pump(AEngine, [&] { return (answer = ARemote.Receive(1ms)).has_value(); }, 3s)) return nullptr;
    return ParseDict(*answer);
  }
  // The names of the queries that have arrived at ARemote.
  static std::vector<std::string> Drain(TRemote& ARemote) {
    std::vector<std::string> names;
    while (const auto data = ARemote.Receive(0ms)) {
      const auto dict = ParseDict(*data);
      // Datagrams without a q key, such as answers or errors, are skipped.
      if (const auto q = dict ? dict->FindValueByKey("q") : nullptr) names.push_back(q->GetValueRaw().AsAnsiString());
    }
    return names;
  }
  // Pumps for ADuration and returns the names of the queries ARemote received meanwhile.
  std::vector<std::string> QueriesReceived(TDHTEngine& AEngine, TRemote& ARemote, std::chrono::milliseconds ADuration) {
    std::vector<std::string> names;
    Pump(AEngine, [&] {
      const auto more = Drain(ARemote);
      names.insert(names.end(), more.begin(), more.end());
      // Never true, so the pump runs the whole ADuration and collects everything sent meanwhile.
      return false;
    }, ADuration);
    return names;
  }
  static TUniString TokenOf(const Basic::IBencodedDictionaryPtr& AAnswer) {
    // Reads the token through a get_peers response view of the answer dictionary.
    return TGetPeersResponse(AAnswer, nullptr).GetToken();
  }
  static std::vector<int64_t> ErrorOf(const Basic::IBencodedDictionaryPtr& AAnswer, std::string* AText = nullptr) {
    // No answer, or an answer without an e key, gives an empty vector, so tests compare against a
    // one-element vector holding the expected code.
    if (!AAnswer || !AAnswer->ContainsKey("e")) return {};
    const TErrorMessage error(AAnswer);
    if (AText) *AText = error.GetMessage();
    return {error.GetErrorCode()};
  }
};

}  // namespace

TEST_F(EngineTest, PingIsAnsweredAndTheSenderLearned) {
  const auto engine = MakeEngine();
  TRemote remote("127.0.0.2");
  const TNodeID remoteID = ID(0x80);
  const auto ping = std::make_shared<TPing>(remoteID);
  const auto answer = Ask(*engine, remote, ping);
  ASSERT_TRUE(answer);
  const TPingResponse pong(answer, nullptr);
  EXPECT_EQ(pong.GetID(), FLocalID);
  EXPECT_EQ(pong.GetTransactionID(), ping->GetTransactionID());
  EXPECT_EQ(pong.GetClientVersion(), "ZUP!");
  const INodePtr learned = engine->GetRoutingTable()->FindNode(remoteID);
  ASSERT_TRUE(learned);
  EXPECT_EQ(learned->GetHost(), "127.0.0.2");
  EXPECT_EQ(learned->GetPort(), remote.Port());
  // A node whose query was answered enters the table in the good state straight away.
  EXPECT_EQ(learned->GetState(), TNodeState::nsGood);
}

TEST_F(EngineTest, FindNodeForAKnownNodeNamesThatNodeAlone) {
  const auto engine = MakeEngine();
  // Ten nodes in one region of the identifier space, at ports 1001 to 1010.
  for (uint8_t i = 1; i <= 10; ++i) engine->AddNode(ID(0x40, i).AsUniString(), "127.0.0.1", 1000 + i);
  TRemote remote("127.0.0.2");
  const auto exact = Ask(*engine, remote, std::make_shared<TFindNode>(ID(0x90), ID(0x40, 5)));
  ASSERT_TRUE(exact);
  // An exact match on the target yields only that node's 26-byte compact entry.
  EXPECT_EQ(TFindNodeResponse(exact, nullptr).GetNodes(),
            engine->GetRoutingTable()->FindNode(ID(0x40, 5))->CompactNode());
  const auto closest = Ask(*engine, remote, std::make_shared<TFindNode>(ID(0x90), ID(0x40, 0x20)));
  ASSERT_TRUE(closest);
  // Without an exact match the answer holds eight entries of 26 bytes each, 208 bytes in all.
  EXPECT_EQ(TFindNodeResponse(closest, nullptr).GetNodes().Len(), 8 * 26);
}

TEST_F(EngineTest, AnnounceWithAFreshTokenIsStoredOnceAndReturnedByGetPeers) {
  const auto engine = MakeEngine();
  TRemote announcer("127.0.0.2"), asker("127.0.0.3");
  const auto first = Ask(*engine, announcer, std::make_shared<TGetPeers>(ID(0x80), FInfoHash));
  ASSERT_TRUE(first);
  const TGetPeersResponse nothingYet(first, nullptr);
  // The token is 20 bytes; with no peers stored yet the answer gives nodes and an empty values
  // list.
  EXPECT_EQ(nothingYet.GetToken().Len(), 20);
  EXPECT_FALSE(nothingYet.GetNodes().Empty());
  EXPECT_TRUE(nothingYet.GetValues()->Childs().empty());

  for (int repeat = 0; repeat < 2; ++repeat) {
    // Both announces use the token handed to this same address by the first get_peers.
    const auto ok = Ask(*engine, announcer, std::make_shared<TAnnouncePeer>(ID(0x80), FInfoHash, 7000, TokenOf(first)));
    ASSERT_TRUE(ok);
    EXPECT_EQ(TAnnouncePeerResponse(ok, nullptr).GetMessageType(), "r");
  }
  const auto found = Ask(*engine, asker, std::make_shared<TGetPeers>(ID(0x81), FInfoHash));
  ASSERT_TRUE(found);
  const TGetPeersResponse peers(found, nullptr);
  // Once peers are known the answer carries values and an empty nodes string.
  EXPECT_TRUE(peers.GetNodes().Empty());
  const TPeers decoded = TPeer::Decode(peers.GetValues());
  ASSERT_EQ(decoded.size(), 1u);  // the repeated announce did not add the peer twice
  EXPECT_EQ(decoded[0]->GetHost(), "127.0.0.2");
  EXPECT_EQ(decoded[0]->GetPort(), 7000);

  // A token given to another address is refused.
  std::string text;
  EXPECT_EQ(ErrorOf(Ask(*engine, asker, std::make_shared<TAnnouncePeer>(ID(0x81), FInfoHash, 7001, TokenOf(first))),
                    &text),
            std::vector<int64_t>{203});
  EXPECT_EQ(text, "Invalid or expired token received");
  EXPECT_EQ(engine->GetStoredPeers(FInfoHash).size(), 1u);
}

// A peer behind a NAT announces with implied_port: it is stored with the port its query came from.
TEST_F(EngineTest, AnnounceWithImpliedPortStoresTheSourcePort) {
  const auto engine = MakeEngine();
  TRemote announcer("127.0.0.2");
  const TUniString token = TokenOf(Ask(*engine, announcer, std::make_shared<TGetPeers>(ID(0x80), FInfoHash)));
  const struct {
    const char* Implied;
    TNodeID InfoHash;
    uint16_t Expected;
  } cases[] = {{"i1e", ID(0x56), announcer.Port()}, {"i0e", ID(0x57), 7000}};
  for (const auto& c : cases) {
    // The query is written out in bencoding so that implied_port can be set to i1e or i0e; each
    // case uses a new info hash so that its stored peer is the only one.
    const TUniString query = "d1:ad2:id20:" + ID(0x80).AsUniString() + "12:implied_port" + c.Implied +
                             "9:info_hash20:" + c.InfoHash.AsUniString() + "4:porti7000e5:token20:" + token +
                             "e1:q13:announce_peer1:t2:ab1:y1:qe";
    ASSERT_TRUE(Ask(*engine, announcer, query));
    const TPeers stored = engine->GetStoredPeers(c.InfoHash);
    ASSERT_EQ(stored.size(), 1u) << c.Implied;
    // With i1e the stored port is the announcer's socket port, ignoring the 7000 in the query;
    // with i0e it is 7000.
    EXPECT_EQ(stored[0]->GetPort(), c.Expected) << c.Implied;
  }
}

TEST_F(EngineTest, AnnouncedPeersExpire) {
  TDHTEngineSettings settings = FastSettings();
  settings.PeerExpiry = 200ms;
  const auto engine = MakeEngine(settings);
  TRemote remote("127.0.0.2");
  const auto token = TokenOf(Ask(*engine, remote, std::make_shared<TGetPeers>(ID(0x80), FInfoHash)));
  ASSERT_TRUE(Ask(*engine, remote, std::make_shared<TAnnouncePeer>(ID(0x80), FInfoHash, 7000, token)));
  EXPECT_EQ(engine->GetStoredInfoHashCount(), 1u);
  // Waiting 250 ms outlasts the 200 ms PeerExpiry set above, so the next get_peers finds nothing
  // and the info hash also leaves the count.
  std::this_thread::sleep_for(250ms);
  const auto answer = Ask(*engine, remote, std::make_shared<TGetPeers>(ID(0x80), FInfoHash));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(TGetPeersResponse(answer, nullptr).GetValues()->Childs().empty());
  EXPECT_EQ(engine->GetStoredInfoHashCount(), 0u);
}

TEST_F(EngineTest, StoredPeersAndInfoHashesAreBounded) {
  TDHTEngineSettings settings = FastSettings();
  settings.MaxInfoHashes = 3;
  settings.MaxPeersPerInfoHash = 2;
  const auto engine = MakeEngine(settings);
  TRemote remote("127.0.0.2");
  const auto token = TokenOf(Ask(*engine, remote, std::make_shared<TGetPeers>(ID(0x80), FInfoHash)));
  // Three ports against a limit of two per info hash: 7001 gives way, leaving 7002 and 7003 in
  // announce order.
  for (uint16_t port : {7001, 7002, 7003})
    ASSERT_TRUE(Ask(*engine, remote, std::make_shared<TAnnouncePeer>(ID(0x80), FInfoHash, port, token)));
  TPeers stored = engine->GetStoredPeers(FInfoHash);
  ASSERT_EQ(stored.size(), 2u);  // the oldest announce made room
  EXPECT_EQ(stored[0]->GetPort(), 7002);
  EXPECT_EQ(stored[1]->GetPort(), 7003);
  // Three more info hashes against a limit of three would make four in total, so one of them is
  // dropped.
  for (uint8_t hash : {0x61, 0x62, 0x63})
    ASSERT_TRUE(Ask(*engine, remote, std::make_shared<TAnnouncePeer>(ID(0x80), ID(hash), 7000, token)));
  EXPECT_EQ(engine->GetStoredInfoHashCount(), 3u);
  EXPECT_TRUE(engine->GetStoredPeers(FInfoHash).empty());  // announced least recently
  EXPECT_EQ(engine->GetStoredPeers(ID(0x63)).size(), 1u);
}

// However many peers are stored, an answer fits the smallest MTU any path guarantees, with IPv4 peers (8
// bytes each in the answer) and with IPv6 peers (21 bytes each).
TEST_F(EngineTest, GetPeersAnswerFitsOneDatagram) {
  TDHTEngineSettings settings = DualStackSettings();
  // A large burst, so that the 150 announces from one address are not held back by the per-address
  // rate limit.
  settings.Limits.QueryBurst = 1000;
  const auto engine = MakeEngine(settings);
  for (const char* host : {"127.0.0.2", "::1"}) {
    SCOPED_TRACE(host);
    TRemote remote(host);
    const auto token = TokenOf(Ask(*engine, remote, std::make_shared<TGetPeers>(ID(0x80), FInfoHash)));
    // Sent without waiting for answers; the pump below counts 150 replies before going on.
    for (uint16_t port = 1; port <= 150; ++port)
      remote.SendTo(engine->GetListenPort(), TAnnouncePeer(ID(0x80), FInfoHash, port, token).Encode());
    size_t answered = 0;
    ASSERT_TRUE(Pump(*engine, [&] {
      while (remote.Receive(0ms)) ++answered;
      return answered == 150;
    }));
    const auto answer = Ask(*engine, remote, std::make_shared<TGetPeers>(ID(0x80), FInfoHash));
    ASSERT_TRUE(answer);
    const auto values = TGetPeersResponse(answer, nullptr).GetValues()->Childs();
    ASSERT_FALSE(values.empty());
    // Each value is 4 address bytes plus 2 port bytes for IPv4, or 16 plus 2 for IPv6.
    const int32_t size = Net::NumericIPVersion(host) == Net::TIPVersion::IPv4 ? 6 : 18;
    for (const auto& value : values) EXPECT_EQ(value->GetValueRaw().Len(), size);
    // For IPv6, 150 values at 21 bytes each would take 3150 bytes, so the answer must leave most
    // of them out to stay under 1280.
    EXPECT_LT(answer->Encode().Len(), 1280);
  }
}

TEST_F(EngineTest, BootstrapCompletesDuringTheFirstPassWithKnownNodes) {
  const auto engine = MakeEngine();
  engine->AddNode(ID(0x40).AsUniString(), "127.0.0.1", 1000);
  int calls = 0;
  engine->SetOnBootstrapComplete([&](IDHTEngine& AEngine) {
    EXPECT_EQ(&AEngine, engine.get());
    ++calls;
  });
  // With a node already in the table the first Sync completes bootstrap and calls the callback;
  // the later passes must not call it again.
  engine->Sync();
  EXPECT_EQ(calls, 1);
  for (int i = 0; i < 20; ++i) engine->Sync();
  EXPECT_EQ(calls, 1);
}

TEST_F(EngineTest, BootstrapCompletesWhenTheWalkEndsEvenIfNoEndpointAnswers) {
  const auto engine = MakeEngine();
  TRemote silent("127.0.0.2");
  // The initial node is known only by its address, and its socket never answers.
  engine->AddInitialNode("127.0.0.2", silent.Port());
  int calls = 0;
  engine->SetOnBootstrapComplete([&](IDHTEngine&) { ++calls; });
  engine->Sync();
  // Bootstrap is not complete after one pass while the find_node to the endpoint is still waiting.
  EXPECT_EQ(calls, 0);
  // Three sendings of find_node, each waiting the message time-out, then the walk ends.
  std::vector<std::string> queries;
  ASSERT_TRUE(Pump(*engine, [&] {
    const auto more = Drain(silent);
    queries.insert(queries.end(), more.begin(), more.end());
    return calls > 0;
  }));
  EXPECT_EQ(queries, std::vector<std::string>(3, "find_node"));
  for (int i = 0; i < 20; ++i) engine->Sync();
  EXPECT_EQ(calls, 1);
}

TEST_F(EngineTest, BootstrapCallbackFiresOnceEvenWhenTheFirstPassFails) {
  const auto engine = MakeEngine();
  engine->AddNode(ID(0x40).AsUniString(), "127.0.0.1", 1000);
  int calls = 0;
  engine->SetOnBootstrapComplete([&](IDHTEngine&) {
    ++calls;
    throw std::runtime_error("the receiver failed");
  });
  // The exception from the callback leaves the first Sync, yet the callback counts as delivered
  // and later passes do not call it again.
  EXPECT_THROW(engine->Sync(), std::runtime_error);
  for (int i = 0; i < 5; ++i) engine->Sync();
  EXPECT_EQ(calls, 1);
}

TEST_F(EngineTest, BucketIsRefreshedAgainOnlyAfterAQuietPeriod) {
  TDHTEngineSettings settings = FastSettings();
  settings.BucketRefreshTimeout = 600ms;
  settings.MessageTimeOut = 10s;  // no retries within the test
  const auto engine = MakeEngine(settings);
  TRemote node("127.0.0.2");
  engine->AddNode(ID(0x80).AsUniString(), "127.0.0.2", node.Port());
  // The first 300 ms bring a refresh find_node; the next 200 ms, still inside the 600 ms timeout,
  // bring none; by the end of the last 500 ms the timeout has passed and a second refresh comes.
  EXPECT_EQ(QueriesReceived(*engine, node, 300ms), std::vector<std::string>{"find_node"});
  EXPECT_EQ(QueriesReceived(*engine, node, 200ms), std::vector<std::string>{});
  EXPECT_EQ(QueriesReceived(*engine, node, 500ms), std::vector<std::string>{"find_node"});
}

TEST_F(EngineTest, NodesNamedInAResponseArePingedUnlessKnown) {
  TDHTEngineSettings settings = FastSettings();
  settings.MessageTimeOut = 5s;
  const auto engine = MakeEngine(settings);
  TRemote router("127.0.0.2"), second("127.0.0.3"), third("127.0.0.4");
  const TNodeID routerID = ID(0x20), secondID = ID(0x30), thirdID = ID(0x31);
  engine->AddInitialNode("127.0.0.2", router.Port());
  std::optional<TUniString> query;
  ASSERT_TRUE(Pump(*engine, [&] { return (query = router.Receive(1ms)).has_value(); }));
  const TFindNode findNode(ParseDict(*query));
  EXPECT_EQ(findNode.GetTarget(), FLocalID);
  // The response names the router itself and two other nodes, each as a 26-byte compact entry with
  // a real port.
  const std::vector<TUniString> named = {TNode(routerID, "127.0.0.2", router.Port()).CompactNode(),
                                         TNode(secondID, "127.0.0.3", second.Port()).CompactNode(),
                                         TNode(thirdID, "127.0.0.4", third.Port()).CompactNode()};
  // The answer echoes the transaction ID of the find_node, so the engine matches it to its query.
  router.SendTo(engine->GetListenPort(), TFindNodeResponse(routerID, findNode.GetTransactionID(), TAnswerNodes{named, {}}).Encode());
  const auto pings = [](const std::vector<std::string>& ANames) { return std::count(ANames.begin(), ANames.end(), "ping"); };
  std::vector<std::string> atRouter, atSecond, atThird;
  // Pumps for 400 ms, well short of the 5 s time-out, collecting what each of the three remotes
  // receives.
  Pump(*engine, [&] {
    for (auto [remote, names] : {std::pair{&router, &atRouter}, {&second, &atSecond}, {&third, &atThird}}) {
      const auto more = Drain(*remote);
      names->insert(names->end(), more.begin(), more.end());
    }
    return false;
  }, 400ms);
  EXPECT_EQ(pings(atRouter), 0);  // the responder is in the table by then
  EXPECT_EQ(pings(atSecond), 1);
  EXPECT_EQ(pings(atThird), 1);
  EXPECT_TRUE(engine->GetRoutingTable()->ContainsNode(routerID));
}

TEST_F(EngineTest, QueryFromANodeThatDoesNotFitIsStillAnswered) {
  const auto engine = MakeEngine();
  // Nine nodes leave the table with two buckets, and the pinging ID 0xC0 is not taken in, yet its
  // ping is still answered.
  for (uint8_t i = 0; i < 9; ++i) engine->AddNode(ID(0x80 + i).AsUniString(), "127.0.0.1", 1000 + i);
  ASSERT_EQ(engine->GetRoutingTable()->GetBucketsCount(), 2u);
  TRemote remote("127.0.0.2");
  EXPECT_TRUE(Ask(*engine, remote, std::make_shared<TPing>(ID(0xC0))));
  EXPECT_FALSE(engine->GetRoutingTable()->ContainsNode(ID(0xC0)));
}

TEST_F(EngineTest, AnswersGoToTheSenderNotToTheStoredAddress) {
  const auto engine = MakeEngine();
  TRemote stored("127.0.0.2"), sender("127.0.0.3");
  engine->AddNode(ID(0x80).AsUniString(), "127.0.0.2", stored.Port());
  EXPECT_TRUE(Ask(*engine, sender, std::make_shared<TPing>(ID(0x80))));
  // One more pass gives the engine a chance to send whatever it would address to the stored node.
  engine->Sync();
  // The stored address hears only the engine's own queries (the bucket refresh), no answer.
  while (const auto data = stored.Receive(50ms)) EXPECT_EQ(ParseDict(*data)->FindValueByKey("y")->GetValueRaw(), "q");
}

TEST_F(EngineTest, OwnIdentifierNeverEntersTheTable) {
  const auto engine = MakeEngine();
  TRemote remote("127.0.0.2");
  EXPECT_TRUE(Ask(*engine, remote, std::make_shared<TPing>(FLocalID)));
  EXPECT_FALSE(engine->GetRoutingTable()->ContainsNode(FLocalID));
}

TEST_F(EngineTest, MalformedQueriesAreAnsweredWith201AndErrorsIgnored) {
  const auto engine = MakeEngine();
  TRemote remote("127.0.0.2");
  // A bencoded id entry reused by the cases; each case breaks one argument of an otherwise valid
  // query.
  const TUniString id = "2:id20:" + ID(0x80).AsUniString();
  // A valid token for this address, so the announce cases fail only on their bad port or
  // implied_port.
  const TUniString token = TokenOf(Ask(*engine, remote, std::make_shared<TGetPeers>(ID(0x80), FInfoHash)));
  const std::vector<TUniString> cases = {
      "d1:ad1:xi1ee1:q4:ping1:t2:aa1:y1:qe",                                  // no id
      "d1:ad2:id5:shorte1:q4:ping1:t2:aa1:y1:qe",                             // short id
      "d1:ad" + id + "e1:q9:get_peers1:t2:aa1:y1:qe",                         // no info_hash
      "d1:ad" + id + "6:target3:abce1:q9:find_node1:t2:aa1:y1:qe",            // short target
      "d1:ad" + id + "9:info_hash20:" + FInfoHash.AsUniString() + "4:port2:xx5:token20:" + token +
          "e1:q13:announce_peer1:t2:aa1:y1:qe",  // port not an integer
      "d1:ad" + id + "12:implied_port2:xx9:info_hash20:" + FInfoHash.AsUniString() + "4:porti1e5:token20:" + token +
          "e1:q13:announce_peer1:t2:aa1:y1:qe",  // implied_port not an integer
  };
  for (const TUniString& data : cases) {
    SCOPED_TRACE(data.AsAnsiString());
    std::string text;
    EXPECT_EQ(ErrorOf(Ask(*engine, remote, data), &text), std::vector<int64_t>{201});
    EXPECT_EQ(text, "Misshandle received message!");
  }
  // A KRPC error is not answered.
  remote.SendTo(engine->GetListenPort(), TErrorMessage(TErrorCode::ecServerError, "x", "aa").Encode());
  EXPECT_TRUE(QueriesReceived(*engine, remote, 50ms).empty());
  EXPECT_FALSE(remote.Receive(0ms).has_value());
}

TEST_F(EngineTest, FloodingAddressIsAnsweredAtABoundedRate) {
  TDHTEngineSettings settings = FastSettings();
  settings.Limits.QueryBurst = 20;
  settings.Limits.QueriesPerSecond = 10;
  const auto engine = MakeEngine(settings);
  TRemote flooder("127.0.0.2"), other("127.0.0.3");
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) flooder.SendTo(engine->GetListenPort(), TPing(ID(0x80)).Encode());
  size_t answered = 0;
  Pump(*engine, [&] {
    while (flooder.Receive(0ms)) ++answered;
    return false;
  }, 1s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The bound is the 20-ping burst plus 10 per elapsed second, with one to spare; at about 1 s
  // this allows about 31 answers, far fewer than the 300 sent.
  EXPECT_GE(answered, 20u);
  EXPECT_LE(answered, 20 + static_cast<size_t>(10 * seconds) + 1);
  // Another address is still answered at once.
  EXPECT_TRUE(Ask(*engine, other, std::make_shared<TPing>(ID(0x81))));
}

// Between passes an idle node sleeps until there is something to do: a datagram that arrives or a Wake from
// its driver ends the wait at once. A wait that missed its wake-up would last the full 20 seconds.
TEST_F(EngineTest, IdleNodeSleepsUntilADatagramArrivesOrItIsWoken) {
  const auto engine = MakeEngine();
  ASSERT_TRUE(Pump(*engine, [&] { return engine->GetTaskCount() == 0; }));  // the empty bootstrap walk ends
  engine->WaitForWork(0ms);  // forgets the wake-ups of that walk
  // From here no work is queued, so each timed wait below starts from a quiet engine.
  EXPECT_FALSE(engine->WaitForWork(0ms));

  // Starts a thread that acts after 50 ms, blocks in WaitForWork for up to 20 s and returns how
  // long that took; AWorkQueued receives the result of the wait.
  const auto timed = [&](const std::function<void()>& AFromOtherThread, bool& AWorkQueued) {
    const auto start = std::chrono::steady_clock::now();
    std::thread other([&] {
      std::this_thread::sleep_for(50ms);
      AFromOtherThread();
    });
    AWorkQueued = engine->WaitForWork(20s);
    other.join();
    return std::chrono::steady_clock::now() - start;
  };
  TRemote remote("127.0.0.2");
  bool queued = false;
  EXPECT_LT(timed([&] { remote.SendTo(engine->GetListenPort(), std::make_shared<TPing>(ID(0x80))->Encode()); }, queued),
            10s);
  // A datagram counts as queued work, so WaitForWork returns true.
  EXPECT_TRUE(queued);
  ASSERT_TRUE(Pump(*engine, [&] { return remote.Receive(1ms).has_value(); }));  // answered and sent
  // Clears the wake-up left by that exchange before the Wake case.
  engine->WaitForWork(0ms);

  EXPECT_LT(timed([&] { engine->Wake(); }, queued), 10s);
  // Wake ends the wait but queues no work, so the result is false.
  EXPECT_FALSE(queued);
}

// --- Both IP versions on one socket (BEP 32)

namespace {

// True when the answer's r dictionary has AKey; an answer without r gives false.
bool HasKey(const Basic::IBencodedDictionaryPtr& AAnswer, const char* AKey) {
  const auto r = std::dynamic_pointer_cast<Basic::IBencodedDictionary>(AAnswer->FindValueByKey("r"));
  return r && r->ContainsKey(AKey);
}

}  // namespace

TEST_F(EngineTest, EachFamilysTableLearnsFromItsOwnMessages) {
  const auto engine = MakeEngine(DualStackSettings());
  // One remote per family pings the engine, each with its own identifier.
  TRemote remote4("127.0.0.2"), remote6("::1");
  ASSERT_TRUE(Ask(*engine, remote4, std::make_shared<TPing>(ID(0x80))));
  ASSERT_TRUE(Ask(*engine, remote6, std::make_shared<TPing>(ID(0x81))));
  const IRoutingTablePtr& table4 = engine->GetRoutingTable(Net::TIPVersion::IPv4);
  const IRoutingTablePtr& table6 = engine->GetRoutingTable(Net::TIPVersion::IPv6);
  ASSERT_TRUE(table4->FindNode(ID(0x80)));
  EXPECT_EQ(table4->FindNode(ID(0x80))->GetHost(), "127.0.0.2");
  EXPECT_FALSE(table4->FindNode(ID(0x81)));
  ASSERT_TRUE(table6->FindNode(ID(0x81)));
  EXPECT_EQ(table6->FindNode(ID(0x81))->GetHost(), "::1");
  EXPECT_EQ(table6->FindNode(ID(0x81))->GetPort(), remote6.Port());
  EXPECT_FALSE(table6->FindNode(ID(0x80)));
  // GetAllNodes spans both tables: one node from each.
  EXPECT_EQ(engine->GetAllNodes().size(), 2u);
}

// find_node names the nodes of the families "want" asks for, by default the asker's own; a node reachable
// over both families is named in each form.
TEST_F(EngineTest, FindNodeAnswersTheWantedFamilies) {
  const auto engine = MakeEngine(DualStackSettings());
  const TNodeID both = ID(0x42);
  // The same identifier, added at an IPv4 and an IPv6 address with ports 6881 and 6882, goes into
  // each family's table.
  engine->AddNode(both.AsUniString(), "127.0.0.5", 0x1AE1);
  engine->AddNode(both.AsUniString(), "2001:db8::5", 0x1AE2);
  const TUniString node4 = both.AsUniString() + Basic::UniStringFromHex("7F0000051AE1");
  const TUniString node6 = both.AsUniString() + Basic::UniStringFromHex("20010DB80000000000000000000000051AE2");
  TRemote remote4("127.0.0.2"), remote6("::1");
  // Nodes and Nodes6 say which keys the answer must carry; a want holding only the unknown n5 is
  // treated like no want.
  const struct {
    const char* Name;
    TRemote* Asker;
    const char* Want;
    bool Nodes, Nodes6;
  } cases[] = {
      {"IPv4, no want", &remote4, "", true, false},
      {"IPv6, no want", &remote6, "", false, true},
      {"IPv4, n6", &remote4, "4:wantl2:n6e", false, true},
      {"IPv6, n4 n6", &remote6, "4:wantl2:n42:n6e", true, true},
      {"IPv4, unknown only", &remote4, "4:wantl2:n5e", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TUniString query = "d1:ad2:id20:" + ID(0x90).AsUniString() + "6:target20:" + both.AsUniString() +
                             TUniString(c.Want) + "e1:q9:find_node1:t2:fn1:y1:qe";
    const auto answer = Ask(*engine, *c.Asker, query);
    ASSERT_TRUE(answer);
    const TFindNodeResponse response(answer, nullptr);
    EXPECT_EQ(HasKey(answer, "nodes"), c.Nodes);
    EXPECT_EQ(HasKey(answer, "nodes6"), c.Nodes6);
    // An absent key reads as an empty string.
    EXPECT_EQ(response.GetNodes(), c.Nodes ? node4 : TUniString());
    EXPECT_EQ(response.GetNodes6(), c.Nodes6 ? node6 : TUniString());
  }
}

// A peer announced over IPv6 is given in 18-byte values to IPv6 askers; an IPv4 asker gets the IPv4 peers
// only, or nodes when there are none.
TEST_F(EngineTest, AnnouncedPeersAreGivenToAskersOfTheirFamily) {
  const auto engine = MakeEngine(DualStackSettings());
  TRemote announcer6("::1"), asker6("::1"), asker4("127.0.0.3");
  const TUniString token = TokenOf(Ask(*engine, announcer6, std::make_shared<TGetPeers>(ID(0x80), FInfoHash)));
  ASSERT_TRUE(Ask(*engine, announcer6, std::make_shared<TAnnouncePeer>(ID(0x80), FInfoHash, 0x1B58, token)));

  const auto found6 = Ask(*engine, asker6, std::make_shared<TGetPeers>(ID(0x81), FInfoHash));
  ASSERT_TRUE(found6);
  const TGetPeersResponse peers6(found6, nullptr);
  ASSERT_EQ(peers6.GetValues()->Childs().size(), 1u);
  // Sixteen address bytes of ::1 followed by the port 0x1B58.
  EXPECT_EQ(peers6.GetValues()->Childs()[0]->GetValueRaw().ToHexString(), "000000000000000000000000000000011B58");
  EXPECT_FALSE(HasKey(found6, "nodes"));

  const auto found4 = Ask(*engine, asker4, std::make_shared<TGetPeers>(ID(0x82), FInfoHash));
  ASSERT_TRUE(found4);
  const TGetPeersResponse peers4(found4, nullptr);
  EXPECT_TRUE(peers4.GetValues()->Childs().empty());
  // With no IPv4 peers the IPv4 asker gets nodes, and only of its own family.
  EXPECT_FALSE(HasKey(found4, "nodes6"));
  // The asker itself is the one IPv4 node known.
  EXPECT_EQ(peers4.GetNodes(), ID(0x82).AsUniString() + *CompactAddress("127.0.0.3", asker4.Port()));
}

// A node on both IP versions asks for nodes of both ("want"), so that each table also fills from nodes of the
// other version; one bound to an IPv4 address asks for none beyond its own.
TEST_F(EngineTest, QueriesOfADualStackNodeAskForNodesOfBothVersions) {
  // The want value is compared as raw bencoding: a dual-stack engine asks for n4 and n6, and an
  // engine bound to IPv4 sends no want key.
  const struct {
    const char* Name;
    TDHTEngineSettings Settings;
    const char* Want;  // bencoded, empty for none
  } cases[] = {{"both versions", DualStackSettings(), "l2:n42:n6e"}, {"IPv4 address", FastSettings(), ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto engine = MakeEngine(c.Settings);
    TRemote router("127.0.0.2");
    engine->AddInitialNode("127.0.0.2", router.Port());
    std::optional<TUniString> query;
    ASSERT_TRUE(Pump(*engine, [&] { return (query = router.Receive(1ms)).has_value(); }));
    const TFindNode findNode(ParseDict(*query));
    const auto want = findNode.GetArguments()->FindValueByKey("want");
    EXPECT_EQ(want ? want->Encode() : TUniString(), TUniString(c.Want));
  }
}

// Bootstrap endpoints of IPv6 are asked over IPv6, and the IPv6 nodes they name are pinged; a malformed
// "nodes6" names nothing, not even the entries that would fit before its end.
TEST_F(EngineTest, NodesNamedInNodes6ArePingedOverIPv6AndAMalformedListIsLeftOut) {
  TDHTEngineSettings settings = DualStackSettings();
  settings.MessageTimeOut = 5s;
  const auto engine = MakeEngine(settings);
  TRemote first("::1"), second("::1"), named("::1"), notNamed("::1");
  // Two bootstrap endpoints on ::1; the engine sends each of them a find_node.
  engine->AddInitialNode("::1", first.Port());
  engine->AddInitialNode("::1", second.Port());
  std::optional<TUniString> query1, query2;
  ASSERT_TRUE(Pump(*engine, [&] {
    if (!query1) query1 = first.Receive(1ms);
    if (!query2) query2 = second.Receive(1ms);
    return query1 && query2;
  }));
  const auto entry = [](const TNodeID& AID, const TRemote& ARemote) {
    return AID.AsUniString() + *CompactAddress6("::1", ARemote.Port());
  };
  // One well-formed 38-byte entry followed by 37 bytes, 75 in all, which is no multiple of 38.
  const TUniString malformed = entry(ID(0x31), notNamed) + TUniString::Create(37);
  // Writes a find_node response by hand with only a nodes6 key, echoing the transaction ID of
  // AQuery.
  const auto answer = [](const TNodeID& AID, const TUniString& AQuery, const TUniString& ANodes6) {
    return "d1:rd2:id20:" + AID.AsUniString() + "6:nodes6" + TUniString(std::to_string(ANodes6.Len())) + ":" +
           ANodes6 + "e1:t2:" + TFindNode(ParseDict(AQuery)).GetTransactionID() + "1:y1:re";
  };
  // The malformed list is sent first, then the good one.
  first.SendTo(engine->GetListenPort(), answer(ID(0x20), *query1, malformed));
  second.SendTo(engine->GetListenPort(), answer(ID(0x21), *query2, entry(ID(0x30), named)));
  std::vector<std::string> atNamed;
  ASSERT_TRUE(Pump(*engine, [&] {
    const auto more = Drain(named);
    atNamed.insert(atNamed.end(), more.begin(), more.end());
    return std::count(atNamed.begin(), atNamed.end(), "ping") > 0;
  }));
  // The answers were handled in the order they came: the malformed list was dealt with before.
  EXPECT_EQ(Drain(notNamed), std::vector<std::string>{});
  EXPECT_TRUE(engine->GetRoutingTable(Net::TIPVersion::IPv6)->FindNode(ID(0x21)));
  // Only IPv6 endpoints answered, so the IPv4 table stays empty.
  EXPECT_TRUE(engine->GetRoutingTable(Net::TIPVersion::IPv4)->GetAllNodes().empty());
}
