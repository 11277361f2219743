/*
 * Converts between peer addresses as text and the compact byte forms. Encoding parses the host
 * with inet_pton, copies the address bytes and writes the port big-endian. Decoding picks the form
 * by length and passes IPv6 bytes through Net::TSocketAddress, so a v4-mapped address comes back
 * as IPv4. The list decoders split the buffer into fixed-size entries, throw on a length that is
 * not a multiple of the entry size, and silently drop entries that IsPeerAddress refuses.
 * EncodeCompactNode tries the IPv4 form first, then IPv6.
 */
#include "DHT.Peer.h"

#include <arpa/inet.h>

#include <cstring>

#include "Net.h"

namespace DHT {

namespace {

std::string DottedAddress(const uint8_t* AAddress) {
  return std::to_string(AAddress[0]) + "." + std::to_string(AAddress[1]) + "." + std::to_string(AAddress[2]) +
         "." + std::to_string(AAddress[3]);
}

}  // namespace

std::optional<Basic::TUniString> CompactAddress(const std::string& AHost, uint16_t APort) {
  in_addr address{};
  // inet_pton returns 1 only for IPv4 text, so a hostname or an IPv6 literal gives nullopt.
  if (inet_pton(AF_INET, AHost.c_str(), &address) != 1) return std::nullopt;
  Basic::TUniString result = Basic::TUniString::Create(TPeer::CompactPeerSize);
  uint8_t* raw = result.MutableData();
  std::memcpy(raw, &address.s_addr, 4);  // already in network order
  // The port is written high byte first: 6881 is 0x1AE1 and becomes bytes 0x1A, 0xE1.
  raw[4] = static_cast<uint8_t>(APort >> 8);
  raw[5] = static_cast<uint8_t>(APort);
  return result;
}

Basic::TUniString TPeer::CompactPeer() const {
  return CompactAddress(FHost, FPort).value_or(Basic::TUniString());
}

std::optional<Basic::TUniString> CompactAddress6(const std::string& AHost, uint16_t APort) {
  in6_addr address{};
  // A v4-mapped literal is refused here as well as in CompactAddress, which cannot parse it, so
  // such a host has no compact form from either function.
  if (inet_pton(AF_INET6, AHost.c_str(), &address) != 1 || IN6_IS_ADDR_V4MAPPED(&address)) return std::nullopt;
  Basic::TUniString result = Basic::TUniString::Create(TPeer::CompactPeer6Size);
  uint8_t* raw = result.MutableData();
  std::memcpy(raw, &address, 16);
  raw[16] = static_cast<uint8_t>(APort >> 8);
  raw[17] = static_cast<uint8_t>(APort);
  return result;
}

IPeerPtr TPeer::FromCompactPeer(const Basic::TUniString& APeerInfo) {
  const uint8_t* raw = APeerInfo.Data();
  // A 6-byte buffer is IPv4; its port is rebuilt from bytes 4 and 5, high byte first.
  if (APeerInfo.Len() == CompactPeerSize)
    return std::make_shared<TPeer>(DottedAddress(raw), static_cast<uint16_t>(raw[4] << 8 | raw[5]));
  // Any other length except 18 throws, and that includes an empty buffer.
  if (APeerInfo.Len() != CompactPeer6Size)
    throw EDHTException(Basic::Format("Invalid compact peer length %d", APeerInfo.Len()));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  std::memcpy(&address.sin6_addr, raw, 16);
  // The port is read big-endian, and htons stores it in the network order that sin6_port holds.
  address.sin6_port = htons(static_cast<uint16_t>(raw[16] << 8 | raw[17]));
  // Unmapped turns a v4-mapped address into the plain IPv4 address it carries.
  const Net::TSocketAddress plain =
      Net::TSocketAddress(reinterpret_cast<const sockaddr*>(&address), sizeof address).Unmapped();
  return std::make_shared<TPeer>(plain.Host(), plain.Port());
}

bool IsPeerAddress(const IPeer& APeer) {
  const std::string host = APeer.GetHost();
  // IsNumeric is tested first, so FromNumeric only ever receives a numeric host.
  return Net::TSocketAddress::IsNumeric(host) &&
         Net::TSocketAddress::FromNumeric(host, APeer.GetPort()).IsPeerAddress();
}

std::vector<IPeerPtr> DecodeCompactPeers(const Basic::TUniString& AList, int32_t AEntrySize) {
  ZT_ASSERT(AEntrySize == TPeer::CompactPeerSize || AEntrySize == TPeer::CompactPeer6Size);
  // For example, 13 bytes with 6-byte entries throws, while an empty list gives no peers.
  if (AList.Len() % AEntrySize != 0)
    throw EDHTException(Basic::Format("Compact peers of %d bytes, not a multiple of %d", AList.Len(), AEntrySize));
  std::vector<IPeerPtr> result;
  for (const Basic::TUniString& entry : AList.Split(AEntrySize)) {
    IPeerPtr peer = TPeer::FromCompactPeer(entry);
    if (IsPeerAddress(*peer)) result.push_back(std::move(peer));
  }
  return result;
}

std::vector<IPeerPtr> TPeer::Decode(const Basic::IBencodedListPtr& APeers) {
  ZT_ASSERT(APeers);
  std::vector<IPeerPtr> result;
  for (const Basic::IBencodedValuePtr& item : APeers->Childs()) {
    // Each string is decoded as a compact peer. A wrong length throws from FromCompactPeer and
    // abandons the whole list; dictionaries fall through and are skipped.
    if (std::dynamic_pointer_cast<Basic::IBencodedString>(item))
      result.push_back(FromCompactPeer(item->GetValueRaw()));
    else if (!std::dynamic_pointer_cast<Basic::IBencodedDictionary>(item))
      throw EDHTException("Invalid peers list items");
  }
  return result;
}

int32_t CompactNodeSize(Net::TIPVersion AIPVersion) {
  // This is 20 + 6 = 26 bytes for IPv4 and 20 + 18 = 38 for IPv6.
  return TNodeID::ByteSize + (AIPVersion == Net::TIPVersion::IPv4 ? TPeer::CompactPeerSize : TPeer::CompactPeer6Size);
}

std::vector<TCompactNode> DecodeCompactNodes(const Basic::TUniString& ABuf, Net::TIPVersion AIPVersion) {
  const int32_t size = CompactNodeSize(AIPVersion);
  // For example, 52 bytes of IPv4 nodes hold two entries, while 53 bytes throw.
  if (ABuf.Len() % size != 0) throw EInvalidCompactNodesFormat("Invalid compact nodes format");
  std::vector<TCompactNode> result;
  result.reserve(static_cast<size_t>(ABuf.Len() / size));
  for (const Basic::TUniString& entry : ABuf.Split(size)) {
    // The bytes after the 20-byte identifier form the entry's compact peer.
    IPeerPtr address = TPeer::FromCompactPeer(entry.Copy(TNodeID::ByteSize, size - TNodeID::ByteSize));
    // A v4-mapped entry comes out as IPv4: it names no IPv6 node.
    if (HostIPVersion(address->GetHost()) != AIPVersion || !IsPeerAddress(*address)) continue;
    result.push_back({TNodeID(entry.Copy(0, TNodeID::ByteSize)), std::move(address)});
  }
  return result;
}

std::optional<Basic::TUniString> EncodeCompactNode(const TNodeID& AID, const IPeer& AAddress) {
  auto address = CompactAddress(AAddress.GetHost(), AAddress.GetPort());
  if (!address) address = CompactAddress6(AAddress.GetHost(), AAddress.GetPort());
  const Basic::TUniString id = AID.AsUniString();
  // AsUniString is longer than 20 bytes for a value of 2^160 or more, and such an identifier is
  // refused.
  if (!address || id.Len() != TNodeID::ByteSize) return std::nullopt;
  return id + *address;
}

Net::TIPVersion HostIPVersion(const std::string& AHost) {
  // A host that is not numeric counts as IPv4.
  return Net::NumericIPVersion(AHost).value_or(Net::TIPVersion::IPv4);
}

}  // namespace DHT
