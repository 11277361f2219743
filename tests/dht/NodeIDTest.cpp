/*
 * Checks the 160-bit DHT identifier TNodeID. It converts to and from 20-byte strings and keeps
 * values wider than 160 bits. XOR keeps every bit, and ordering and the comparer follow numeric
 * value. New yields distinct 20-byte identifiers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "DHT.Common.h"
#include "DHT.NodeID.h"

using Basic::TUniString;
using DHT::TNodeID;

TEST(NodeIDTest, AllZeroIdentifierRoundTripsToTwentyZeroBytes) {
  const TNodeID id(TUniString::Create(20));
  EXPECT_EQ(id, TNodeID(0u));
  EXPECT_EQ(id.AsUniString(), TUniString::Create(20));
}

TEST(NodeIDTest, ShortValuesAreLeftPaddedAndLongOnesKept) {
  // 0x1234 fills two bytes, so the 20-byte form is 18 zero bytes (36 hex zeros) followed by 1234.
  EXPECT_EQ(TNodeID(0x1234u).AsUniString().ToHexString(), std::string(36, '0') + "1234");
  const TUniString full = TUniString::Create(0xAB, 20);
  EXPECT_EQ(TNodeID(full).AsUniString(), full);
  // Twenty 0xFF bytes plus one carries into a 21st byte; the sum is not cut back to 160 bits.
  const TNodeID beyond = TNodeID(TUniString::Create(0xFF, 20)) + TNodeID(1u);
  EXPECT_EQ(beyond.AsUniString().Len(), 21);
}

TEST(NodeIDTest, DistanceKeepsAllOneHundredSixtyBits) {
  TUniString lowHalf = TUniString::Create(0x11, 20);
  // With the first four bytes zeroed, byte 0 of the XOR comes only from highBit's 0x80.
  for (int i = 0; i < 4; ++i) lowHalf.SetByte(i, 0);
  TUniString highBit = TUniString::Create(20);
  highBit.SetByte(0, 0x80);
  const TNodeID distance = TNodeID(lowHalf) ^ TNodeID(highBit);
  EXPECT_EQ(distance.AsUniString().Bytes(0), 0x80);
  EXPECT_EQ(distance.AsUniString().Bytes(19), 0x11);
  // Byte 0 is 0x80, so the top bit of a 160-bit number is set and BitCount is exactly 160.
  EXPECT_EQ(distance.Value().BitCount(), 160);
}

TEST(NodeIDTest, OrderingAndComparerAreNumeric) {
  TUniString a = TUniString::Create(20), b = TUniString::Create(20);
  a.SetByte(0, 0x01);   // 2^152
  b.SetByte(19, 0xFF);  // 255
  const TNodeID x(a), y(b);
  EXPECT_GT(x, y);
  EXPECT_EQ(x.CompareTo(y), 1);
  EXPECT_TRUE(x.Equals(TNodeID(a)));
  const auto comparer = DHT::NodeIDComparer();
  EXPECT_EQ(comparer(x, y), 1);
  EXPECT_EQ(comparer(y, x), -1);
  EXPECT_EQ(comparer(x, x), 0);
  // x is 2^152, which is even, so halving it twice and adding the halves loses nothing.
  EXPECT_EQ(((x - y) + y), x);
  EXPECT_EQ((x / 2) + (x / 2), x);
}

TEST(NodeIDTest, NewIdentifiersAreTwentyBytesAndDistinct) {
  std::set<TUniString> seen;
  for (int i = 0; i < 50; ++i) {
    const TUniString bytes = TNodeID::New().AsUniString();
    EXPECT_EQ(bytes.Len(), 20);
    seen.insert(bytes);
  }
  // Fifty inserts leaving fifty set entries means no two generated identifiers matched.
  EXPECT_EQ(seen.size(), 50u);
}
