#include "Bittorrent.Seeding.Swarm.h"

#include <algorithm>

#include "Basic.Exceptions.h"
#include "Bittorrent.Peer.h"
#include "Net.h"
#include "Net.Resolver.h"

namespace Bittorrent {

namespace {

std::string KeyOf(const std::string& AHost, uint16_t APort) { return Basic::Format("[%s]:%d", AHost.c_str(), APort); }

}  // namespace

bool TSwarm::RoomToDial(const std::vector<IPeerPtr>& APeers) {
  const auto outgoing = std::count_if(APeers.begin(), APeers.end(), [](const IPeerPtr& APeer) {
    return APeer->GetConnectionType() == TConnectionType::ctOutgoing;
  });
  return outgoing < MaxOutgoingPeers && RoomToAccept(APeers);
}

bool TSwarm::RoomToAccept(const std::vector<IPeerPtr>& APeers) { return static_cast<int32_t>(APeers.size()) < MaxPeers; }

// A wildcard listener takes every loopback and local address. The interfaces are read only for an address on
// our port, which is rare.
bool TSwarm::Ourselves(const Net::TSocketAddress& AAddress, uint16_t AListenPort, const std::string& ABindAddress) {
  if (AAddress.Port() != AListenPort) return false;
  const Net::TSocketAddress plain = AAddress.Unmapped();
  if (!ABindAddress.empty()) return plain.Host() == ABindAddress;
  if (plain.IsLoopback()) return true;
  try {
    return Net::IsLocalAddress(plain.Host());
  } catch (const Net::ESocketError&) {
    return false;
  }
}

bool TSwarm::Connected(const std::vector<IPeerPtr>& APeers, const std::string& AHost, uint16_t APort) {
  const std::string key = KeyOf(AHost, APort);
  return std::any_of(APeers.begin(), APeers.end(),
                     [&](const IPeerPtr& APeer) { return KeyOf(APeer->GetHost(), APeer->GetPort()) == key; });
}

// A peer whose connection broke is lost, not to blame. So is one whose sync met its connection already
// closed (the remote side went meanwhile, and a write found the connection gone): that is the internal
// error of a closed connection, not the peer's doing. And so is one that merely fell silent: a client
// sends its keep-alives about every minute or two, and one that neither side was interested in (a paused
// download's seeder) must be dialled again on resume, not shut out for the black list's time. A time-out
// of the connection itself (a dial or handshake not answered, a read or write that stalls) is the peer's.
bool TSwarm::Lost(const std::exception& AError, bool AConnected) {
  const bool broken = dynamic_cast<const Net::ESocketError*>(&AError) && !dynamic_cast<const Net::ETimeoutError*>(&AError);
  const bool closed = dynamic_cast<const Basic::EAssertionFailed*>(&AError) && !AConnected;
  const bool silent = dynamic_cast<const EPeerConnectionTimeout*>(&AError) != nullptr;
  return broken || closed || silent;
}

bool TSwarm::BlackListed(const std::string& AAddress, Common::TTimePoint ANow, int32_t AMinutes) {
  std::erase_if(FBlackList, [&](const auto& AEntry) { return Common::MinutesBetween(ANow, AEntry.second) >= AMinutes; });
  return FBlackList.contains(AAddress);
}

void TSwarm::Remember(const std::string& AHost, uint16_t APort, Net::TIPVersion AIPVersion, Common::TTimePoint ANow) {
  if (APort == 0) return;
  const std::string key = KeyOf(AHost, APort);
  if (!FKnownPeers.contains(key) && FKnownPeers.size() >= MaxKnownPeers)
    FKnownPeers.erase(std::min_element(FKnownPeers.begin(), FKnownPeers.end(), [](const auto& A, const auto& B) {
      return A.second.Seen < B.second.Seen;
    }));
  FKnownPeers[key] = TKnownPeer{AHost, APort, AIPVersion, ANow};
}

std::vector<TSwarm::TKnownPeer> TSwarm::Known() const {
  std::vector<TKnownPeer> known;
  for (const auto& [key, peer] : FKnownPeers) known.push_back(peer);
  return known;
}

std::vector<std::string> TSwarm::KnownKeys() const {
  std::vector<std::string> keys;
  for (const auto& [key, peer] : FKnownPeers) keys.push_back(key);
  return keys;
}

int64_t TSwarm::RejoinDelaySeconds(bool AHasPeers) const {
  if (AHasPeers || FKnownPeers.empty()) return RejoinAfterSeconds;
  return std::min<int64_t>(RejoinAfterSeconds, RedialAfterSeconds << std::min(FRedials, 5));
}

}  // namespace Bittorrent
