/*
 * Checks how the peer-wire extension messages are encoded and decoded: the registry that fixes our
 * extension identifiers, the handshake, ut_metadata, ut_comment and peer exchange. Most tests
 * build a message from values, compare its bencoded form byte for byte, then decode that form and
 * read the values back. Hand-written payloads stand for what other clients send. Malformed ones go
 * through ErrorOf, which turns whatever the constructor throws into a string, so one table can
 * give the expected outcome per case. Compact, Compact6 and Str build the binary peer lists and
 * the bencode length prefixes those payloads need.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Bittorrent.Extensions.h"
#include "DHT.Peer.h"

using namespace Bittorrent;
using Basic::TUniString;

namespace {

// The error that decoding AData raises: "assertion" for a failed check, else the message; "" for none.
template <typename T>
std::string ErrorOf(const TUniString& AData) {
  try {
    // Only the constructor runs here, so a value the handshake checks only when a getter reads it
    // decodes without error; those cases are tested separately below.
    T decoded(AData);
    return "";
  } catch (const Basic::EAssertionFailed&) {
    return "assertion";
  } catch (const Basic::Exception& e) {
    return e.what();
  }
}

}  // namespace

TEST(ExtensionsTest, RegistryOrderFixesOurIdentifiers) {
  // Identifiers follow registration order starting at 1, and a name that was never registered
  // reads as 0.
  EXPECT_EQ(TExtension::RegisteredNames(),
            (std::vector<std::string>{"ut_metadata", "ut_comment", "ut_pex", "ut_holepunch"}));
  EXPECT_EQ(TExtension::RegisteredID("ut_metadata"), 1);
  EXPECT_EQ(TExtension::RegisteredID("ut_comment"), 2);
  EXPECT_EQ(TExtension::RegisteredID("ut_pex"), 3);
  EXPECT_EQ(TExtension::RegisteredID("ut_holepunch"), 4);
  EXPECT_EQ(TExtension::RegisteredID("ut_unknown"), 0);
  EXPECT_EQ(TExtensionMetadata(TMetadataMessageType::Request, 0).GetSupportName(), "ut_metadata");
  EXPECT_EQ(TExtensionComment().GetSupportName(), "ut_comment");
  // The handshake carries the supports dictionary rather than being one of the registered
  // extensions, so asking it for a support name throws.
  try {
    TExtensionHandshake(u"x", 1, 0).GetSupportName();
    FAIL();
  } catch (const EUnsupportedExtensionException& e) {
    EXPECT_STREQ(e.what(), "Cant use TExtensionHandshake as extension");
  }
}

TEST(ExtensionsTest, OurHandshakeEncodesSortedAndDecodesBack) {
  TExtensionHandshake ours(u"ZUP-Torrent", 6881, 12345);
  // The m keys come out sorted by name as bencode requires, while each keeps its registry
  // identifier; reqq 1024 is written although the constructor is not given it.
  EXPECT_EQ(ours.Encode(), TUniString("d1:md10:ut_commenti2e12:ut_holepunchi4e11:ut_metadatai1e6:ut_pexi3ee"
                                      "13:metadata_sizei12345e1:pi6881e4:reqqi1024e1:v11:ZUP-Torrente"));
  EXPECT_EQ(ours.GetSize(), ours.Encode().Len());

  TExtensionHandshake theirs(ours.Encode());
  EXPECT_EQ(theirs.GetClientVersion(), u"ZUP-Torrent");
  EXPECT_EQ(theirs.GetPort(), 6881);
  EXPECT_EQ(theirs.GetMetadataSize(), 12345);
  EXPECT_EQ(theirs.GetSupports(),
            (TExtensionSupports{{"ut_comment", 2}, {"ut_holepunch", 4}, {"ut_metadata", 1}, {"ut_pex", 3}}));

  // What another client sends: no version, no size, a disabled and an unaddressable extension, an unknown key.
  TExtensionHandshake sparse(TUniString("d1:md6:ut_pexi0e11:ut_metadatai3e5:largei300ee6:yourip4:abcde"));
  // Absent keys fall back: v to "unknown", p and metadata_size to 0.
  EXPECT_EQ(sparse.GetClientVersion(), u"unknown");
  EXPECT_EQ(sparse.GetPort(), 0);
  EXPECT_EQ(sparse.GetMetadataSize(), 0);
  EXPECT_EQ(sparse.GetSupports(), (TExtensionSupports{{"ut_metadata", 3}}));
  // A handshake with no m key has no supports at all.
  EXPECT_TRUE(TExtensionHandshake(TUniString("d1:v3:abce")).GetSupports().empty());
}

TEST(ExtensionsTest, MetadataMessages) {
  TExtensionMetadata request(TMetadataMessageType::Request, 3);
  // A request carries only msg_type 0 and the piece index, with no total_size and no trailing
  // bytes.
  EXPECT_EQ(request.Encode(), TUniString("d8:msg_typei0e5:piecei3ee"));
  TExtensionMetadata parsedRequest(request.Encode());
  EXPECT_EQ(parsedRequest.GetMessageType(), TMetadataMessageType::Request);
  EXPECT_EQ(parsedRequest.GetPiece(), 3);
  EXPECT_TRUE(parsedRequest.GetPieceData().Empty());

  // msg_type 2 is a reject.
  EXPECT_EQ(TExtensionMetadata(TUniString("d8:msg_typei2e5:piecei1ee")).GetMessageType(),
            TMetadataMessageType::Reject);

  const TUniString piece = TUniString::FromRandom(MetadataPieceSize);
  TExtensionMetadata data(TMetadataMessageType::Data, 0, piece, 20000);
  // The piece bytes follow the dictionary rather than sitting inside it, so the encoding is the
  // dictionary plus the raw piece.
  EXPECT_EQ(data.Encode(), TUniString("d8:msg_typei1e5:piecei0e10:total_sizei20000ee") + piece);
  TExtensionMetadata parsedData(data.Encode());
  EXPECT_EQ(parsedData.GetMessageType(), TMetadataMessageType::Data);
  EXPECT_EQ(parsedData.GetTotalSize(), 20000);
  EXPECT_EQ(parsedData.GetPieceData(), piece);
  // The piece bytes start where the dictionary ends in the input, whatever they look like.
  EXPECT_EQ(TExtensionMetadata(TUniString("d8:msg_typei1e5:piecei0e10:total_sizei3ee") + TUniString("e:x"))
                .GetPieceData(),
            TUniString("e:x"));
}

TEST(ExtensionsTest, CommentMessages) {
  // A default comment message is a request: num 20 and a filter of 64 zero bytes.
  TExtensionComment request;
  TExtensionComment parsedRequest(request.Encode());
  EXPECT_EQ(parsedRequest.GetMessageType(), TCommentMessageType::Request);
  EXPECT_EQ(parsedRequest.GetNum(), 20);
  EXPECT_EQ(parsedRequest.GetFilter(), TUniString::Create(0, 64));
  EXPECT_TRUE(parsedRequest.GetComments().empty());

  // The items cover an empty owner and a timestamp above the signed 32-bit range, to show both
  // survive the round trip.
  std::vector<IExtensionCommentItemPtr> items = {
      std::make_shared<TExtensionCommentItem>(u"", u"zebra", 5, 100),
      std::make_shared<TExtensionCommentItem>(u"bob", u"apple", 0, 4000000000u),
  };
  // A response built from items has num 0 and an empty filter.
  TExtensionComment response(items);
  TExtensionComment parsed(response.Encode());
  EXPECT_EQ(parsed.GetMessageType(), TCommentMessageType::Response);
  EXPECT_EQ(parsed.GetNum(), 0);
  EXPECT_TRUE(parsed.GetFilter().Empty());
  ASSERT_EQ(parsed.GetComments().size(), 2u);
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parsed.GetComments()[i]->GetOwner(), items[i]->GetOwner());
    EXPECT_EQ(parsed.GetComments()[i]->GetText(), items[i]->GetText());
    EXPECT_EQ(parsed.GetComments()[i]->GetLike(), items[i]->GetLike());
    EXPECT_EQ(parsed.GetComments()[i]->GetTimeStamp(), items[i]->GetTimeStamp());
  }
}

// Comment texts travel as UTF-8, so any text survives; a byte that is not UTF-8 becomes U+FFFD alone and the
// rest of the text reads as it was sent.
TEST(ExtensionsTest, CommentTextsTravelAsUtf8) {
  // Cyrillic takes two UTF-8 bytes per letter, and the emoji is a surrogate pair in UTF-16 and
  // four bytes in UTF-8; the empty text is also checked.
  const std::u16string texts[] = {u"Отличное качество", u"\U0001F44D 5/5", u"plain ASCII", u""};
  for (const auto& text : texts) {
    const std::vector<IExtensionCommentItemPtr> items = {std::make_shared<TExtensionCommentItem>(u"", text, 4, 60)};
    TExtensionComment response(items);
    // The item's dictionary is reached through IExtensionCommentItemAccess, so the bytes actually
    // put on the wire can be compared with Utf16ToUtf8 of the text.
    const auto& sent = dynamic_cast<const IExtensionCommentItemAccess&>(*response.GetComments()[0]);
    EXPECT_EQ(sent.GetCommentDict()->FindValueByKey("text")->GetValueRaw().AsAnsiString(), Basic::Utf16ToUtf8(text));
    TExtensionComment parsed(response.Encode());
    ASSERT_EQ(parsed.GetComments().size(), 1u);
    EXPECT_EQ(parsed.GetComments()[0]->GetText(), text);
  }
  // The 14 text bytes hold a lead byte D0 followed by a space, and E9, a Latin-1 byte; each
  // becomes one U+FFFD while the valid sequences around them decode.
  const TUniString damaged("d8:commentsld4:likei5e5:owner0:4:text14:\xD0\x9E\xD1\x82\xD0 caf\xE9 \xD0\xBE!"
                           "9:timestampi0eee8:msg_typei1ee");
  TExtensionComment parsed(damaged);
  ASSERT_EQ(parsed.GetComments().size(), 1u);
  EXPECT_EQ(parsed.GetComments()[0]->GetText(), u"От\uFFFD caf\uFFFD о!");
  // Plain ASCII text decodes unchanged.
  EXPECT_EQ(TExtensionComment(TUniString("d8:commentsld4:likei5e5:owner0:4:text4:Nice9:timestampi0eee8:msg_typei1ee"))
                .GetComments()[0]->GetText(),
            u"Nice");
}

// Payloads from strangers: every wrong kind, missing key or value out of range is an error, never a crash.
TEST(ExtensionsTest, MalformedPayloadsAreErrors) {
  // One row per malformed payload, with the decoder to run and how its error must read.
  struct TCase {
    const char* Name;
    std::string (*Decode)(const TUniString&);
    const char* Data;
    const char* Message;  // the exact message; "" for any error, nullptr for an assertion failure
  };
  // Each points to an ErrorOf instantiation, so a single table covers all three message types.
  auto handshake = &ErrorOf<TExtensionHandshake>;
  auto metadata = &ErrorOf<TExtensionMetadata>;
  auto comment = &ErrorOf<TExtensionComment>;
  const std::vector<TCase> cases = {
      {"empty", handshake, "", nullptr},
      {"not a dictionary", handshake, "i5e", nullptr},
      {"empty dictionary", handshake, "de", nullptr},
      {"unterminated", handshake, "d1:m", ""},
      {"m is a list", handshake, "d1:mlee", nullptr},
      {"m value is a string", handshake, "d1:md11:ut_metadata1:xee", nullptr},
      {"metadata list", metadata, "l1:ae", nullptr},
      {"no msg_type", metadata, "d5:piecei0ee", nullptr},
      {"msg_type string", metadata, "d8:msg_type1:05:piecei0ee", nullptr},
      {"msg_type 3", metadata, "d8:msg_typei3e5:piecei0ee", "Invalid value 3"},
      {"no piece", metadata, "d8:msg_typei0ee", nullptr},
      {"negative piece", metadata, "d8:msg_typei0e5:piecei-1ee", nullptr},
      {"data without total_size", metadata, "d8:msg_typei1e5:piecei0eeXX", nullptr},
      {"data without bytes", metadata, "d8:msg_typei1e5:piecei0e10:total_sizei5ee", nullptr},
      {"comment msg_type 2", comment, "d8:msg_typei2ee", "Invalid value 2"},
      {"response without comments", comment, "d8:msg_typei1ee", nullptr},
      {"comments not a list", comment, "d8:comments3:abc8:msg_typei1ee", nullptr},
      {"comment item not a dictionary", comment, "d8:commentsli1ee8:msg_typei1ee", nullptr},
      {"comment item without owner", comment, "d8:commentsld4:likei1e4:text1:a9:timestampi1eee8:msg_typei1ee",
       nullptr},
      {"comment like 300", comment,
       "d8:commentsld4:likei300e5:owner0:4:text1:a9:timestampi1eee8:msg_typei1ee", nullptr},
      {"comment text integer", comment,
       "d8:commentsld4:likei1e5:owner0:4:texti1e9:timestampi1eee8:msg_typei1ee", nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string error = c.Decode(TUniString(c.Data));
    // An empty Message accepts any non-empty error text, a non-empty one must match exactly, and
    // nullptr demands "assertion".
    if (c.Message && !*c.Message)
      EXPECT_NE(error, "");
    else if (c.Message)
      EXPECT_EQ(error, c.Message);
    else
      EXPECT_EQ(error, "assertion");
  }

  // ut_comment requests: "num" must be 20 and the filter exactly 64 bytes.
  auto requestWith = [](const char* ANum, int AFilterSize) {
    // Keys are written in sorted order: filter, msg_type, num. ANum is raw bencode, so "1:x" makes
    // num a string.
    return TUniString("d6:filter") + TUniString(std::to_string(AFilterSize) + ":" + std::string(AFilterSize, 'x')) +
           TUniString("8:msg_typei0e3:num") + TUniString(ANum) + TUniString("e");
  };
  EXPECT_EQ(ErrorOf<TExtensionComment>(requestWith("i20e", 64)), "");
  // num must be exactly 20.
  EXPECT_EQ(ErrorOf<TExtensionComment>(requestWith("i10e", 64)), "assertion");
  // A filter of 32 bytes is rejected; it must be 64.
  EXPECT_EQ(ErrorOf<TExtensionComment>(requestWith("i20e", 32)), "assertion");
  // num given as a string instead of an integer.
  EXPECT_EQ(ErrorOf<TExtensionComment>(requestWith("1:x", 64)), "assertion");

  // Handshake values are checked when they are read.
  struct TValueCase {
    const char* Data;
    void (*Read)(const TExtensionHandshake&);
  };
  // Captureless lambdas convert to the plain function pointer that Read expects.
  auto port = [](const TExtensionHandshake& A) { A.GetPort(); };
  auto size = [](const TExtensionHandshake& A) { A.GetMetadataSize(); };
  auto version = [](const TExtensionHandshake& A) { A.GetClientVersion(); };
  for (const TValueCase& c : std::vector<TValueCase>{{"d1:p2:xxe", port},
                                                      {"d1:pi70000ee", port},
                                                      {"d13:metadata_sizei-1ee", size},
                                                      {"d13:metadata_sizei9999999999ee", size},
                                                      {"d13:metadata_size1:1e", size},
                                                      {"d1:vi1ee", version}}) {
    SCOPED_TRACE(c.Data);
    // Construction succeeds; the throw comes from the getter, e.g. a port of 70000 does not fit in
    // 16 bits.
    EXPECT_THROW(c.Read(TExtensionHandshake(TUniString(c.Data))), Basic::EAssertionFailed);
  }
}

namespace {

// Six bytes: the four address octets, then the port big-endian, e.g. 6881 = 0x1AE1 gives 0x1A then
// 0xE1.
std::string Compact(uint8_t A, uint8_t B, uint8_t C, uint8_t D, uint16_t APort) {
  return std::string{static_cast<char>(A), static_cast<char>(B), static_cast<char>(C), static_cast<char>(D),
                     static_cast<char>(APort >> 8), static_cast<char>(APort & 0xFF)};
}

// The compact IPv6 form: 16 address bytes followed by the two-byte port.
std::string Compact6(const std::string& AHost, uint16_t APort) { return DHT::CompactAddress6(AHost, APort)->AsAnsiString(); }

// The bencode string form, e.g. "abc" becomes "3:abc".
std::string Str(const std::string& AText) { return std::to_string(AText.size()) + ":" + AText; }

}  // namespace

TEST(ExtensionsTest, PeerExchangeMessages) {
  // What we send: IPv4 peers as ever, IPv6 ones in lists of their own, each with its flags, and the peers
  // gone since the last message.
  const TExtensionPex ours({{"10.0.0.1", 6881, PexFlagConnectable}, {"2001:db8::7", 7000, PexFlagUtp},
                            {"192.168.1.20", 443, 0x12}},
                           {{"10.0.0.9", 80, 0}, {"::1", 1, 0}});
  EXPECT_EQ(ours.GetSupportName(), "ut_pex");
  // added.f has one flag byte per IPv4 peer in order, PexFlagConnectable as 0x10 then 0x12. The
  // IPv6 peer's PexFlagUtp appears as 0x04 in added6.f. The dropped lists carry no flags.
  EXPECT_EQ(ours.Encode(), TUniString("d5:added" + Str(Compact(10, 0, 0, 1, 6881) + Compact(192, 168, 1, 20, 443)) +
                                      "7:added.f" + Str("\x10\x12") + "6:added6" + Str(Compact6("2001:db8::7", 7000)) +
                                      "8:added6.f" + Str("\x04") + "7:dropped" + Str(Compact(10, 0, 0, 9, 80)) +
                                      "8:dropped6" + Str(Compact6("::1", 1)) + "e"));
  // IPv4 peers alone: the message is as it always was, without IPv6 lists.
  EXPECT_EQ(TExtensionPex({{"10.0.0.1", 6881, 0}}, {}).Encode(),
            TUniString("d5:added" + Str(Compact(10, 0, 0, 1, 6881)) + "7:added.f" + Str(std::string(1, '\0')) +
                       "7:dropped0:e"));

  const TExtensionPex theirs(ours.Encode());
  // IPv4 peers decode before IPv6 ones. The expected entries carry flag 0, yet they compare equal,
  // so TPexPeer equality ignores Flags, which are checked on their own below.
  EXPECT_EQ(theirs.GetAdded(),
            (std::vector<TPexPeer>{{"10.0.0.1", 6881, 0}, {"192.168.1.20", 443, 0}, {"2001:db8::7", 7000, 0}}));
  EXPECT_EQ(theirs.GetAdded()[1].Flags, 0x12);
  EXPECT_EQ(theirs.GetAdded()[2].Flags, PexFlagUtp);
  EXPECT_EQ(theirs.GetDropped(), (std::vector<TPexPeer>{{"10.0.0.9", 80, 0}, {"::1", 1, 0}}));

  // Flags missing for later entries, an absent list empty, a v4-mapped entry the IPv4 peer, addresses no
  // peer can have (wildcard, multicast, link-local) left out with their flags.
  const std::string mapped = std::string(10, '\0') + "\xFF\xFF" + Compact(10, 1, 1, 1, 99);
  const TExtensionPex sparse(TUniString(
      "d5:added" + Str(Compact(1, 2, 3, 4, 5) + Compact(5, 6, 7, 8, 9) + Compact(224, 0, 0, 1, 9)) + "7:added.f" +
      Str("\x02") + "6:added6" + Str(Compact6("::", 1) + Compact6("fe80::1", 2) + Compact6("ff02::1", 3) + mapped +
                                      Compact6("2001:db8::1", 4)) +
      "8:added6.f" + Str("\x01\x02\x03\x04\x05") + "e"));
  EXPECT_EQ(sparse.GetAdded(), (std::vector<TPexPeer>{
                                   {"1.2.3.4", 5, 0}, {"5.6.7.8", 9, 0}, {"10.1.1.1", 99, 0}, {"2001:db8::1", 4, 0}}));
  ASSERT_EQ(sparse.GetAdded().size(), 4u);
  // The one flag present, 0x02, is PexFlagSeed.
  EXPECT_EQ(sparse.GetAdded()[0].Flags, PexFlagSeed);
  EXPECT_EQ(sparse.GetAdded()[1].Flags, 0);
  EXPECT_EQ(sparse.GetAdded()[2].Flags, 0x04);
  EXPECT_EQ(sparse.GetAdded()[3].Flags, 0x05);
  EXPECT_TRUE(sparse.GetDropped().empty());
}

// A stranger's list is taken only up to the bound; a list that is not whole entries, or not a string, is an
// error.
TEST(ExtensionsTest, PeerExchangeListsAreBounded) {
  std::string many;
  // Each address is distinct: i is split into its high and low bytes, e.g. i = 300 gives
  // 10.1.1.44.
  for (int i = 0; i < 1000; ++i) many += Compact(10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 6881);
  const TExtensionPex flood(TUniString("d5:added" + Str(many) + "7:dropped" + Str(many) + "e"));
  // An overlong list is cut at MaxPeers rather than rejected.
  EXPECT_EQ(flood.GetAdded().size(), TExtensionPex::MaxPeers);
  EXPECT_EQ(flood.GetDropped().size(), TExtensionPex::MaxPeers);
  std::vector<TPexPeer> peers(1000, TPexPeer{"10.0.0.1", 1, 0});
  // Encoding caps the added list at MaxPeers as well.
  EXPECT_EQ(TExtensionPex(peers, peers).GetAdded().size(), TExtensionPex::MaxPeers);

  std::string many6;
  for (int i = 0; i < 1000; ++i) many6 += Compact6("2001:db8::" + std::to_string(i + 1), 6881);
  const TExtensionPex flood6(TUniString("d6:added6" + Str(many6) + "8:dropped6" + Str(many6) + "e"));
  EXPECT_EQ(flood6.GetAdded().size(), TExtensionPex::MaxPeers);
  EXPECT_EQ(flood6.GetDropped().size(), TExtensionPex::MaxPeers);

  // Entries are 6 bytes in IPv4 lists and 18 in IPv6 ones. The bad cases are lengths that are not
  // whole entries (5, 7, 17, 19, 6, 12 and 34 bytes), lists that are integers, and top-level
  // values that are not dictionaries.
  const std::string six = Compact(1, 2, 3, 4, 5);
  const std::string eighteen = Compact6("2001:db8::1", 1);
  for (const std::string& bad :
       {std::string("d5:added5:abcdee"), std::string("d5:addedi1ee"), std::string("d7:dropped7:abcdefge"),
        std::string("le"), std::string("i3e"), "d6:added6" + Str(eighteen.substr(1)) + "e",
        "d6:added6" + Str(eighteen + "x") + "e", "d6:added6" + Str(six) + "e", "d6:added6" + Str(six + six) + "e",
        "d8:dropped6" + Str(eighteen + eighteen.substr(2)) + "e", std::string("d6:added6i1ee")})
    EXPECT_EQ(ErrorOf<TExtensionPex>(TUniString(bad)), "assertion") << bad;
}
