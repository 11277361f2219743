/*
 * Checks the compact binary forms of peers and nodes: six-byte IPv4 peers, node entries of a
 * 20-byte identifier followed by an IPv4 or IPv6 address and port, and lists of such entries.
 * Encoding a host that is not a numeric address of the right kind yields nothing. Decoding a list
 * whose length is not a multiple of the entry size throws for the whole list, while entries naming
 * an unusable address are dropped and the rest kept.
 */
#include <gtest/gtest.h>

#include "DHT.Node.h"
#include "DHT.Peer.h"

using Basic::TUniString;
using Basic::UniStringFromHex;
using DHT::TPeer;

TEST(CompactFormsTest, CompactPeerOfKnownAddress) {
  // The four address bytes come first, then the port big-endian: 6881 is 0x1AE1.
  EXPECT_EQ(TPeer("1.2.3.4", 6881).CompactPeer().ToHexString(), "010203041AE1");
  EXPECT_EQ(TPeer("255.255.255.255", 65535).CompactPeer().ToHexString(), "FFFFFFFFFFFF");
}

TEST(CompactFormsTest, HostsWithoutIPv4LiteralHaveNoCompactForm) {
  for (const char* host : {"tracker.example", "::1", "", "1.2.3", "1.2.3.256"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(TPeer(host, 1).CompactPeer().Empty());
  }
  for (const char* host : {"tracker.example", "", "1.2.3", "1.2.3.256", "[::1]", "::1::2"}) {
    SCOPED_TRACE(host);
    // EncodeCompactNode returns an optional; none of these hosts gives a value, including
    // bracketed and malformed IPv6 text.
    EXPECT_FALSE(DHT::EncodeCompactNode(DHT::TNodeID(1u), TPeer(host, 1)).has_value());
  }
}

// A compact node list of either family: the exact bytes, what each entry decodes to, and the entries that
// name no node (left out, the rest kept).
TEST(CompactFormsTest, CompactNodeListsOfBothFamilies) {
  using Net::TIPVersion;
  const TUniString id = TUniString::Create(0x11, 20);
  struct TCase {
    const char* Name;
    TIPVersion Version;
    const char* AddressHex;  // the entry after the identifier
    const char* Host;        // what it decodes to; nullptr: left out
    uint16_t Port;
  };
  const TCase cases[] = {
      {"IPv4", TIPVersion::IPv4, "0A000001C8D5", "10.0.0.1", 51413},
      {"IPv4 port 0", TIPVersion::IPv4, "0A0000010000", nullptr, 0},
      {"IPv4 wildcard", TIPVersion::IPv4, "000000001AE1", nullptr, 0},
      {"IPv4 multicast", TIPVersion::IPv4, "E00000011AE1", nullptr, 0},
      {"IPv6", TIPVersion::IPv6, "20010DB80000000000000000000000011AE1", "2001:db8::1", 6881},
      {"IPv6 loopback", TIPVersion::IPv6, "00000000000000000000000000000001FFFF", "::1", 65535},
      {"IPv6 port 0", TIPVersion::IPv6, "20010DB8000000000000000000000001" "0000", nullptr, 0},
      {"IPv6 wildcard", TIPVersion::IPv6, "00000000000000000000000000000000" "1AE1", nullptr, 0},
      {"IPv6 multicast", TIPVersion::IPv6, "FF020000000000000000000000000001" "1AE1", nullptr, 0},
      {"IPv6 link-local", TIPVersion::IPv6, "FE800000000000000000000000000001" "1AE1", nullptr, 0},
      {"IPv6 v4-mapped", TIPVersion::IPv6, "00000000000000000000FFFF0A000001" "1AE1", nullptr, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TUniString entry = id + UniStringFromHex(c.AddressHex);
    // Each entry is the 20-byte identifier plus 6 address bytes for IPv4 (26 in all) or 18 for
    // IPv6 (38 in all).
    ASSERT_EQ(entry.Len(), DHT::CompactNodeSize(c.Version));
    // Between two good entries, so that leaving one out keeps the others.
    const TUniString good = c.Version == TIPVersion::IPv4 ? UniStringFromHex("7F0000020001")
                                                          : UniStringFromHex("20010DB8000000000000000000000002" "0001");
    // The list reads good, case entry, good, so the case entry sits at index 1 when kept; when it
    // is left out only the two good entries remain.
    const auto nodes = DHT::DecodeCompactNodes(id + good + entry + id + good, c.Version);
    ASSERT_EQ(nodes.size(), c.Host ? 3u : 2u);
    if (!c.Host) continue;
    EXPECT_EQ(nodes[1].ID.AsUniString(), id);
    EXPECT_EQ(nodes[1].Address->GetHost(), c.Host);
    EXPECT_EQ(nodes[1].Address->GetPort(), c.Port);
    // Re-encoding the decoded node must give back the exact entry bytes, and so must a TNode built
    // from the host text.
    EXPECT_EQ(DHT::EncodeCompactNode(nodes[1].ID, *nodes[1].Address), entry);
    EXPECT_EQ(DHT::TNode(nodes[1].ID, c.Host, c.Port).CompactNode(), entry);
  }
}

// An IPv6 list is read in 38-byte entries and an IPv4 one in 26-byte ones: a length of the other family's
// multiple fails as a whole.
TEST(CompactFormsTest, NodeListOfTheOtherFamilysLengthFailsAsAWhole) {
  // 26 and 52 are IPv4 multiples but not multiples of 38, 37 and 39 are one byte off, and 102 is
  // 76 + 26; each must throw rather than decode the whole entries that fit.
  for (int len : {26, 52, 37, 39, 76 + 26}) {
    SCOPED_TRACE(len);
    EXPECT_THROW(DHT::DecodeCompactNodes(TUniString::Create(len), Net::TIPVersion::IPv6), DHT::EInvalidCompactNodesFormat);
  }
  for (int len : {38, 76}) {
    SCOPED_TRACE(len);
    EXPECT_THROW(DHT::DecodeCompactNodes(TUniString::Create(len), Net::TIPVersion::IPv4), DHT::EInvalidCompactNodesFormat);
  }
}

TEST(CompactFormsTest, CompactPeerRoundTrip) {
  const auto peer = TPeer::FromCompactPeer(UniStringFromHex("7F0000021AE1"));
  EXPECT_EQ(peer->GetHost(), "127.0.0.2");
  EXPECT_EQ(peer->GetPort(), 6881);
  EXPECT_EQ(peer->CompactPeer().ToHexString(), "7F0000021AE1");
}

TEST(CompactFormsTest, CompactPeerMustBeSixBytes) {
  for (int len : {0, 5, 7, 12}) {
    SCOPED_TRACE(len);
    EXPECT_THROW(TPeer::FromCompactPeer(TUniString::Create(len)), DHT::EDHTException);
  }
}

TEST(CompactFormsTest, CompactNodeListDecodesInOrderAndRoundTrips) {
  // id2 is nineteen zero bytes then 0x02, the same value as TNodeID(2u) checked below.
  TUniString id1 = TUniString::Create(0x11, 20), id2 = TUniString::Create(20);
  id2.SetByte(19, 0x02);
  const TUniString buf = id1 + UniStringFromHex("0A000001C8D5") + id2 + UniStringFromHex("C0A80164FFFF");
  // With no family given the 52-byte buffer is read as two 26-byte IPv4 entries.
  const auto nodes = DHT::DecodeCompactNodes(buf);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].ID.AsUniString(), id1);
  EXPECT_EQ(nodes[0].Address->GetHost(), "10.0.0.1");
  EXPECT_EQ(nodes[0].Address->GetPort(), 51413);
  EXPECT_EQ(nodes[1].ID, DHT::TNodeID(2u));
  EXPECT_EQ(nodes[1].Address->GetHost(), "192.168.1.100");
  EXPECT_EQ(nodes[1].Address->GetPort(), 65535);
  TUniString encoded;
  for (const auto& node : nodes) encoded += *DHT::EncodeCompactNode(node.ID, *node.Address);
  EXPECT_EQ(encoded, buf);
  // An empty buffer is a valid list of zero entries, not an error.
  EXPECT_TRUE(DHT::DecodeCompactNodes(TUniString()).empty());
}

