/*
 * Encodes and decodes ut_holepunch messages and keeps one transfer's holepunch state. Handle
 * charges each rendezvous or connect to the sender's per-minute budget (Spend) before acting on
 * it. Relay checks the target among the given peers and then sends a connect to both sides, or an
 * error back to the sender. NoteIntroduced and AskRendezvous share FIntroducers, FIntroducedOrder
 * and FAsked, which are trimmed together. FListenPorts, filled by NoteListenPort, feeds
 * EndpointOf.
 */
#include "Bittorrent.Holepunch.h"

#include <algorithm>

#include "Bittorrent.Peer.h"
#include "Common.Log.h"
#include "DHT.Peer.h"

namespace Bittorrent {

using namespace Basic;

namespace {

constexpr uint8_t AddressIPv4 = 0;
constexpr uint8_t AddressIPv6 = 1;
// Only an error message carries this code after the address, as a big-endian 32-bit value.
constexpr int32_t ErrorCodeSize = 4;

// Codes are kept as received, so None and any value outside the enum fall to "unknown error".
const char* ErrorName(uint32_t ACode) {
  switch (static_cast<THolepunchError>(ACode)) {
    case THolepunchError::NoSuchPeer: return "no such peer";
    case THolepunchError::NotConnected: return "not connected";
    case THolepunchError::NoSupport: return "no support";
    case THolepunchError::NoSelf: return "no self";
    default: return "unknown error";
  }
}

}  // namespace

// --- TExtensionHolepunch ---

TExtensionHolepunch::TExtensionHolepunch(THolepunchType AType, const std::string& AHost, uint16_t APort,
                                         THolepunchError AError)
    : FType(AType), FHost(AHost), FPort(APort), FError(AType == THolepunchType::Error ? static_cast<uint32_t>(AError) : 0) {
  // Encode depends on this check, because it dereferences the IPv6 form whenever the IPv4 form is
  // absent.
  if (!DHT::CompactAddress(AHost, APort) && !DHT::CompactAddress6(AHost, APort))
    throw EHolepunchException("No address for a holepunch message: " + AHost);
}

TExtensionHolepunch::TExtensionHolepunch(const TUniString& AData) {
  if (AData.Len() < 2) throw EHolepunchException("Holepunch message too short");
  // The types are numbered 0 to 2, so a first byte of 3 or more is refused here rather than cast
  // to an unknown type.
  if (AData[0] > static_cast<uint8_t>(THolepunchType::Error)) throw EHolepunchException("Unknown holepunch message type");
  FType = static_cast<THolepunchType>(AData[0]);
  int32_t addressSize = 0;
  if (AData[1] == AddressIPv4)
    addressSize = DHT::TPeer::CompactPeerSize;
  else if (AData[1] == AddressIPv6)
    addressSize = DHT::TPeer::CompactPeer6Size;
  else
    throw EHolepunchException("Unknown holepunch address type");
  const bool error = FType == THolepunchType::Error;
  // The four code bytes are required only for an error; bytes beyond what the type needs are never
  // read.
  if (AData.Len() < 2 + addressSize + (error ? ErrorCodeSize : 0)) throw EHolepunchException("Holepunch message too short");
  const DHT::IPeerPtr address = DHT::TPeer::FromCompactPeer(AData.Copy(2, addressSize));
  if (!DHT::IsPeerAddress(*address)) throw EHolepunchException("Holepunch message names no peer address");
  FHost = address->GetHost();
  FPort = address->GetPort();
  if (!error) return;
  // Folds the bytes most significant first, starting from FError's initial 0: bytes 00 00 00 03
  // give 3, NoSupport.
  for (int32_t i = 0; i < ErrorCodeSize; ++i) FError = FError << 8 | AData[2 + addressSize + i];
}

TUniString TExtensionHolepunch::Encode() const {
  TUniString result;
  result += static_cast<uint8_t>(FType);
  // The IPv4 form is chosen whenever the host has one; otherwise the constructor has guaranteed an
  // IPv6 form.
  if (const auto v4 = DHT::CompactAddress(FHost, FPort)) {
    result += AddressIPv4;
    result += *v4;
  } else {
    result += AddressIPv6;
    result += *DHT::CompactAddress6(FHost, FPort);
  }
  if (FType != THolepunchType::Error) return result;
  // Shifts of 24, 16, 8 and 0 write the code big-endian, the order the decoding constructor reads.
  for (int shift = 24; shift >= 0; shift -= 8) result += static_cast<uint8_t>(FError >> shift);
  return result;
}

// --- THolepunch ---

void THolepunch::NoteListenPort(const IPeerPtr& APeer, uint16_t APort) {
  // Port 0 is not stored, so EndpointOf keeps using the connection's own port for that peer.
  if (APort != 0) FListenPorts[APeer->GetHashCode()] = APort;
}

void THolepunch::NoteIntroduced(const IPeerPtr& AIntroducer, const THolepunchEndpoint& AAddress) {
  // A repeated address takes the newest introducer but keeps its first place in the order, so its
  // age counts from its first mention.
  const auto [entry, added] = FIntroducers.insert_or_assign(AAddress, AIntroducer->GetHashCode());
  if (!added) return;
  FIntroducedOrder.push_back(AAddress);
  // The oldest address leaves all three structures together, which keeps FAsked no larger than
  // FIntroducers.
  if (FIntroducedOrder.size() <= MaxIntroduced) return;
  FIntroducers.erase(FIntroducedOrder.front());
  FAsked.erase(FIntroducedOrder.front());
  FIntroducedOrder.pop_front();
}

bool THolepunch::AskRendezvous(const THolepunchEndpoint& AAddress, const std::vector<IPeerPtr>& APeers) {
  const auto introducer = FIntroducers.find(AAddress);
  // An address with no known introducer, or one already asked about, gives false.
  if (introducer == FIntroducers.end() || FAsked.contains(AAddress)) return false;
  const auto relay = std::find_if(APeers.begin(), APeers.end(), [&](const IPeerPtr& APeer) {
    return APeer->GetHashCode() == introducer->second && APeer->GetConnectionEstablished() &&
           APeer->SupportsExtension(TExtensionHolepunch::ClassSupportName);
  });
  if (relay == APeers.end()) return false;
  // Marked before sending, so a relay that never answers is not asked again for this address.
  FAsked.insert(AAddress);
  ZT_LOG(Peer, Debug, "asking ", (*relay)->GetHost(), ":", (*relay)->GetPort(), " for a rendezvous with ",
         AAddress.Host, ":", AAddress.Port);
  (*relay)->SendExtension(
      std::make_shared<TExtensionHolepunch>(THolepunchType::Rendezvous, AAddress.Host, AAddress.Port));
  return true;
}

std::optional<THolepunchEndpoint> THolepunch::Handle(const IPeerPtr& AFrom, const IExtensionHolepunch& AMessage,
                                                     const std::vector<IPeerPtr>& APeers, Common::TTimePoint ANow) {
  const THolepunchEndpoint target{AMessage.GetHost(), AMessage.GetPort()};
  switch (AMessage.GetMessageType()) {
    case THolepunchType::Rendezvous:
      // A rendezvous costs budget even when Relay answers with an error.
      if (Spend(AFrom, ANow)) Relay(AFrom, target, APeers);
      return std::nullopt;
    case THolepunchType::Connect:
      if (!Spend(AFrom, ANow)) return std::nullopt;
      ZT_LOG(Peer, Debug, AFrom->GetHost(), ":", AFrom->GetPort(), " asks us to connect to ", target.Host, ":",
             target.Port);
      return target;
    // Error messages are logged without charging the sender's budget.
    case THolepunchType::Error:
      ZT_LOG(Peer, Debug, "no rendezvous with ", target.Host, ":", target.Port, " through ", AFrom->GetHost(), ":",
             AFrom->GetPort(), ": ", ErrorName(AMessage.GetError()));
      return std::nullopt;
  }
  // Reached only for a type outside the enum, which the decoding constructor refuses.
  return std::nullopt;
}

void THolepunch::Relay(const IPeerPtr& AFrom, const THolepunchEndpoint& ATarget, const std::vector<IPeerPtr>& APeers) {
  const THolepunchEndpoint from = EndpointOf(AFrom);
  const auto answer = [&](THolepunchError AError) {
    AFrom->SendExtension(std::make_shared<TExtensionHolepunch>(THolepunchType::Error, ATarget.Host, ATarget.Port, AError));
  };
  // Checks both the endpoint and the raw connection address, because for an incoming TCP peer they
  // differ in port.
  if (ATarget == from || (ATarget.Host == AFrom->GetHost() && ATarget.Port == AFrom->GetPort()))
    return answer(THolepunchError::NoSelf);
  const auto target = std::find_if(APeers.begin(), APeers.end(),
                                   [&](const IPeerPtr& APeer) { return APeer != AFrom && EndpointOf(APeer) == ATarget; });
  if (target == APeers.end()) return answer(THolepunchError::NoSuchPeer);
  if (!(*target)->GetConnectionEstablished()) return answer(THolepunchError::NotConnected);
  if (!(*target)->SupportsExtension(TExtensionHolepunch::ClassSupportName)) return answer(THolepunchError::NoSupport);
  ZT_LOG(Peer, Debug, "rendezvous of ", from.Host, ":", from.Port, " and ", ATarget.Host, ":", ATarget.Port);
  (*target)->SendExtension(std::make_shared<TExtensionHolepunch>(THolepunchType::Connect, from.Host, from.Port));
  AFrom->SendExtension(std::make_shared<TExtensionHolepunch>(THolepunchType::Connect, ATarget.Host, ATarget.Port));
}

THolepunchEndpoint THolepunch::EndpointOf(const IPeerPtr& APeer) const {
  if (APeer->GetConnectionType() == ctOutgoing || APeer->GetOverUtp()) return {APeer->GetHost(), APeer->GetPort()};
  const auto listen = FListenPorts.find(APeer->GetHashCode());
  return {APeer->GetHost(), listen == FListenPorts.end() ? APeer->GetPort() : listen->second};
}

bool THolepunch::Spend(const IPeerPtr& APeer, Common::TTimePoint ANow) {
  TBudget& budget = FBudgets[APeer->GetHashCode()];
  // The window is fixed, not sliding: with 20 used since 0:00, a message at 0:59 is dropped, while
  // one at 1:00 restarts the count at 1. A default Start marks a peer seen for the first time.
  if (budget.Start == Common::TTimePoint{} || ANow - budget.Start >= std::chrono::minutes(1)) budget = {ANow, 0};
  if (budget.Used >= MaxActionsPerMinute) {
    ZT_LOG(Peer, Debug, "holepunch message of ", APeer->GetHost(), ":", APeer->GetPort(), " dropped: too many");
    return false;
  }
  ++budget.Used;
  return true;
}

// The addresses this peer introduced stay in FIntroducers until they age out.
void THolepunch::ForgetPeer(int32_t APeerHash) {
  FListenPorts.erase(APeerHash);
  FBudgets.erase(APeerHash);
}

}  // namespace Bittorrent
