/*
 * Checks the DHT messages' exact bencoded form and how received dictionaries are read. It covers
 * the transaction counter, sorted-key encodings, IPv4 and IPv6 node families through "nodes",
 * "nodes6" and "want", building a response from its query, and the EDHTException raised by reading
 * malformed fields. Encodings are compared byte for byte, so any change to key order or the "v"
 * value breaks them. Received messages are rebuilt from ParseDict, applied to either a
 * hand-written dictionary or the encoding of a message built here.
 */
#include <gtest/gtest.h>

#include "DHT.Messages.h"
#include "DHTTestSupport.h"

using namespace DHT;
using Basic::BencodeParse;
using Basic::IBencodedDictionary;
using Basic::IBencodedDictionaryPtr;
using Basic::TUniString;
using DHTTest::ParseDict;

namespace {

// 20 bytes, each AFill, the length of a node identifier.
TUniString IDBytes(uint8_t AFill) { return TUniString::Create(AFill, 20); }

// A bencoded string: the length, a colon, then the bytes, so "tok" becomes "3:tok".
TUniString Str(const TUniString& AValue) { return TUniString(std::to_string(AValue.Len())) + ":" + AValue; }

// Nodes for IPv4 only, with IPv6 left absent so no "nodes6" key is written.
TAnswerNodes IPv4Nodes(std::vector<TUniString> ANodes) { return {std::move(ANodes), std::nullopt}; }

}  // namespace

// Transaction IDs are two bytes, shown here as four hex digits. Each local identifier has its own
// counter, starting at 0000 and advanced by every message created for it.
TEST(MessagesTest, TransactionCounterStartsAtZeroPerIdentifierAndWraps) {
  const TNodeID id = TNodeID::New();
  EXPECT_EQ(TPing(id).GetTransactionID().ToHexString(), "0000");
  EXPECT_EQ(TFindNode(id, id).GetTransactionID().ToHexString(), "0001");
  // Another local identifier has its own counter.
  EXPECT_EQ(TPing(TNodeID::New()).GetTransactionID().ToHexString(), "0000");
  // After 0000 and 0001, the loop consumes 2 through 65534, so the next ping gets FFFF and the one
  // after wraps to 0000.
  for (int i = 2; i < 65535; ++i) NextTransactionID(id);
  EXPECT_EQ(TPing(id).GetTransactionID().ToHexString(), "FFFF");
  EXPECT_EQ(TPing(id).GetTransactionID().ToHexString(), "0000");
}

// Keys come out sorted, outside ("a", "q", "t", "v", "y") and inside the arguments. The fresh
// identifier's counter gives 0, 1 and 2 to the three messages, seen as zero followed by 0, 1 or 2.
TEST(MessagesTest, QueriesEncodeWithSortedKeys) {
  const TNodeID id = TNodeID::New(), hash(IDBytes(0xAB));
  const TUniString zero = TUniString::Create(1);
  EXPECT_EQ(TPing(id).Encode(),
            "d1:ad2:id" + Str(id.AsUniString()) + "e1:q4:ping1:t2:" + zero + zero + "1:v4:ZUP!1:y1:qe");
  EXPECT_EQ(TAnnouncePeer(id, hash, 6881, "tok").Encode(),
            "d1:ad2:id" + Str(id.AsUniString()) + "9:info_hash" + Str(hash.AsUniString()) +
                "4:porti6881e5:token3:toke1:q13:announce_peer1:t2:" + zero + "\x01" + "1:v4:ZUP!1:y1:qe");
  EXPECT_EQ(TGetPeers(id, hash).Encode(), "d1:ad2:id" + Str(id.AsUniString()) + "9:info_hash" +
                                             Str(hash.AsUniString()) + "e1:q9:get_peers1:t2:" + zero + "\x02" +
                                             "1:v4:ZUP!1:y1:qe");
}

