#include "DHT.Peer.h"

#include <arpa/inet.h>

#include <cstring>

namespace DHT {

namespace {

constexpr int32_t CompactNodeSize = TNodeID::ByteSize + TPeer::CompactPeerSize;

std::string DottedAddress(const uint8_t* AAddress) {
  return std::to_string(AAddress[0]) + "." + std::to_string(AAddress[1]) + "." + std::to_string(AAddress[2]) +
         "." + std::to_string(AAddress[3]);
}

}  // namespace

std::optional<Basic::TUniString> CompactAddress(const std::string& AHost, uint16_t APort) {
  in_addr address{};
  if (inet_pton(AF_INET, AHost.c_str(), &address) != 1) return std::nullopt;
  Basic::TUniString result = Basic::TUniString::Create(TPeer::CompactPeerSize);
  uint8_t* raw = result.MutableData();
  std::memcpy(raw, &address.s_addr, 4);  // already in network order
  raw[4] = static_cast<uint8_t>(APort >> 8);
  raw[5] = static_cast<uint8_t>(APort);
  return result;
}

Basic::TUniString TPeer::CompactPeer() const {
  return CompactAddress(FHost, FPort).value_or(Basic::TUniString());
}

IPeerPtr TPeer::FromCompactPeer(const Basic::TUniString& APeerInfo) {
  if (APeerInfo.Len() != CompactPeerSize)
    throw EDHTException(Basic::Format("Invalid compact peer length %d", APeerInfo.Len()));
  const uint8_t* raw = APeerInfo.Data();
  return std::make_shared<TPeer>(DottedAddress(raw), static_cast<uint16_t>(raw[4] << 8 | raw[5]));
}

std::vector<IPeerPtr> TPeer::Decode(const Basic::IBencodedListPtr& APeers) {
  ZT_ASSERT(APeers);
  std::vector<IPeerPtr> result;
  for (const Basic::IBencodedValuePtr& item : APeers->Childs()) {
    if (std::dynamic_pointer_cast<Basic::IBencodedString>(item))
      result.push_back(FromCompactPeer(item->GetValueRaw()));
    else if (!std::dynamic_pointer_cast<Basic::IBencodedDictionary>(item))
      throw EDHTException("Invalid peers list items");
  }
  return result;
}

std::vector<TCompactNode> DecodeCompactNodes(const Basic::TUniString& ABuf) {
  if (ABuf.Len() % CompactNodeSize != 0) throw EInvalidCompactNodesFormat("Invalid compact nodes format");
  std::vector<TCompactNode> result;
  result.reserve(static_cast<size_t>(ABuf.Len() / CompactNodeSize));
  for (const Basic::TUniString& entry : ABuf.Split(CompactNodeSize)) {
    result.push_back({TNodeID(entry.Copy(0, TNodeID::ByteSize)),
                      TPeer::FromCompactPeer(entry.Copy(TNodeID::ByteSize, TPeer::CompactPeerSize))});
  }
  return result;
}

std::optional<Basic::TUniString> EncodeCompactNode(const TNodeID& AID, const IPeer& AAddress) {
  const auto address = CompactAddress(AAddress.GetHost(), AAddress.GetPort());
  const Basic::TUniString id = AID.AsUniString();
  if (!address || id.Len() != TNodeID::ByteSize) return std::nullopt;
  return id + *address;
}

}  // namespace DHT
