/*
 * Checks the peer-wire message codec in both directions: each message kind is encoded to its exact
 * bytes, cut back out of a memory stream by TFixedMessage::ParseMessage and read field by field.
 * The helpers at the top feed hex text into a TMemoryIOHandler, and Parse also checks that the
 * parser consumed every byte it was given. Further tests cut several messages from one stream in
 * order, refuse impossible lengths and identifiers before reading a payload, and cover the
 * handshake, whose layout differs and which is parsed only when the handshake flag is passed. The
 * last test covers the decoding of extension payloads by their identifier.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Bittorrent.Holepunch.h"
#include "Bittorrent.Messages.h"

using namespace Bittorrent;
using Basic::TUniString;
using Basic::UniStringFromHex;

namespace {

// The AtEnd check catches a parser that reads too little or too much, because the stream holds
// exactly one message's bytes. AHandshake selects the 68-byte handshake layout instead of the
// length-prefixed form.
IMessagePtr Parse(const TUniString& ABytes, bool AHandshake = false) {
  TMemoryIOHandler io(ABytes);
  IMessagePtr message = TFixedMessage::ParseMessage(io, AHandshake);
  EXPECT_TRUE(io.AtEnd()) << "a message must consume exactly its own bytes";
  return message;
}

// A wrong message kind records a failure and returns a null pointer, so each caller learns which
// concrete interface the parser chose for the bytes.
template <typename T>
std::shared_ptr<T> ParseAs(const TUniString& ABytes) {
  auto message = std::dynamic_pointer_cast<T>(Parse(ABytes));
  EXPECT_TRUE(message);
  return message;
}

// Hexadecimal text with optional spaces between groups.
TUniString Hex(std::string AText) {
  // Removing the spaces lets a case group its bytes, as in "00000004140364 65", without changing
  // the hex digits that are decoded.
  std::erase(AText, ' ');
  return UniStringFromHex(AText);
}

// Fills the string with a counting sequence, so offsets are easy to tell apart. For example,
// Bytes(20, 0x10) holds 0x10 through 0x23. The uint8_t cast wraps values past 0xFF back to 0.
TUniString Bytes(int32_t ALen, uint8_t AFirst) {
  TUniString result = TUniString::Create(ALen);
  for (int32_t i = 0; i < ALen; ++i) result.SetByte(i, static_cast<uint8_t>(AFirst + i));
  return result;
}

}  // namespace

TEST(MessagesTest, EncodesTheWireForms) {
  // Ten bits with bits 0 and 9 set are packed high bit first into two bytes. Bit 0 gives 0x80 in
  // the first byte and bit 9 gives 0x40 in the second, which is the "8040" payload of the bitfield
  // case below.
  TBitField bits(10);
  bits.SetBits(0, true);
  bits.SetBits(9, true);
  struct TCase {
    const char* Name;
    IMessagePtr Message;
    const char* Wire;
    // This is the value in the 4-byte length prefix: the identifier byte plus the payload. For
    // example, a request counts 13, that is 1 identifier byte plus three 4-byte integers.
    // Keep-alive is the one case here where it differs, counting 1 although its prefix is zero.
    uint32_t CountedSize;
  };
  // The numbers in the wire forms are big-endian. For example, 16384 is 00004000, port 6881 is the
  // two bytes 1AE1 and allowed-fast index 1059 is 00000423. A piece counts 9 header bytes plus its
  // 3 block bytes, giving 12, or 0C.
  const std::vector<TCase> cases = {
      {"choke", std::make_shared<TChokeMessage>(), "0000000100", 1},
      {"unchoke", std::make_shared<TUnchokeMessage>(), "0000000101", 1},
      {"interested", std::make_shared<TInterestedMessage>(), "0000000102", 1},
      {"not interested", std::make_shared<TNotInterestedMessage>(), "0000000103", 1},
      {"have 7", std::make_shared<THaveMessage>(7), "000000050400000007", 5},
      {"bitfield", std::make_shared<TBitfieldMessage>(bits), "00000003058040", 3},
      {"request", std::make_shared<TRequestMessage>(1, 16384, 16384), "0000000D06000000010000400000004000", 13},
      {"piece", std::make_shared<TPieceMessage>(2, 16384, Hex("AABBCC")), "0000000C070000000200004000AABBCC", 12},
      {"cancel", std::make_shared<TCancelMessage>(1, 0, 16384), "0000000D08000000010000000000004000", 13},
      {"port 6881", std::make_shared<TPortMessage>(6881), "00000003091AE1", 3},
      {"extension 0, empty", std::make_shared<TExtensionMessage>(0, TUniString()), "000000021400", 2},
      {"extension 3", std::make_shared<TExtensionMessage>(3, TUniString("de")), "00000004140364 65", 4},
      {"keep-alive", std::make_shared<TKeepAliveMessage>(), "00000000", 1},
      {"suggest piece 5", std::make_shared<TSuggestPieceMessage>(5), "000000050D00000005", 5},
      {"have all", std::make_shared<THaveAllMessage>(), "000000010E", 1},
      {"have none", std::make_shared<THaveNoneMessage>(), "000000010F", 1},
      {"reject request", std::make_shared<TRejectRequestMessage>(1, 16384, 16384), "0000000D10000000010000400000004000", 13},
      {"allowed fast 1059", std::make_shared<TAllowedFastMessage>(1059), "000000051100000423", 5},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The test compares hex strings rather than raw strings so that a failure prints readable
    // digits.
    EXPECT_EQ(c.Message->Encode().ToHexString(), Hex(c.Wire).ToHexString());
    EXPECT_EQ(c.Message->GetMessageSize(), c.CountedSize);
    // A default-constructed handler starts with no output, so after WriteTo its output must equal
    // Encode byte for byte.
    TMemoryIOHandler io;
    c.Message->WriteTo(io);
    EXPECT_EQ(io.Output(), c.Message->Encode());
    // Cut from the stream again, the message encodes to the same bytes.
    EXPECT_EQ(Parse(c.Message->Encode())->Encode(), c.Message->Encode());
  }
}

TEST(MessagesTest, ParsesFieldsBack) {
  auto have = ParseAs<IHaveMessage>(Hex("000000050400000007"));
  EXPECT_EQ(have->GetPieceIndex(), 7);
  EXPECT_EQ(have->GetMessageType(), TMessageType::Have);

  auto request = ParseAs<IRequestMessage>(Hex("0000000D06000000010000400000004000"));
  EXPECT_EQ(request->GetPieceIndex(), 1);
  EXPECT_EQ(request->GetOffset(), 16384);
  EXPECT_EQ(request->GetSize(), 16384);

  // The size field FFFFFFFF comes back as -1. The parser keeps the field as a signed integer and
  // does not range-check it.
  auto cancel = ParseAs<ICancelMessage>(Hex("0000000D080000000300000010FFFFFFFF"));
  EXPECT_EQ(cancel->GetPieceIndex(), 3);
  EXPECT_EQ(cancel->GetOffset(), 16);
  EXPECT_EQ(cancel->GetSize(), -1);

  // The bitfield is as long as its bytes: 16 bits for a 10-piece torrent.
  auto bitfield = ParseAs<IBitfieldMessage>(Hex("00000003058040"));
  // Ten set-or-clear bits need two bytes, so the parsed field has 16 bits. Bits 10 to 15 are
  // present but clear.
  EXPECT_EQ(bitfield->GetBitfield().Len(), 16);
  EXPECT_EQ(bitfield->GetBitfield().CheckedIndexes(), (std::vector<int32_t>{0, 9}));

  auto port = ParseAs<IPortMessage>(Hex("00000003091AE1"));
  EXPECT_EQ(port->GetPort(), 6881);

  auto piece = ParseAs<IPieceMessage>(Hex("0000000C070000000200004000AABBCC"));
  EXPECT_EQ(piece->GetPieceIndex(), 2);
  EXPECT_EQ(piece->GetOffset(), 16384);
  EXPECT_EQ(piece->GetBlock(), Hex("AABBCC"));

  auto extension = ParseAs<IExtensionMessage>(Hex("000000041403 6465"));
  EXPECT_EQ(extension->GetMessageID(), 3);
  EXPECT_EQ(extension->GetMessageData(), TUniString("de"));

  // Keep-alive is the zero-length prefix "00000000" with no identifier byte, so it carries no
  // data.
  EXPECT_TRUE(ParseAs<IKeepAliveMessage>(Hex("00000000"))->GetData().Empty());
  EXPECT_TRUE(ParseAs<INotInterestedMessage>(Hex("0000000103")));

  EXPECT_EQ(ParseAs<ISuggestPieceMessage>(Hex("000000050D00000005"))->GetPieceIndex(), 5);
  EXPECT_EQ(ParseAs<IAllowedFastMessage>(Hex("000000051100000423"))->GetPieceIndex(), 1059);
  EXPECT_TRUE(ParseAs<IHaveAllMessage>(Hex("000000010E")));
  EXPECT_TRUE(ParseAs<IHaveNoneMessage>(Hex("000000010F")));
  // The offset 00008000 is 32768 and the size 00002000 is 8192.
  auto reject = ParseAs<IRejectRequestMessage>(Hex("0000000D10000000030000800000002000"));
  EXPECT_EQ(reject->GetPieceIndex(), 3);
  EXPECT_EQ(reject->GetOffset(), 32768);
  EXPECT_EQ(reject->GetSize(), 8192);
}

// The parser is called repeatedly on one stream and must stop each message at its own length. The
// full-size piece in the middle shows that a block of MaxBlockLength passes the length limit.
TEST(MessagesTest, CutsAStreamOfSeveralMessages) {
  TUniString stream = THaveMessage(1).Encode() + TKeepAliveMessage().Encode() +
                      TPieceMessage(4, 0, Bytes(MaxBlockLength, 1)).Encode() + TChokeMessage().Encode();
  TMemoryIOHandler io(stream);
  std::vector<IMessagePtr> messages;
  while (!io.AtEnd()) messages.push_back(TFixedMessage::ParseMessage(io, false));
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(std::dynamic_pointer_cast<IHaveMessage>(messages[0])->GetPieceIndex(), 1);
  EXPECT_TRUE(std::dynamic_pointer_cast<IKeepAliveMessage>(messages[1]));
  EXPECT_EQ(std::dynamic_pointer_cast<IPieceMessage>(messages[2])->GetBlock(), Bytes(MaxBlockLength, 1));
  EXPECT_TRUE(std::dynamic_pointer_cast<IChokeMessage>(messages[3]));
}

// Lengths and identifiers that no message can have are refused before the rest of the message is read:
// the memory stream holds only the bytes the parser may look at, so any further read fails differently.
TEST(MessagesTest, RefusesBadLengthsAndIdentifiers) {
  // Expect receives the decoded wire bytes and asserts which exception the parser raises for them.
  struct TCase {
    const char* Name;
    const char* Wire;
    std::function<void(const TUniString&)> Expect;
  };
  // These cases must fail with the length exception, which is distinct from the general
  // EParseException raised by the truncated read at the end of this test.
  auto lengthError = [](const TUniString& AWire) {
    TMemoryIOHandler io(AWire);
    EXPECT_THROW(TFixedMessage::ParseMessage(io, false), EParseMessageLengthException);
  };
  // The port case ends in an assertion failure rather than a length exception.
  auto assertion = [](const TUniString& AWire) {
    TMemoryIOHandler io(AWire);
    EXPECT_THROW(TFixedMessage::ParseMessage(io, false), Basic::EAssertionFailed);
  };
  // Each wire form holds only a length prefix and, mostly, an identifier. For example, "80000000"
  // is negative when read as a signed 32-bit value. "0000000906" is a request counting 9 where 13
  // is needed. The "0002000A 07" case is one byte over 9 header bytes plus MaxBlockLength.
  const std::vector<TCase> cases = {
      {"length 0xFFFFFFFF", "FFFFFFFF", lengthError},
      {"negative as signed", "80000000", lengthError},
      {"over the longest bitfield", "00066669 05", lengthError},
      {"one byte over the largest piece", "0002000A 07", lengthError},
      {"choke with a payload", "0000000500", lengthError},
      {"interested with a payload", "0000000202", lengthError},
      {"request of 9 bytes", "0000000906", lengthError},
      {"cancel of 17 bytes", "0000001108", lengthError},
      {"piece without offset", "0000000507", lengthError},
      {"extension without identifier", "0000000114", lengthError},
      {"have of 3 bytes", "0000000404", lengthError},
      {"have all with a payload", "000000020E00", lengthError},
      {"have none with a payload", "000000020F00", lengthError},
      {"suggest of 5 bytes", "000000060D", lengthError},
      {"allowed fast without index", "0000000111", lengthError},
      {"reject of 8 bytes", "0000000910", lengthError},
      {"port of 4 bytes", "0000000509", assertion},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Expect(Hex(c.Wire));
  }

  // The largest piece message and the bitfield of the largest torrent are accepted.
  EXPECT_EQ(ParseAs<IPieceMessage>(TPieceMessage(0, 0, Bytes(MaxBlockLength, 0)).Encode())->GetBlock().Len(),
            MaxBlockLength);
  // The check uses GE rather than EQ because the bitfield is rounded up to whole bytes. Its length
  // is MaxPiecesCount rounded up to a multiple of 8.
  EXPECT_GE(ParseAs<IBitfieldMessage>(TBitfieldMessage(TBitField(MaxPiecesCount)).Encode())->GetBitfield().Len(),
            MaxPiecesCount);

  // Identifier 0x12 is 18, one past the highest identifier used above (0x11, allowed fast). The
  // exception text carries the decimal value.
  TMemoryIOHandler unknown(Hex("0000000112"));
  try {
    TFixedMessage::ParseMessage(unknown, false);
    FAIL() << "an identifier of no kind must be refused";
  } catch (const EParseMessageIDException& e) {
    EXPECT_STREQ(e.what(), "Invalid value 18");
  }

  // A truncated message is an error of the stream, not a short message.
  TMemoryIOHandler truncated(Hex("0000000D0600000001"));
  // The prefix promises 13 bytes, but only the identifier and the 4-byte index follow. The missing
  // 8 bytes make the stream read fail.
  EXPECT_THROW(TFixedMessage::ParseMessage(truncated, false), EParseException);
}

TEST(MessagesTest, HandshakeLayoutAndReservedBits) {
  const TUniString infoHash = Bytes(20, 0x10);
  const TUniString peerID = Bytes(20, 0x40);
  // The two true flags come back as DHT and extension support, and the false one as fast-peer
  // support, as the checks below show.
  THandshakeMessage ours(infoHash, peerID, true, false, true);
  const TUniString wire = ours.Encode();
  // The handshake has no length prefix. 68 is 1 name-length byte plus 19 name bytes, 8 reserved
  // bytes, a 20-byte info hash and a 20-byte peer ID, and GetMessageSize counts all of it.
  ASSERT_EQ(wire.Len(), 68);
  EXPECT_EQ(ours.GetMessageSize(), 68u);
  EXPECT_EQ(wire[0], 19);
  EXPECT_EQ(wire.Copy(1, 19), TUniString("BitTorrent protocol"));
  // The reserved bytes are wire offsets 20 to 27. Extension support is 0x10 in byte 25 and DHT is
  // 0x01 in byte 27.
  EXPECT_EQ(wire.Copy(20, 8), Hex("0000000000100001"));
  EXPECT_EQ(wire.Copy(28, 20), infoHash);
  EXPECT_EQ(wire.Copy(48, 20), peerID);

  TMemoryIOHandler io(wire);
  auto parsed = std::dynamic_pointer_cast<IHandshakeMessage>(TFixedMessage::ParseMessage(io, true));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->GetInfoHash(), infoHash);
  EXPECT_EQ(parsed->GetPeerID(), peerID);
  EXPECT_TRUE(parsed->GetSupportsDHT());
  EXPECT_TRUE(parsed->GetSupportsExtended());
  EXPECT_FALSE(parsed->GetSupportsFastPeer());

  // Each reserved bit is read from its own place: the extension bit is byte 25 of the message, 0x10.
  struct TBit {
    int32_t Offset;
    uint8_t Mask;
    bool Dht, Extended, Fast;
  };
  // Each row sets one byte of an all-false handshake. 0xEF in byte 25 sets every bit except the
  // extension bit, and 0xFF in byte 20 sets a whole byte that holds no flag; neither may turn on
  // any flag. The fast-peer flag is 0x04 in byte 27.
  for (const TBit& bit : std::vector<TBit>{{25, 0x10, false, true, false},
                                           {27, 0x01, true, false, false},
                                           {27, 0x04, false, false, true},
                                           {25, 0xEF, false, false, false},
                                           {20, 0xFF, false, false, false}}) {
    TUniString raw = THandshakeMessage(infoHash, peerID, false, false, false).Encode();
    raw.SetByte(bit.Offset, bit.Mask);
    TMemoryIOHandler in(raw);
    auto handshake = std::dynamic_pointer_cast<IHandshakeMessage>(TFixedMessage::ParseMessage(in, true));
    EXPECT_EQ(handshake->GetSupportsDHT(), bit.Dht) << bit.Offset << " " << int(bit.Mask);
    EXPECT_EQ(handshake->GetSupportsExtended(), bit.Extended) << bit.Offset << " " << int(bit.Mask);
    EXPECT_EQ(handshake->GetSupportsFastPeer(), bit.Fast) << bit.Offset << " " << int(bit.Mask);
  }

  // Flipping the low bit of the name-length byte (offset 0) or of the first or last protocol-name
  // character (offsets 1 and 19) must make the parse fail with an assertion.
  for (int32_t offset : {0, 1, 19}) {
    TUniString bad = wire;
    bad.SetByte(offset, wire[offset] ^ 0x01);
    TMemoryIOHandler in(bad);
    EXPECT_THROW(TFixedMessage::ParseMessage(in, true), Basic::EAssertionFailed) << offset;
  }
  // The constructor checks the info hash length, so a 19-byte hash is refused.
  EXPECT_THROW(THandshakeMessage(Bytes(19, 0), peerID, false, false, false), Basic::EAssertionFailed);
}

TEST(MessagesTest, ExtensionMessageDecodesItsPayloadByIdentifier) {
  // A handshake extension advertising port 6881, used both as a built object and as a decoded
  // payload.
  auto handshake = std::make_shared<TExtensionHandshake>(u"ZUP-Torrent", 6881, 0);
  // When a message is built from an extension object, GetExtension returns that same object and
  // the message data is its encoding.
  TExtensionMessage built(0, handshake);
  EXPECT_EQ(built.GetExtension(), handshake);
  EXPECT_EQ(built.GetMessageData(), handshake->Encode());

  // Parsed from bytes, identifier 0 decodes its payload as an extension handshake. That is why the
  // port survives the round trip.
  auto asHandshake = ParseAs<IExtensionMessage>(built.Encode());
  auto decoded = std::dynamic_pointer_cast<IExtensionHandshake>(asHandshake->GetExtension());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->GetPort(), 6881);

  const TUniString request = TExtensionMetadata(TMetadataMessageType::Request, 3).Encode();
  // In this test identifier 1 decodes as metadata, 2 as a comment, 3 as peer exchange and 4 as
  // holepunch. Decoding happens in GetExtension, which is why the garbage payload below throws
  // only when it is called.
  EXPECT_TRUE(std::dynamic_pointer_cast<IExtensionMetadata>(TExtensionMessage(1, request).GetExtension()));
  EXPECT_TRUE(std::dynamic_pointer_cast<IExtensionComment>(
      TExtensionMessage(2, TExtensionComment().Encode()).GetExtension()));
  EXPECT_TRUE(std::dynamic_pointer_cast<IExtensionPex>(
      TExtensionMessage(3, TExtensionPex({{"10.0.0.1", 1, 0}}, {}).Encode()).GetExtension()));
  EXPECT_TRUE(std::dynamic_pointer_cast<IExtensionHolepunch>(
      TExtensionMessage(4, TExtensionHolepunch(THolepunchType::Rendezvous, "10.0.0.1", 1).Encode()).GetExtension()));
  // An identifier we never announced names nothing.
  EXPECT_EQ(TExtensionMessage(5, request).GetExtension(), nullptr);
  // A payload that is not what its identifier names is an error when it is decoded.
  EXPECT_THROW(TExtensionMessage(1, TUniString("garbage")).GetExtension(), Basic::Exception);
}
