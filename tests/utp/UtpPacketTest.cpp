/*
 * Checks the uTP packet codec against exact wire bytes: a table of headers and payloads must
 * format to the listed bytes and parse back to equal values, selective acknowledgements of many
 * lengths must round-trip, unknown extensions must be skipped, and malformed datagrams must throw
 * EBadPacket. Each expected datagram is built as two leading bytes (type in the high nibble with
 * version 1 in the low one, then the first extension type) followed by HeaderTail, which matches
 * TableHeader's field values, and then any extension bytes or payload.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UTP.Packet.h"

using namespace UTP;

namespace {

// Each int is cut to its low 8 bits, so a character such as 'a' gives its code unit.
std::vector<uint8_t> Bytes(std::initializer_list<int> AValues) {
  std::vector<uint8_t> out;
  for (int value : AValues) out.push_back(static_cast<uint8_t>(value));
  return out;
}

// The header fields of the table's packets, as they go on the wire (big-endian).
const std::vector<uint8_t> HeaderTail = Bytes({0x12, 0x34,                // connection id
                                               0x01, 0x02, 0x03, 0x04,    // timestamp
                                               0x0a, 0x0b, 0x0c, 0x0d,    // timestamp difference
                                               0x00, 0x10, 0x00, 0x00,    // window
                                               0xff, 0xfe, 0x00, 0x07});  // seq, ack

// These values are exactly what HeaderTail spells out big-endian; for example SeqNr 0xfffe is ff
// fe and AckNr 7 is 00 07. Change both together.
TPacketHeader TableHeader(TPacketType AType) {
  TPacketHeader header;
  header.Type = AType;
  header.ConnectionId = 0x1234;
  header.Timestamp = 0x01020304;
  header.TimestampDifference = 0x0a0b0c0d;
  header.WindowSize = 0x00100000;
  header.SeqNr = 0xfffe;
  header.AckNr = 7;
  return header;
}

// AHead is taken by value, so the caller's vector stays as it was.
std::vector<uint8_t> Concat(std::vector<uint8_t> AHead, const std::vector<uint8_t>& ATail) {
  AHead.insert(AHead.end(), ATail.begin(), ATail.end());
  return AHead;
}

}  // namespace

TEST(UtpPacketTest, FormatsAndParsesExactBytes) {
  struct TCase {
    const char* Name;
    TPacketHeader Header;
    std::vector<uint8_t> Payload;
    std::vector<uint8_t> Wire;
  };
  // On the wire this mask follows HeaderTail as next extension 0x00, length 0x04, then the four
  // mask bytes.
  TPacketHeader sacked = TableHeader(TPacketType::State);
  sacked.SelectiveAck = Bytes({0x05, 0x00, 0x00, 0x80});
  const std::vector<TCase> cases = {
      {"syn", TableHeader(TPacketType::Syn), {}, Concat(Bytes({0x41, 0x00}), HeaderTail)},
      {"state", TableHeader(TPacketType::State), {}, Concat(Bytes({0x21, 0x00}), HeaderTail)},
      {"fin", TableHeader(TPacketType::Fin), {}, Concat(Bytes({0x11, 0x00}), HeaderTail)},
      {"reset", TableHeader(TPacketType::Reset), {}, Concat(Bytes({0x31, 0x00}), HeaderTail)},
      {"data", TableHeader(TPacketType::Data), Bytes({'a', 'b', 'c'}),
       Concat(Concat(Bytes({0x01, 0x00}), HeaderTail), Bytes({'a', 'b', 'c'}))},
      {"selective ack", sacked, {},
       Concat(Concat(Bytes({0x21, 0x01}), HeaderTail), Bytes({0x00, 0x04, 0x05, 0x00, 0x00, 0x80}))},
  };
  // Each case is checked four ways: formatting, recognition, header round trip and payload round
  // trip.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(FormatPacket(c.Header, c.Payload), c.Wire);
    EXPECT_TRUE(IsUtpDatagram(c.Wire));
    const TPacket parsed = ParsePacket(c.Wire);
    EXPECT_EQ(parsed.Header, c.Header);
    // The payload is copied into a vector so that it compares with the case's bytes.
    EXPECT_EQ(std::vector<uint8_t>(parsed.Payload.begin(), parsed.Payload.end()), c.Payload);
  }
}

// libtorrent acknowledges with masks longer than ours and of lengths other than whole words: any is taken.
TEST(UtpPacketTest, TakesSelectiveAcksOfAnyLength) {
  // The lengths include 1 and 3, which are not multiples of four, up to the largest length the
  // codec allows.
  for (const size_t length : {size_t{1}, size_t{3}, size_t{36}, size_t{254}, MaxSelectiveAckBytes}) {
    TPacketHeader header = TableHeader(TPacketType::State);
    header.SelectiveAck.assign(length, 0x5a);
    EXPECT_EQ(ParsePacket(FormatPacket(header)).Header, header) << length;
  }
}

// The first extension type comes from the second header byte (2). That extension links on to type
// 1 with four bytes; type 1 links to 0 with a four-byte mask, and 'x' remains as payload.
TEST(UtpPacketTest, SkipsUnknownExtensions) {
  // An unknown extension (type 2, four bytes) before a selective acknowledgement, then the payload.
  const std::vector<uint8_t> wire = Concat(Concat(Bytes({0x01, 0x02}), HeaderTail),
                                           Bytes({0x01, 0x04, 9, 9, 9, 9, 0x00, 0x04, 0x01, 0, 0, 0, 'x'}));
  const TPacket parsed = ParsePacket(wire);
  EXPECT_EQ(parsed.Header.SelectiveAck, Bytes({0x01, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(parsed.Payload.begin(), parsed.Payload.end()), Bytes({'x'}));
}

// A zero-length selective acknowledgement is refused even though any positive length is taken.
TEST(UtpPacketTest, RefusesMalformedPackets) {
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Wire;
  };
  // Every link is type 2 with zero length and points to another type 2, so the chain has one link
  // more than MaxExtensions and never ends within the limit.
  std::vector<uint8_t> chain = Concat(Bytes({0x01, 0x02}), HeaderTail);
  for (size_t i = 0; i < MaxExtensions + 1; ++i) chain.insert(chain.end(), {0x02, 0x00});
  const std::vector<TCase> cases = {
      {"empty", {}},
      {"short header", Bytes({0x01, 0x00, 0x12})},
      {"version 2", Concat(Bytes({0x02, 0x00}), HeaderTail)},
      {"type 5", Concat(Bytes({0x51, 0x00}), HeaderTail)},
      {"type 15", Concat(Bytes({0xf1, 0x00}), HeaderTail)},
      {"extension header cut", Concat(Concat(Bytes({0x21, 0x01}), HeaderTail), Bytes({0x00}))},
      {"extension past the end", Concat(Concat(Bytes({0x21, 0x02}), HeaderTail), Bytes({0x00, 0x09, 1, 2, 3}))},
      {"selective ack of 0 bytes", Concat(Concat(Bytes({0x21, 0x01}), HeaderTail), Bytes({0x00, 0x00}))},
      {"two selective acks", Concat(Concat(Bytes({0x21, 0x01}), HeaderTail),
                                    Bytes({0x01, 0x04, 1, 0, 0, 0, 0x00, 0x04, 1, 0, 0, 0}))},
      {"endless extension chain", chain},
      {"payload on a state packet", Concat(Concat(Bytes({0x21, 0x00}), HeaderTail), Bytes({'x'}))},
      {"payload on a syn", Concat(Concat(Bytes({0x41, 0x00}), HeaderTail), Bytes({'x'}))},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every case must fail with EBadPacket in particular, not with another exception.
    EXPECT_THROW(ParsePacket(c.Wire), EBadPacket);
  }
}

TEST(UtpPacketTest, TellsUtpFromOtherDatagrams) {
  const std::string ping = "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe";
  EXPECT_FALSE(IsUtpDatagram(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size())));
  // A header is 20 bytes (2 plus the 18 of HeaderTail), so two bytes cannot be a uTP datagram even
  // with a valid first byte.
  EXPECT_FALSE(IsUtpDatagram(Bytes({0x41, 0x00})));  // too short for a header
  EXPECT_TRUE(IsUtpDatagram(Concat(Bytes({0x41, 0x00}), HeaderTail)));
}
