#pragma once
// Asks the local internet gateway, over UPnP, to forward a port to this computer so that peers and DHT nodes
// from outside can connect.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Basic.Exceptions.h"

namespace Core {

// Raised when the gateway refuses a request, or for a protocol index other than 0 (UDP) and 1 (TCP).
class EPortForwardingException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

class IPortForwarding {
public:
  virtual ~IPortForwarding() = default;
  // Maps the external port APort to APort on this computer for protocol 0 "UDP" or 1 "TCP". False when no
  // gateway answered; raises EPortForwardingException when the gateway refused.
  virtual bool Add(uint16_t APort, int32_t AProtocolIndex, const std::string& ADescription) = 0;
  // Removes the mapping of the external port; nothing happens without a gateway.
  virtual void Remove(uint16_t APort, int32_t AProtocolIndex) = 0;
};

using IPortForwardingPtr = std::shared_ptr<IPortForwarding>;

// Used from one thread at a time (the core uses it at start-up only).
class TPortForwarding final : public IPortForwarding {
public:
  // The gateway is looked for at the first request, for at most ADiscoveryTime, and remembered (also when
  // none answered).
  explicit TPortForwarding(std::chrono::milliseconds ADiscoveryTime = std::chrono::seconds(2));
  ~TPortForwarding() override;

  bool Add(uint16_t APort, int32_t AProtocolIndex, const std::string& ADescription) override;
  void Remove(uint16_t APort, int32_t AProtocolIndex) override;

private:
  struct TGateway;
  const TGateway* Gateway();

  std::chrono::milliseconds FDiscoveryTime;
  bool FDiscovered = false;
  std::unique_ptr<TGateway> FGateway;
};

}  // namespace Core
