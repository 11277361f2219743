#pragma once
// TPeer: a peer address as the DHT and the trackers carry it, and the compact byte forms of BEP 5:
// compact peer (IPv4 address, port: 6 bytes) and compact node (identifier, compact peer: 26 bytes).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Basic.Bencoding.h"
#include "DHT.NodeID.h"
#include "DHT.h"

namespace DHT {

class TPeer : public IPeer {
public:
  static constexpr int32_t CompactPeerSize = 6;

  TPeer(std::string AHost, uint16_t APort) : FHost(std::move(AHost)), FPort(APort) {}

  std::string GetHost() const override { return FHost; }
  uint16_t GetPort() const override { return FPort; }
  Basic::TUniString CompactPeer() const override;

  // APeerInfo must be exactly 6 bytes (EDHTException otherwise).
  static IPeerPtr FromCompactPeer(const Basic::TUniString& APeerInfo);
  // The peers of a "values" list, in order: each byte string is a compact peer; dictionaries carry nothing
  // this client reads and are skipped; any other item raises EDHTException and no peer is returned.
  static std::vector<IPeerPtr> Decode(const Basic::IBencodedListPtr& APeers);

private:
  std::string FHost;
  uint16_t FPort;
};

// The compact peer of AHost:APort; std::nullopt when AHost is not an IPv4 literal.
std::optional<Basic::TUniString> CompactAddress(const std::string& AHost, uint16_t APort);

// One entry of a compact node list.
struct TCompactNode {
  TNodeID ID;
  IPeerPtr Address;
};

// A compact node list: its length must be a multiple of 26, else EInvalidCompactNodesFormat and no entry.
std::vector<TCompactNode> DecodeCompactNodes(const Basic::TUniString& ABuf);
// The 26-byte compact node; std::nullopt when the host has no compact form or the identifier exceeds 160 bits.
std::optional<Basic::TUniString> EncodeCompactNode(const TNodeID& AID, const IPeer& AAddress);

}  // namespace DHT
