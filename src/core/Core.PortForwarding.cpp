#include "Core.PortForwarding.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

namespace Core {

// The gateway's control address and service, and this computer's address on the way to it.
struct TPortForwarding::TGateway {
  UPNPUrls Urls{};
  IGDdatas Data{};
  std::string LanAddress;

  TGateway() = default;
  TGateway(const TGateway&) = delete;
  TGateway& operator=(const TGateway&) = delete;
  ~TGateway() { FreeUPNPUrls(&Urls); }
};

namespace {

const char* ProtocolText(int32_t AProtocolIndex) {
  switch (AProtocolIndex) {
    case 0: return "UDP";
    case 1: return "TCP";
    default: throw EPortForwardingException(Basic::Format("Invalid protocol index %d", AProtocolIndex));
  }
}

[[noreturn]] void RaiseRefused(const char* AWhat, uint16_t APort, const char* AProtocol, int ACode) {
  const char* reason = strupnperror(ACode);
  throw EPortForwardingException(Basic::Format("The gateway refused to %s the mapping of %s port %u: %s", AWhat,
                                               AProtocol, unsigned(APort), reason ? reason : "unknown error"));
}

}  // namespace

TPortForwarding::TPortForwarding(std::chrono::milliseconds ADiscoveryTime) : FDiscoveryTime(ADiscoveryTime) {}

TPortForwarding::~TPortForwarding() = default;

const TPortForwarding::TGateway* TPortForwarding::Gateway() {
  if (FDiscovered) return FGateway.get();
  FDiscovered = true;
  // All searches go out at once and the answers are collected for the discovery time, instead of one wait of
  // that length per kind of device when nobody answers.
  static const char* const GatewayTypes[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                             "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                                             "urn:schemas-upnp-org:service:WANIPConnection:1",
                                             "urn:schemas-upnp-org:service:WANPPPConnection:1", nullptr};
  int error = 0;
  UPNPDev* devices = upnpDiscoverDevices(GatewayTypes, static_cast<int>(FDiscoveryTime.count()), nullptr, nullptr,
                                         UPNP_LOCAL_PORT_ANY, 0, 2, &error, 1);
  if (!devices) return nullptr;
  auto gateway = std::make_unique<TGateway>();
  char lanAddress[64] = {};
  // The address UPNP_GetValidIGD reports is the one this computer uses to reach the gateway: the only one
  // the gateway can forward to when the computer has several.
  const int found = UPNP_GetValidIGD(devices, &gateway->Urls, &gateway->Data, lanAddress, sizeof lanAddress);
  freeUPNPDevlist(devices);
  // 1: a connected gateway, 2: a gateway that is not connected yet; anything else is no gateway.
  if (found != 1 && found != 2) return nullptr;
  gateway->LanAddress = lanAddress;
  FGateway = std::move(gateway);
  return FGateway.get();
}

bool TPortForwarding::Add(uint16_t APort, int32_t AProtocolIndex, const std::string& ADescription) {
  const char* protocol = ProtocolText(AProtocolIndex);
  const TGateway* gateway = Gateway();
  if (!gateway) return false;
  const std::string port = std::to_string(APort);
  const int result = UPNP_AddPortMapping(gateway->Urls.controlURL, gateway->Data.first.servicetype, port.c_str(),
                                         port.c_str(), gateway->LanAddress.c_str(), ADescription.c_str(), protocol,
                                         nullptr, "0");
  if (result != UPNPCOMMAND_SUCCESS) RaiseRefused("add", APort, protocol, result);
  return true;
}

void TPortForwarding::Remove(uint16_t APort, int32_t AProtocolIndex) {
  const char* protocol = ProtocolText(AProtocolIndex);
  const TGateway* gateway = Gateway();
  if (!gateway) return;
  const std::string port = std::to_string(APort);
  const int result =
      UPNP_DeletePortMapping(gateway->Urls.controlURL, gateway->Data.first.servicetype, port.c_str(), protocol, nullptr);
  if (result != UPNPCOMMAND_SUCCESS) RaiseRefused("remove", APort, protocol, result);
}

}  // namespace Core
