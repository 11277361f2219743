/*
 * Filters the peers a ut_pex message adds and tells peers about ours. Sweep runs Send at most once
 * a second. Send builds the addresses of our connected, listening-port peers and compares them
 * with each ut_pex peer's FPeers record of what it was told. Only the gains and losses are sent,
 * and Sent records only what went out.
 */
#include "Bittorrent.Seeding.Pex.h"

#include <algorithm>
#include <map>

#include "Bittorrent.Holepunch.h"
#include "Bittorrent.Peer.h"

namespace Bittorrent {

namespace {

uint8_t FlagsOf(const IPeer& APeer, int32_t APiecesCount) {
  uint8_t flags = 0;
  // A peer is flagged as a seed only when the piece count is known and its bitfield has every
  // piece; with APiecesCount 0, no peer is.
  if (APiecesCount > 0 && APeer.GetBitfield().CheckedCount() == APiecesCount) flags |= PexFlagSeed;
  if (APeer.GetOverUtp()) flags |= PexFlagUtp;
  if (APeer.SupportsExtension(TExtensionHolepunch::ClassSupportName)) flags |= PexFlagHolepunch;
  if (APeer.GetConnectionType() == ctOutgoing) flags |= PexFlagConnectable;
  return flags;
}

}  // namespace

std::vector<TPexPeer> TPeerExchange::Admitted(const IExtensionPex& AMessage, const IPeerPtr& ASender, bool AComplete) {
  std::vector<TPexPeer> admitted;
  for (const TPexPeer& peer : AMessage.GetAdded()) {
    // Port 0 cannot be dialled, and once we are complete a seed has nothing for us.
    if (peer.Port == 0 || (AComplete && (peer.Flags & PexFlagSeed))) continue;
    if (peer.Host == ASender->GetHost() && peer.Port == ASender->GetPort()) continue;
    admitted.push_back(peer);
  }
  return admitted;
}

void TPeerExchange::Sweep(const std::vector<IPeerPtr>& APeers, int32_t APiecesCount, Common::TTimePoint ANow) {
  // FLastSweep starts at the default time point, so the first call goes through.
  if (Common::SecondsBetween(ANow, FLastSweep) < 1) return;
  Send(APeers, APiecesCount, ANow);
  FLastSweep = ANow;
}

void TPeerExchange::Send(const std::vector<IPeerPtr>& APeers, int32_t APiecesCount, Common::TTimePoint ANow) {
  // Only peers whose port is the one they listen on are passed on: those we dialled, and those over uTP,
  // whose datagrams come from their listening socket.
  std::set<std::string> known;
  std::map<std::string, TPexPeer> byAddress;
  for (const IPeerPtr& peer : APeers) {
    const bool dialled = peer->GetConnectionType() == ctOutgoing;
    if (!(dialled || peer->GetOverUtp()) || !peer->GetConnectionEstablished()) continue;
    const std::string address = peer->GetHost() + ":" + std::to_string(peer->GetPort());
    known.insert(address);
    byAddress[address] = {peer->GetHost(), peer->GetPort(), FlagsOf(*peer, APiecesCount)};
  }
  for (const IPeerPtr& peer : APeers) {
    const auto supports = peer->GetExtensionsSupports();
    if (std::none_of(supports.begin(), supports.end(),
                     [](const TExtensionItem& AItem) { return AItem.FName == TExtensionPex::ClassSupportName; }))
      continue;
    TPeerState& state = FPeers[peer->GetHashCode()];
    // A peer never told anything has a default LastSent and is sent to at once; the others wait
    // out Interval.
    if (state.LastSent != Common::TTimePoint{} && ANow - state.LastSent < Interval) continue;
    const std::string self = peer->GetHost() + ":" + std::to_string(peer->GetPort());
    std::vector<TPexPeer> added, dropped;
    // Both lists are capped at TExtensionPex::MaxPeers. Since Sent records only what was sent,
    // what is left over goes in a later message.
    for (const std::string& address : known)
      if (address != self && !state.Sent.contains(address) && added.size() < TExtensionPex::MaxPeers)
        added.push_back(byAddress[address]);
    for (const std::string& address : state.Sent)
      if (!known.contains(address) && dropped.size() < TExtensionPex::MaxPeers) {
        const size_t colon = address.rfind(':');
        // The address is split at the last colon, so the port parses even when the host contains
        // colons; dropped entries carry no flags.
        dropped.push_back({address.substr(0, colon), static_cast<uint16_t>(std::stoi(address.substr(colon + 1))), 0});
      }
    if (added.empty() && dropped.empty()) continue;
    peer->SendExtension(std::make_shared<TExtensionPex>(added, dropped));
    for (const TPexPeer& each : added) state.Sent.insert(each.Host + ":" + std::to_string(each.Port));
    for (const TPexPeer& each : dropped) state.Sent.erase(each.Host + ":" + std::to_string(each.Port));
    state.LastSent = ANow;
  }
}

}  // namespace Bittorrent