// "want" lists the families asked for, between the other arguments in key order.
TEST(MessagesTest, QueriesAskForTheNodeFamiliesGiven) {
  // The shared prefix: the arguments dictionary opened and the "id" entry.
  const TNodeID id = TNodeID::New(), hash(IDBytes(0xAB));
  const TUniString head = "d1:ad2:id" + Str(id.AsUniString());
  const struct {
    const char* Name;
    std::optional<TNodeFamilies> Want;
    TUniString Arguments;  // after the target
  } cases[] = {
      {"none", std::nullopt, ""},
      {"both", TNodeFamilies{true, true}, "4:wantl2:n42:n6e"},
      {"IPv6", TNodeFamilies{false, true}, "4:wantl2:n6e"},
  };
  // find_node and get_peers place the same "want" list. The transaction ID is read from each
  // message because the counter keeps advancing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TFindNode findNode(id, hash, c.Want);
    EXPECT_EQ(findNode.Encode(), head + "6:target" + Str(hash.AsUniString()) + c.Arguments + "e1:q9:find_node1:t2:" +
                                     findNode.GetTransactionID() + "1:v4:ZUP!1:y1:qe");
    const TGetPeers getPeers(id, hash, c.Want);
    EXPECT_EQ(getPeers.Encode(), head + "9:info_hash" + Str(hash.AsUniString()) + c.Arguments + "e1:q9:get_peers1:t2:" +
                                     getPeers.GetTransactionID() + "1:v4:ZUP!1:y1:qe");
  }
}

// A response holds "r" with the id and any nodes, "values" or token. Several nodes are written as
// one concatenated string, and an error is a list of code and text.
TEST(MessagesTest, ResponsesAndErrorsEncodeWithSortedKeys) {
  const TNodeID id(IDBytes(0x01));
  const TUniString t = "aa", node = IDBytes(0x02) + "\x7F\x00\x00\x01\x1A\xE1";
  EXPECT_EQ(TPingResponse(id, t).Encode(), "d1:rd2:id" + Str(id.AsUniString()) + "e1:t2:aa1:v4:ZUP!1:y1:re");
  EXPECT_EQ(TFindNodeResponse(id, t, IPv4Nodes({node, node})).Encode(),
            "d1:rd2:id" + Str(id.AsUniString()) + "5:nodes" + Str(node + node) + "e1:t2:aa1:v4:ZUP!1:y1:re");
  // Here "nodes" is still written, as the empty string "0:", beside the one peer.
  EXPECT_EQ(TGetPeersResponse(id, t, "tk", IPv4Nodes({}), {"\x01\x02\x03\x04\x1A\xE1"}).Encode(),
            "d1:rd2:id" + Str(id.AsUniString()) + "5:nodes0:5:token2:tk6:valuesl6:\x01\x02\x03\x04\x1A\xE1" +
                "ee1:t2:aa1:v4:ZUP!1:y1:re");
  EXPECT_EQ(TGetPeersResponse(id, t, "tk", IPv4Nodes({node}), {}).Encode(),
            "d1:rd2:id" + Str(id.AsUniString()) + "5:nodes" + Str(node) + "5:token2:tk6:valueslee1:t2:aa1:v4:ZUP!1:y1:re");
  // ecGenericError encodes as 201, the same reply the message loop sends when handling fails.
  EXPECT_EQ(TErrorMessage(TErrorCode::ecGenericError, "Misshandle received message!", t).Encode(),
            "d1:eli201e28:Misshandle received message!e1:t2:aa1:v4:ZUP!1:y1:ee");
  EXPECT_EQ(TErrorMessage(TErrorCode::ecProtocolError, "x", t).GetErrorCode(), 203);
  EXPECT_EQ(TErrorMessage(TErrorCode::ecMethodUnknown, "x", t).GetErrorCode(), 204);
}

// Non-empty nodes of either family beside values raise an assertion, while empty nodes beside
// values are allowed, as the earlier test shows.
TEST(MessagesTest, GetPeersResponseNeverCarriesNodesBesidePeers) {
  const TNodeID id(IDBytes(0x01));
  EXPECT_THROW(TGetPeersResponse(id, "t", "tk", IPv4Nodes({"n"}), {"v"}), Basic::EAssertionFailed);
  EXPECT_THROW(TGetPeersResponse(id, "t", "tk", {std::nullopt, std::vector<TUniString>{"n"}}, {"v"}),
               Basic::EAssertionFailed);
  // A node that knows neither peers nor nodes of the family asked says so.
  EXPECT_EQ(TGetPeersResponse(id, "t", "tk", {std::nullopt, std::vector<TUniString>{}}, {}).Encode(),
            "d1:rd2:id" + Str(id.AsUniString()) + "6:nodes60:5:token2:tk6:valueslee1:t1:t1:v4:ZUP!1:y1:re");
}

