/*
 * Converts stored kind bytes into proxy kinds, and connects a socket either through a fresh
 * handshake object from the proxy or directly.
 */
#include "Proxy.h"

namespace Proxy {

TProxyType ProxyTypeFromByte(int AValue) {
  // ptHTTP is the highest kind, so 3 passes while 4 or -1 throws.
  if (AValue < 0 || AValue > static_cast<int>(TProxyType::ptHTTP))
    throw EParstProxyTypeException(Basic::Format("Invalid value %d", AValue));
  return static_cast<TProxyType>(AValue);
}

void ConnectThrough(const IProxyPtr& AProxy, Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort,
                    Net::TTimeout ATimeout) {
  if (AProxy)
    AProxy->CreateTransparentProxy()->Connect(ASocket, AHost, APort, ATimeout);
  else
    ASocket.Connect(AHost, APort, ATimeout);
}

}  // namespace Proxy