TEST(CompactFormsTest, CompactNodeListOfWrongLengthFailsAsAWhole) {
  for (int len : {1, 25, 27, 51, 53}) {
    SCOPED_TRACE(len);
    try {
      DHT::DecodeCompactNodes(TUniString::Create(len));
      ADD_FAILURE() << "no exception";
    } catch (const DHT::EInvalidCompactNodesFormat& e) {
      EXPECT_STREQ(e.what(), "Invalid compact nodes format");
    }
  }
}

TEST(CompactFormsTest, DecodeReadsStringsSkipsDictionariesAndRejectsOtherItems) {
  const auto decode = [](const char* ABencoded) {
    // Parses the bencoded text, takes its first item as a list and decodes that list into peers.
    return TPeer::Decode(std::dynamic_pointer_cast<Basic::IBencodedList>(Basic::BencodeParse(ABencoded)->Childs()[0]));
  };
  // The 6-byte string is read as a compact peer and the dictionary item is skipped, so one peer
  // results.
  const auto peers = decode("l6:\x01\x02\x03\x04\x1a\xe1" "d2:ip7:1.1.1.1ee");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]->GetHost(), "1.2.3.4");
  EXPECT_EQ(peers[0]->GetPort(), 6881);
  EXPECT_TRUE(decode("le").empty());
  try {
    decode("l6:\x01\x02\x03\x04\x1a\xe1i5ee");
    ADD_FAILURE() << "no exception";
  } catch (const DHT::EDHTException& e) {
    EXPECT_STREQ(e.what(), "Invalid peers list items");
  }
  // A string item of the wrong length also throws, since it cannot be a compact peer.
  EXPECT_THROW(decode("l5:abcdee"), DHT::EDHTException);
}