// BEP 32: IPv6 nodes travel in "nodes6" (38 bytes each), beside or instead of "nodes"; each key is written
// only for a family given.
TEST(MessagesTest, AnswersCarryTheNodesOfEachFamilyGiven) {
  const TNodeID id(IDBytes(0x01));
  const TUniString node = IDBytes(0x02) + "\x7F\x00\x00\x01\x1A\xE1";
  // 20 bytes of identifier plus 18 bytes, the 38 per entry noted above.
  const TUniString node6 = IDBytes(0x03) + Basic::UniStringFromHex("000000000000000000000000000000011AE1");
  const TUniString head = "d1:rd2:id" + Str(id.AsUniString());
  const TUniString tail = "e1:t2:aa1:v4:ZUP!1:y1:re";
  struct TCase {
    const char* Name;
    TAnswerNodes Nodes;
    TUniString Encoded;
  };
  const TCase cases[] = {
      {"IPv4 only", {std::vector<TUniString>{node}, std::nullopt}, head + "5:nodes" + Str(node) + tail},
      {"IPv6 only", {std::nullopt, std::vector<TUniString>{node6, node6}}, head + "6:nodes6" + Str(node6 + node6) + tail},
      {"both", {std::vector<TUniString>{node}, std::vector<TUniString>{node6}},
       head + "5:nodes" + Str(node) + "6:nodes6" + Str(node6) + tail},
      {"IPv6 asked, none known", {std::nullopt, std::vector<TUniString>{}}, head + "6:nodes60:" + tail},
  };
  // Each case is encoded and then parsed back. A family left out reads back as an empty string, so
  // only the given families are compared.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TFindNodeResponse response(id, "aa", c.Nodes);
    EXPECT_EQ(response.Encode(), c.Encoded);
    const TFindNodeResponse received(ParseDict(c.Encoded), nullptr);
    EXPECT_EQ(received.GetNodes(), c.Nodes.Nodes ? response.GetNodes() : TUniString());
    EXPECT_EQ(received.GetNodes6(), c.Nodes.Nodes6 ? response.GetNodes6() : TUniString());
  }
}

// "want" names the families asked for; anything else in or instead of it leaves the asker's own family.
TEST(MessagesTest, WantedFamiliesFollowWantOrTheAskersFamily) {
  const TUniString id = Str(IDBytes(0x01)), target = Str(IDBytes(0x02));
  struct TCase {
    const char* Want;  // the bencoded "want" value, empty for none
    Net::TIPVersion Asker;
    bool IPv4, IPv6;
  };
  // A list naming neither "n4" nor "n6" ("l2:n5i6ee", "le"), or a "want" that is not a list, falls
  // back to the asker's family. Duplicates in the list change nothing.
  const TCase cases[] = {
      {"", Net::TIPVersion::IPv4, true, false},
      {"", Net::TIPVersion::IPv6, false, true},
      {"l2:n4e", Net::TIPVersion::IPv6, true, false},
      {"l2:n6e", Net::TIPVersion::IPv4, false, true},
      {"l2:n42:n6e", Net::TIPVersion::IPv4, true, true},
      {"l2:n62:n42:n6e", Net::TIPVersion::IPv6, true, true},
      {"l2:n5i6ee", Net::TIPVersion::IPv6, false, true},
      {"le", Net::TIPVersion::IPv4, true, false},
      {"2:n6", Net::TIPVersion::IPv4, true, false},
      {"d2:n6i1ee", Net::TIPVersion::IPv4, true, false},
      {"l2:n6e", Net::TIPVersion::IPv6, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Want) + (c.Asker == Net::TIPVersion::IPv4 ? " from IPv4" : " from IPv6"));
    // The first character tests for an empty case. If it is empty, no "want" key is written at
    // all.
    const TUniString want = *c.Want ? "4:want" + TUniString(c.Want) : TUniString();
    const TFindNode query(ParseDict("d1:ad2:id" + id + "6:target" + target + want + "e1:q9:find_node1:t2:aa1:y1:qe"));
    const TNodeFamilies families = WantedFamilies(query, c.Asker);
    EXPECT_EQ(families.IPv4, c.IPv4);
    EXPECT_EQ(families.IPv6, c.IPv6);
  }
}

