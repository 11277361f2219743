#pragma once
// Who joins a transfer's swarm: the bounds on its peers, the black list of addresses that misbehaved, the
// addresses remembered for dialling again, and how soon a download left alone redials them. The decisions
// read the peers and the clock they are given, so that each can be checked alone. Part of a transfer, under
// its lock.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common.TimeUtils.h"

namespace Net {
enum class TIPVersion : uint8_t;
class TSocketAddress;
}

namespace Bittorrent {

class IPeer;
using IPeerPtr = std::shared_ptr<IPeer>;

class TSwarm {
public:
  // Peers of one transfer: at most 50 that we dial, and at most 80 in all (incoming ones beyond are refused).
  static constexpr int32_t MaxOutgoingPeers = 50;
  static constexpr int32_t MaxPeers = 80;
  static constexpr size_t MaxKnownPeers = 200;
  // A download that has had no swarm activity this long rejoins its swarm (it never goes idle).
  static constexpr int64_t RejoinAfterSeconds = 300;
  // A download left with no peer at all (every dial failed or every peer went) redials its known peers
  // after this, doubled at each redial that finds nobody again, up to RejoinAfterSeconds.
  static constexpr int64_t RedialAfterSeconds = 10;

  // An address remembered for dialling again.
  struct TKnownPeer {
    std::string Host;
    uint16_t Port;
    Net::TIPVersion IPVersion;
    Common::TTimePoint Seen;
  };

  // Whether another peer that we dial fits beside APeers.
  static bool RoomToDial(const std::vector<IPeerPtr>& APeers);
  // Whether an incoming peer fits beside APeers.
  static bool RoomToAccept(const std::vector<IPeerPtr>& APeers);
  // Whether AAddress is our own listening endpoint (trackers and peers hand our address back to us): our
  // bind address, or with none any loopback or local address, on AListenPort.
  static bool Ourselves(const Net::TSocketAddress& AAddress, uint16_t AListenPort, const std::string& ABindAddress);
  // Whether a peer at AHost:APort is among APeers already.
  static bool Connected(const std::vector<IPeerPtr>& APeers, const std::string& AHost, uint16_t APort);
  // Whether a peer's failure is the loss of its connection rather than its fault: its connection broke or
  // was found closed (AConnected false on an internal error), or it fell silent. A lost peer is welcome
  // back; any other is black-listed.
  static bool Lost(const std::exception& AError, bool AConnected);

  void BlackList(const std::string& AAddress, Common::TTimePoint ANow) { FBlackList[AAddress] = ANow; }
  // Whether the address is black-listed at ANow, an entry lasting AMinutes; the entries that have expired go.
  bool BlackListed(const std::string& AAddress, Common::TTimePoint ANow, int32_t AMinutes);
  void ClearBlackList() { FBlackList.clear(); }

  // Remembers an address (port 0 is none) as seen at ANow; beyond MaxKnownPeers the one seen longest ago
  // goes.
  void Remember(const std::string& AHost, uint16_t APort, Net::TIPVersion AIPVersion, Common::TTimePoint ANow);
  std::vector<TKnownPeer> Known() const;
  // The addresses remembered, "[host]:port".
  std::vector<std::string> KnownKeys() const;

  // How long a download with no swarm activity waits before it rejoins. One with peers, connected or
  // being dialled, waits for them; one that has none left (a seeder whose backlog dropped our connection,
  // a peer that restarted) tries its known peers again soon, backing off while they stay unreachable.
  int64_t RejoinDelaySeconds(bool AHasPeers) const;
  // A rejoin found nobody again: the next waits twice as long.
  void NoteRedial() { ++FRedials; }
  // The swarm answered: the back-off starts again from RedialAfterSeconds.
  void ResetRedials() { FRedials = 0; }

private:
  std::map<std::string, Common::TTimePoint> FBlackList;
  std::map<std::string, TKnownPeer> FKnownPeers;  // by "[host]:port"
  int32_t FRedials = 0;                            // redials in a row that left the download with no peer
};

}  // namespace Bittorrent
