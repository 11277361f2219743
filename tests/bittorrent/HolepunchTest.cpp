// The ut_holepunch message: its bytes in both address forms, and every malformed form a stranger may send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Bittorrent.Holepunch.h"

using namespace Bittorrent;
using Basic::TUniString;

namespace {

// Each int is cast to uint8_t and appended as one byte, so 0x1A, 0xE1 in the cases is the
// big-endian port 0x1AE1 = 6881.
TUniString Bytes(std::initializer_list<int> AValues) {
  TUniString result;
  for (int value : AValues) result += static_cast<uint8_t>(value);
  return result;
}

// The wire layout is: byte 0 the type (0, 1 or 2), byte 1 the address form (0 for IPv4, 1 for
// IPv6), then 4 or 16 address bytes and a two-byte port. Only an Error message adds a four-byte
// error code, so an IPv4 error is 2+4+2+4 = 12 bytes.
TEST(HolepunchTest, MessagesOfEitherAddressFormRoundTrip) {
  struct TCase {
    THolepunchType Type;
    std::string Host;
    uint16_t Port;
    THolepunchError Error;
    TUniString Wire;
  };
  const std::vector<TCase> cases = {
      {THolepunchType::Rendezvous, "10.1.2.3", 6881, THolepunchError::None,
       Bytes({0, 0, 10, 1, 2, 3, 0x1A, 0xE1})},
      {THolepunchType::Connect, "192.168.0.200", 1, THolepunchError::None, Bytes({1, 0, 192, 168, 0, 200, 0, 1})},
      {THolepunchType::Error, "10.0.0.1", 65535, THolepunchError::NoSelf,
       Bytes({2, 0, 10, 0, 0, 1, 0xFF, 0xFF, 0, 0, 0, 4})},
      {THolepunchType::Connect, "2001:db8::5", 7000, THolepunchError::None,
       Bytes({1, 1, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x1B, 0x58})},
      {THolepunchType::Error, "2001:db8::5", 80, THolepunchError::NoSupport,
       Bytes({2, 1, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 80, 0, 0, 0, 3})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Host);
    // Each case is encoded from its fields and compared to the wire bytes, then decoded from those
    // bytes and compared field by field.
    const TExtensionHolepunch ours(c.Type, c.Host, c.Port, c.Error);
    EXPECT_EQ(ours.Encode(), c.Wire);
    EXPECT_EQ(ours.GetSupportName(), "ut_holepunch");
    const TExtensionHolepunch theirs(c.Wire);
    EXPECT_EQ(theirs.GetMessageType(), c.Type);
    EXPECT_EQ(theirs.GetHost(), c.Host);
    EXPECT_EQ(theirs.GetPort(), c.Port);
    // GetError returns the raw uint32_t, so the enum is cast before comparing.
    EXPECT_EQ(theirs.GetError(), static_cast<uint32_t>(c.Error));
  }
  // Through the registry, under the identifier we announce for it.
  const auto decoded = std::dynamic_pointer_cast<IExtensionHolepunch>(
      TExtension::Decode(TExtension::RegisteredID("ut_holepunch"), cases[0].Wire));
  // Decode returns a generic extension; an empty cast result would mean the registered ID did not
  // map to the holepunch type.
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->GetHost(), "10.1.2.3");
  // An error code of a later version is kept as sent, and bytes after the message are a later version's too;
  // so is an error code after a message of another type.
  const TExtensionHolepunch later(Bytes({2, 0, 10, 1, 2, 3, 0, 9, 0, 0, 1, 0, 0xAA, 0xBB}));
  // The error bytes 0,0,1,0 read big-endian give 256, a value outside the named errors, and the
  // trailing 0xAA 0xBB are ignored.
  EXPECT_EQ(later.GetError(), 256u);
  EXPECT_EQ(later.GetPort(), 9);
  // Four zero bytes after a Connect body are tolerated as a later version's data and leave the
  // error at 0.
  const TExtensionHolepunch padded(Bytes({1, 0, 10, 1, 2, 3, 0, 9, 0, 0, 0, 0}));
  EXPECT_EQ(padded.GetMessageType(), THolepunchType::Connect);
  EXPECT_EQ(padded.GetError(), 0u);
  // No error code goes out with another type, whatever the caller gave.
  EXPECT_EQ(TExtensionHolepunch(THolepunchType::Connect, "10.1.2.3", 9, THolepunchError::NoSelf).Encode(),
            Bytes({1, 0, 10, 1, 2, 3, 0, 9}));
}

TEST(HolepunchTest, MalformedMessagesAreErrors) {
  const TUniString v4 = Bytes({0, 0, 10, 1, 2, 3, 0x1A, 0xE1});
  const TUniString v6 = Bytes({1, 1, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x1B, 0x58});
  const TUniString error = Bytes({2, 0, 10, 1, 2, 3, 0x1A, 0xE1, 0, 0, 0, 1});
  struct TCase {
    const char* Name;
    TUniString Data;
  };
  std::vector<TCase> cases = {
      {"empty", TUniString()},
      {"type only", Bytes({0})},
      {"unknown type", Bytes({3, 0, 10, 1, 2, 3, 0x1A, 0xE1, 0, 0, 0, 0})},
      {"unknown address type", Bytes({0, 2, 10, 1, 2, 3, 0x1A, 0xE1, 0, 0, 0, 0})},
      {"IPv6 type over an IPv4 body", Bytes({0, 1, 10, 1, 2, 3, 0x1A, 0xE1, 0, 0, 0, 0})},
      {"wildcard address", Bytes({1, 0, 0, 0, 0, 0, 0x1A, 0xE1, 0, 0, 0, 0})},
      {"multicast address", Bytes({1, 0, 224, 0, 0, 1, 0x1A, 0xE1, 0, 0, 0, 0})},
      {"port 0", Bytes({1, 0, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0})},
      {"link-local IPv6", Bytes({1, 1, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1B, 0x58, 0, 0, 0, 0})},
  };
  // Cut at every length short of whole.
  for (int32_t length = 2; length < v4.Len(); ++length) cases.push_back({"IPv4 cut", v4.Copy(0, length)});
  // Lengths start at 2 because 0 and 1 byte are already covered by the "empty" and "type only"
  // cases.
  for (int32_t length = 2; length < v6.Len(); ++length) cases.push_back({"IPv6 cut", v6.Copy(0, length)});
  // Cutting the error message between 8 and 11 bytes must fail too: for type 2 the error code is
  // required, even though the first 8 bytes form a complete address and port.
  for (int32_t length = 2; length < error.Len(); ++length) cases.push_back({"error cut", error.Copy(0, length)});
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " of " + std::to_string(c.Data.Len()) + " bytes");
    // The temporary is built and dropped at once; only the exception type is checked.
    EXPECT_THROW(TExtensionHolepunch{c.Data}, EHolepunchException);
  }
  // Only numeric addresses can be encoded; a host name makes the constructor throw.
  EXPECT_THROW(TExtensionHolepunch(THolepunchType::Connect, "peer.example", 1), EHolepunchException);
}

}  // namespace
