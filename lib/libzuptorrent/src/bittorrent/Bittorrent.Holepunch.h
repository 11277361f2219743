#pragma once
// Holepunching (ut_holepunch): two peers that cannot dial each other, each connected to a third, meet through
// it. One asks the third (the relay) for a rendezvous with the other; the relay sends each of them a connect
// naming the other's address, and both dial over uTP at once, so that each one's outgoing datagrams open
// the way through its own firewall or NAT for the other's.
//
// TExtensionHolepunch is the message: a type byte, an address type byte (0 IPv4, 1 IPv6), the address and
// port in network order, and for an error message a 4-byte error code (libtorrent sends it with no other
// type, and neither do we; one that comes with another type is ignored). THolepunch is a transfer's part (under its lock) that
// relays rendezvous, remembers which peer told us of which address, and asks that peer for a rendezvous when
// a dial to the address fails.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Bittorrent.Extensions.h"
#include "Common.TimeUtils.h"

namespace Bittorrent {

class IPeer;
using IPeerPtr = std::shared_ptr<IPeer>;

enum class THolepunchType : uint8_t { Rendezvous = 0, Connect = 1, Error = 2 };

// The error codes of an error message.
enum class THolepunchError : uint32_t {
  None = 0,
  NoSuchPeer = 1,    // the relay knows no peer at the address
  NotConnected = 2,  // it knows the peer but is not connected to it
  NoSupport = 3,     // the peer does not speak ut_holepunch
  NoSelf = 4,        // the address is the sender's own
};

class IExtensionHolepunch : public virtual IUTExtension {
public:
  virtual THolepunchType GetMessageType() const = 0;
  // The address the message is about, numeric, and its port.
  virtual const std::string& GetHost() const = 0;
  virtual uint16_t GetPort() const = 0;
  // The code of an error message as sent (which may be one we do not know); 0 for the other types.
  virtual uint32_t GetError() const = 0;
};
using IExtensionHolepunchPtr = std::shared_ptr<IExtensionHolepunch>;

class EHolepunchException : public EExtensionException {
public:
  using EExtensionException::EExtensionException;
};

class TExtensionHolepunch : public TExtension, public IExtensionHolepunch {
public:
  static constexpr const char* ClassSupportName = "ut_holepunch";

  // A message about AHost (an IPv4 or IPv6 literal; EHolepunchException otherwise) and APort.
  TExtensionHolepunch(THolepunchType AType, const std::string& AHost, uint16_t APort,
                      THolepunchError AError = THolepunchError::None);
  // A received message; EHolepunchException when it is shorter than its type and address type ask, of a type
  // or address type we do not know, or names an address no peer can have. Bytes after the message (a later
  // version's) are ignored.
  explicit TExtensionHolepunch(const Basic::TUniString& AData);

  Basic::TUniString Encode() const override;
  std::string GetClassSupportName() const override { return ClassSupportName; }
  THolepunchType GetMessageType() const override { return FType; }
  const std::string& GetHost() const override { return FHost; }
  uint16_t GetPort() const override { return FPort; }
  uint32_t GetError() const override { return FError; }

private:
  THolepunchType FType;
  std::string FHost;
  uint16_t FPort = 0;
  uint32_t FError = 0;
};

// A peer's address as holepunching names it: the address another peer reaches it at over uTP.
struct THolepunchEndpoint {
  std::string Host;
  uint16_t Port = 0;
  auto operator<=>(const THolepunchEndpoint&) const = default;
};

class THolepunch {
public:
  // Messages a peer may make us act on (relay a rendezvous, dial for a connect) per minute; beyond, its
  // messages are dropped.
  static constexpr int32_t MaxActionsPerMinute = 20;
  // Addresses remembered with the peer that told us of them, oldest forgotten first.
  static constexpr size_t MaxIntroduced = 1000;

  // A peer's listen port from its extension handshake: where an incoming peer over TCP is told to be dialled.
  void NoteListenPort(const IPeerPtr& APeer, uint16_t APort);
  // AIntroducer's peer exchange named AAddress.
  void NoteIntroduced(const IPeerPtr& AIntroducer, const THolepunchEndpoint& AAddress);
  // A dial to AAddress failed before the peers' handshakes: asks the peer that told us of it, when it is
  // connected and speaks ut_holepunch, for a rendezvous; once per address. Whether it asked.
  bool AskRendezvous(const THolepunchEndpoint& AAddress, const std::vector<IPeerPtr>& APeers);
  // A message from AFrom. A rendezvous is relayed (or answered with an error) among APeers; a connect gives
  // the address to dial over uTP at once; an error is only logged.
  std::optional<THolepunchEndpoint> Handle(const IPeerPtr& AFrom, const IExtensionHolepunch& AMessage,
                                           const std::vector<IPeerPtr>& APeers, Common::TTimePoint ANow);
  void ForgetPeer(int32_t APeerHash);

private:
  struct TBudget {
    Common::TTimePoint Start;
    int32_t Used = 0;
  };
  std::unordered_map<int32_t, uint16_t> FListenPorts;  // by peer hash code
  std::unordered_map<int32_t, TBudget> FBudgets;       // by peer hash code
  std::map<THolepunchEndpoint, int32_t> FIntroducers;  // address to the hash code of the peer that named it
  std::deque<THolepunchEndpoint> FIntroducedOrder;     // oldest first
  std::set<THolepunchEndpoint> FAsked;                 // bounded with FIntroducers

  // Where another peer reaches APeer over uTP: its remote address for a peer we dialled or one over uTP
  // (whose datagrams come from its listening port), else its remote host at its announced listen port.
  THolepunchEndpoint EndpointOf(const IPeerPtr& APeer) const;
  bool Spend(const IPeerPtr& APeer, Common::TTimePoint ANow);
  void Relay(const IPeerPtr& AFrom, const THolepunchEndpoint& ATarget, const std::vector<IPeerPtr>& APeers);
};

}  // namespace Bittorrent