// An announce_peer round-trips through its encoding with every argument intact. A query rebuilt
// from a dictionary has no response creator.
TEST(MessagesTest, ReceivedQueriesReadTheirArguments) {
  const TNodeID id = TNodeID::New(), hash(IDBytes(0x33));
  const auto announce = std::make_shared<TAnnouncePeer>(ParseDict(TAnnouncePeer(id, hash, 51413, "secret").Encode()));
  EXPECT_EQ(announce->GetID(), id);
  EXPECT_EQ(announce->GetInfoHash(), hash);
  EXPECT_EQ(announce->GetPort(), 51413);
  EXPECT_EQ(announce->GetToken(), "secret");
  EXPECT_EQ(announce->GetClientVersion(), "ZUP!");
  EXPECT_EQ(announce->GetMessageType(), "q");
  EXPECT_FALSE(announce->GetResponseCreator());

  const auto findNode = std::make_shared<TFindNode>(ParseDict(TFindNode(id, hash).Encode()));
  EXPECT_EQ(findNode->GetTarget(), hash);
  const auto getPeers = std::make_shared<TGetPeers>(ParseDict(TGetPeers(id, hash).Encode()));
  EXPECT_EQ(getPeers->GetInfoHash(), hash);
}

// The creator turns a response dictionary into the response type of its own query and binds the
// response to that query.
TEST(MessagesTest, ResponseCreatorBuildsTheMatchingResponse) {
  const TNodeID id = TNodeID::New(), other(IDBytes(0x44));
  const auto query = std::make_shared<TGetPeers>(id, other);
  const TUniString node = IDBytes(0x05) + "\x0A\x00\x00\x01\x00\x50";
  const auto dict = ParseDict(TGetPeersResponse(other, query->GetTransactionID(), "tok", IPv4Nodes({node}), {}).Encode());
  const IResponseMessagePtr response = query->GetResponseCreator()(dict, query);
  const auto getPeers = std::dynamic_pointer_cast<IGetPeersResponse>(response);
  ASSERT_TRUE(getPeers);
  EXPECT_EQ(getPeers->GetQueryMessage(), query);
  EXPECT_EQ(getPeers->GetID(), other);
  EXPECT_EQ(getPeers->GetToken(), "tok");
  EXPECT_EQ(getPeers->GetNodes(), node);
  ASSERT_TRUE(getPeers->GetValues());
  // "values" is present as an empty list rather than missing.
  EXPECT_TRUE(getPeers->GetValues()->Childs().empty());

  const auto ping = std::make_shared<TPing>(id);
  EXPECT_TRUE(std::dynamic_pointer_cast<IPingResponse>(
      ping->GetResponseCreator()(ParseDict(TPingResponse(other, "t").Encode()), ping)));
  // A dictionary with only "id" in "r" is enough to build find_node and announce_peer responses.
  const auto find = std::make_shared<TFindNode>(id, other);
  EXPECT_TRUE(std::dynamic_pointer_cast<IFindNodeResponse>(
      find->GetResponseCreator()(ParseDict(TPingResponse(other, "t").Encode()), find)));
  const auto announce = std::make_shared<TAnnouncePeer>(id, other, 1, "x");
  EXPECT_TRUE(std::dynamic_pointer_cast<IAnnouncePeerResponse>(
      announce->GetResponseCreator()(ParseDict(TPingResponse(other, "t").Encode()), announce)));
}

// The code is reported as received, even 999, which is not one of the TErrorCode values. An error
// without an id reads the all-zero node ID.
TEST(MessagesTest, ReceivedErrorReportsCodeAsReceived) {
  const auto error = TErrorMessage::CreateFromDict(ParseDict("d1:eli201e1:xe1:t2:aa1:y1:ee"));
  EXPECT_EQ(error->GetErrorCode(), 201);
  EXPECT_EQ(error->GetMessage(), "x");
  EXPECT_EQ(error->GetID(), TNodeID(0u));
  EXPECT_EQ(TErrorMessage::CreateFromDict(ParseDict("d1:eli999e0:ee"))->GetErrorCode(), 999);
}

// Optional keys that are missing read as empty strings. The missing "values" reads as null.
TEST(MessagesTest, OptionalKeysReadEmptyWhenAbsent) {
  const auto dict = ParseDict("d1:rd2:id20:" + IDBytes(0x07) + "e1:y1:re");
  const TGetPeersResponse response(dict, nullptr);
  EXPECT_TRUE(response.GetTransactionID().Empty());
  EXPECT_TRUE(response.GetClientVersion().Empty());
  EXPECT_TRUE(response.GetToken().Empty());
  EXPECT_TRUE(response.GetNodes().Empty());
  EXPECT_EQ(response.GetValues(), nullptr);
  EXPECT_TRUE(response.GetNodes6().Empty());
  EXPECT_TRUE(TFindNodeResponse(dict, nullptr).GetNodes().Empty());
  EXPECT_TRUE(TFindNodeResponse(dict, nullptr).GetNodes6().Empty());
}

