#pragma once
// Peer exchange (ut_pex) for a transfer: which peers a peer's message adds that are worth dialling, and what
// each peer that speaks it is told of ours, at most once a minute: the peers we gained and lost since.
// Part of a transfer, under its lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Bittorrent.Extensions.h"
#include "Common.TimeUtils.h"

namespace Bittorrent {

class IPeer;
using IPeerPtr = std::shared_ptr<IPeer>;

class TPeerExchange {
public:
  // The shortest time between two messages to one peer.
  static constexpr std::chrono::seconds Interval{60};

  // What a transfer dials from a message: neither the sender itself nor a port 0; once AComplete, no seeds.
  // Our own address among them is left to the dial, which never dials our listening endpoint.
  static std::vector<TPexPeer> Admitted(const IExtensionPex& AMessage, const IPeerPtr& ASender, bool AComplete);
  // Once a second at most: tells each peer that speaks ut_pex whose interval has passed which of the peers
  // we dialled or that reached us over uTP, and are connected to, it has not heard of, and which of those it
  // heard of are gone; each with the flags we know (seed, uTP, ut_holepunch, reached by dialling).
  // APiecesCount: the torrent's, to flag the seeds; 0 before the metadata.
  void Sweep(const std::vector<IPeerPtr>& APeers, int32_t APiecesCount, Common::TTimePoint ANow);
  void ForgetPeer(int32_t APeerHash) { FPeers.erase(APeerHash); }

private:
  // With one peer: when we last told it our peers, and the addresses ("host:port") it knows from us.
  struct TPeerState {
    Common::TTimePoint LastSent;
    std::set<std::string> Sent;
  };
  std::unordered_map<int32_t, TPeerState> FPeers;  // by peer hash code
  Common::TTimePoint FLastSweep;

  void Send(const std::vector<IPeerPtr>& APeers, int32_t APiecesCount, Common::TTimePoint ANow);
};

}  // namespace Bittorrent
