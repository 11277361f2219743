#include <gtest/gtest.h>

#include "DHT.Peer.h"

using Basic::TUniString;
using Basic::UniStringFromHex;
using DHT::TPeer;

TEST(CompactFormsTest, CompactPeerOfKnownAddress) {
  EXPECT_EQ(TPeer("1.2.3.4", 6881).CompactPeer().ToHexString(), "010203041AE1");
  EXPECT_EQ(TPeer("255.255.255.255", 65535).CompactPeer().ToHexString(), "FFFFFFFFFFFF");
}

TEST(CompactFormsTest, HostsWithoutIPv4LiteralHaveNoCompactForm) {
  for (const char* host : {"tracker.example", "::1", "", "1.2.3", "1.2.3.256"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(TPeer(host, 1).CompactPeer().Empty());
    EXPECT_FALSE(DHT::EncodeCompactNode(DHT::TNodeID(1u), TPeer(host, 1)).has_value());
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
  TUniString id1 = TUniString::Create(0x11, 20), id2 = TUniString::Create(20);
  id2.SetByte(19, 0x02);
  const TUniString buf = id1 + UniStringFromHex("0A000001C8D5") + id2 + UniStringFromHex("C0A80164FFFF");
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
    return TPeer::Decode(std::dynamic_pointer_cast<Basic::IBencodedList>(Basic::BencodeParse(ABencoded)->Childs()[0]));
  };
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
  EXPECT_THROW(decode("l5:abcdee"), DHT::EDHTException);
}