// Each case builds a message from a bad dictionary and reads one field, and the read must raise
// EDHTException. IDs must be 20-byte strings, and the port an integer from 0 to 65535 (65536 and
// -1 fail).
TEST(MessagesTest, MalformedFieldsRaise) {
  const TUniString id = "2:id20:" + IDBytes(0x07);
  struct TCase {
    const char* Name;
    TUniString Data;
    std::function<void(const IBencodedDictionaryPtr&)> Read;
  };
  const std::vector<TCase> cases = {
      {"no arguments", "d1:q4:ping1:y1:qe", [](auto D) { TPing(D).GetID(); }},
      {"arguments not a dictionary", "d1:ai1e1:q4:ping1:y1:qe", [](auto D) { TPing(D).GetID(); }},
      {"no id", "d1:ade1:q4:ping1:y1:qe", [](auto D) { TPing(D).GetID(); }},
      {"short id", "d1:ad2:id3:abce1:q4:ping1:y1:qe", [](auto D) { TPing(D).GetID(); }},
      {"id an integer", "d1:ad2:idi5ee1:q4:ping1:y1:qe", [](auto D) { TPing(D).GetID(); }},
      {"short target", "d1:ad" + id + "6:target1:xe1:y1:qe", [](auto D) { TFindNode(D).GetTarget(); }},
      {"no info hash", "d1:ad" + id + "e1:y1:qe", [](auto D) { TGetPeers(D).GetInfoHash(); }},
      {"port too large", "d1:ad4:porti65536ee1:y1:qe", [](auto D) { TAnnouncePeer(D).GetPort(); }},
      {"negative port", "d1:ad4:porti-1ee1:y1:qe", [](auto D) { TAnnouncePeer(D).GetPort(); }},
      {"port a string", "d1:ad4:port2:80e1:y1:qe", [](auto D) { TAnnouncePeer(D).GetPort(); }},
      {"token an integer", "d1:ad5:tokeni1ee1:y1:qe", [](auto D) { TAnnouncePeer(D).GetToken(); }},
      {"no return values", "d1:y1:re", [](auto D) { TPingResponse(D, nullptr).GetID(); }},
      {"nodes an integer", "d1:rd5:nodesi1ee1:y1:re", [](auto D) { TFindNodeResponse(D, nullptr).GetNodes(); }},
      {"nodes6 a list", "d1:rd6:nodes6lee1:y1:re", [](auto D) { TGetPeersResponse(D, nullptr).GetNodes6(); }},
      {"values a string", "d1:rd6:values1:xe1:y1:re", [](auto D) { TGetPeersResponse(D, nullptr).GetValues(); }},
      {"values a dictionary", "d1:rd6:valuesdee1:y1:re", [](auto D) { TGetPeersResponse(D, nullptr).GetValues(); }},
      {"version an integer", "d1:vi1e1:y1:qe", [](auto D) { TPing(D).GetClientVersion(); }},
      {"no type", "de", [](auto D) { TPing(D).GetMessageType(); }},
      {"error list empty", "d1:ele1:y1:ee", [](auto D) { TErrorMessage(D).GetErrorCode(); }},
      {"error code a string", "d1:el1:x1:xe1:y1:ee", [](auto D) { TErrorMessage(D).GetErrorCode(); }},
      {"error text missing", "d1:eli201ee1:y1:ee", [](auto D) { TErrorMessage(D).GetMessage(); }},
      {"error a dictionary", "d1:ed1:xi1ee1:y1:ee", [](auto D) { TErrorMessage(D).GetErrorCode(); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_THROW(c.Read(ParseDict(c.Data)), EDHTException);
  }
}

// The hash is the encoding's hash, so messages with equal encodings hash equally.
TEST(MessagesTest, HashIsTheHashOfTheEncoding) {
  const TPingResponse response(TNodeID(IDBytes(0x01)), "t1");
  EXPECT_EQ(response.GetHashCode(), response.Encode().GetHashCode());
}
