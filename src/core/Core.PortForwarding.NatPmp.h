#pragma once
// Asks the gateway, over PCP (its MAP request) or NAT-PMP when it speaks only that, to forward the listening
// port to this computer; the mappings are renewed at half their lifetime and removed at the end.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "Core.PortForwarding.h"

namespace Net {
class TUdpSocket;
}

namespace Core {

struct TNatPmpOptions {
  // A numeric IPv4 address; empty: the default gateway of the system's routing table.
  std::string Gateway;
  uint16_t GatewayPort = 5351;
  // Sends of one request; the first answer is awaited for FirstWait, each later one twice as long as the one
  // before (4 sends: at most 3.75 s without an answer).
  int Tries = 4;
  std::chrono::milliseconds FirstWait{250};
  // What is asked for; the gateway may grant less.
  std::chrono::seconds Lifetime{7200};
  // The next attempt after a gateway that did not answer or refused.
  std::chrono::seconds RetryAfter{300};
};

// A mapping the gateway granted. It may forward another external port than the one asked for.
struct TNatPmpMapping {
  uint16_t InternalPort = 0;
  uint16_t ExternalPort = 0;
  std::chrono::seconds Lifetime{0};
};

// The default gateway (the lowest metric of the default routes) in a routing table written as
// /proc/net/route writes it; nothing when there is none.
std::optional<std::string> DefaultGatewayOf(std::string_view ARouteTable);

// One request at a time to the gateway over UDP. The first request goes out over PCP; a gateway that answers
// it with "unsupported version" is asked over NAT-PMP from then on. Answers that are not valid for the
// request under way (length, version, opcode, nonce, protocol, ports) are ignored.
class TNatPmpClient {
public:
  // Raises Net::ESocketError when no socket can reach AGateway.
  TNatPmpClient(const std::string& AGateway, const TNatPmpOptions& AOptions);
  ~TNatPmpClient();

  // Maps AInternalPort for protocol 0 "UDP" or 1 "TCP" for ALifetime, or removes that mapping when ALifetime
  // is 0. Nothing when no valid answer came within ATries sends or Cancel() was called; raises
  // EPortForwardingException when the gateway refused.
  std::optional<TNatPmpMapping> Map(int32_t AProtocolIndex, uint16_t AInternalPort, uint16_t ASuggestedPort,
                                    std::chrono::seconds ALifetime, int ATries);
  // From any thread: the request under way and every later one end without an answer until Reconnect().
  void Cancel() noexcept;
  void Reconnect();
  bool UsesNatPmp() const { return FUseNatPmp; }

private:
  struct TAnswer;
  template <class TParse>
  std::optional<TAnswer> Exchange(const uint8_t* ARequest, size_t ASize, int ATries, TParse AParse);

  std::string FGateway;
  TNatPmpOptions FOptions;
  std::unique_ptr<Net::TUdpSocket> FSocket;
  std::array<uint8_t, 16> FClientAddress{};  // as PCP writes it: IPv4 mapped into IPv6
  std::array<std::array<uint8_t, 12>, 2> FNonces{};  // per protocol, kept for renewals and the removal
  bool FUseNatPmp = false;
};

class INatPmpForwarding {
public:
  virtual ~INatPmpForwarding() = default;
  // The mapping the gateway holds now for protocol 0 "UDP" or 1 "TCP", if any.
  virtual std::optional<TNatPmpMapping> Mapping(int32_t AProtocolIndex) const = 0;
  // Why the last request failed ("" when it did not).
  virtual std::string LastError() const = 0;
};

using INatPmpForwardingPtr = std::shared_ptr<INatPmpForwarding>;

// Maps a port for TCP and UDP on a thread of its own from construction on, renews both at half the lifetime
// granted and removes them when destroyed (which waits at most 1.5 s for a gateway that no longer answers).
class TNatPmpForwarding final : public INatPmpForwarding {
public:
  explicit TNatPmpForwarding(uint16_t APort, TNatPmpOptions AOptions = {});
  ~TNatPmpForwarding() override;

  std::optional<TNatPmpMapping> Mapping(int32_t AProtocolIndex) const override;
  std::string LastError() const override;

private:
  void Run();
  std::chrono::milliseconds RenewAll();
  void RemoveAll();

  const uint16_t FPort;
  const TNatPmpOptions FOptions;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  std::unique_ptr<TNatPmpClient> FClient;
  std::array<std::optional<TNatPmpMapping>, 2> FMappings;
  std::string FLastError;
  std::thread FThread;  // last: it starts once everything above is built
};

}  // namespace Core
