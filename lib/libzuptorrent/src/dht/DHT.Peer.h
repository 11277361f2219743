#pragma once
// TPeer: a peer address as the DHT and the trackers carry it, and the compact byte forms of BEP 5:
// compact peer (IPv4 address, port: 6 bytes; IPv6 address, port: 18 bytes) and compact node (identifier,
// compact peer: 26 bytes for IPv4 in "nodes", 38 bytes for IPv6 in "nodes6").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Basic.Bencoding.h"
#include "DHT.NodeID.h"
#include "DHT.h"
#include "Net.h"

namespace DHT {

class TPeer : public IPeer {
public:
  static constexpr int32_t CompactPeerSize = 6;
  static constexpr int32_t CompactPeer6Size = 18;

  TPeer(std::string AHost, uint16_t APort) : FHost(std::move(AHost)), FPort(APort) {}

  std::string GetHost() const override { return FHost; }
  uint16_t GetPort() const override { return FPort; }
  Basic::TUniString CompactPeer() const override;

  // APeerInfo must be exactly 6 (IPv4) or 18 bytes (IPv6), EDHTException otherwise. A v4-mapped IPv6
  // address comes out as the IPv4 address it carries.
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
// The 18-byte compact peer of AHost:APort; std::nullopt when AHost is not an IPv6 literal (or is a
// v4-mapped one, which travels in the IPv4 form).
std::optional<Basic::TUniString> CompactAddress6(const std::string& AHost, uint16_t APort);

// Whether a peer can be at APeer's address (a numeric one with a port, not the wildcard, multicast or
// link-local); addresses that a tracker, peer or node sends otherwise are left out.
bool IsPeerAddress(const IPeer& APeer);
// A compact peer list of entries of AEntrySize bytes (CompactPeerSize or CompactPeer6Size): a length that is
// not a multiple of it raises EDHTException and gives no peer; entries that are no peer address are left out.
std::vector<IPeerPtr> DecodeCompactPeers(const Basic::TUniString& AList, int32_t AEntrySize);

// One entry of a compact node list.
struct TCompactNode {
  TNodeID ID;
  IPeerPtr Address;
};

// The size of one compact node of AIPVersion: 26 bytes (IPv4) or 38 (IPv6).
int32_t CompactNodeSize(Net::TIPVersion AIPVersion);
// A compact node list of AIPVersion ("nodes" for IPv4, "nodes6" for IPv6): its length must be a multiple of
// the entry size, else EInvalidCompactNodesFormat and no entry. Entries whose address no node can be at (a
// port 0, the wildcard, multicast, a v4-mapped address in an IPv6 list) are left out.
std::vector<TCompactNode> DecodeCompactNodes(const Basic::TUniString& ABuf,
                                             Net::TIPVersion AIPVersion = Net::TIPVersion::IPv4);
// The compact node of the address's family (26 bytes for an IPv4 literal, 38 for an IPv6 one); std::nullopt
// when the host is no numeric address or the identifier exceeds 160 bits.
std::optional<Basic::TUniString> EncodeCompactNode(const TNodeID& AID, const IPeer& AAddress);
// The version of a numeric host; IPv4 for the rest, whose compact forms are all IPv4 ones.
Net::TIPVersion HostIPVersion(const std::string& AHost);

}  // namespace DHT
