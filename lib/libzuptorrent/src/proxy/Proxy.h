#pragma once
// Proxies for outgoing TCP connections: the kinds, the interfaces and the errors.
//
// An IProxy is an immutable description of one proxy (kind, address, credentials and, optionally, a further
// proxy through which it is reached). For each socket, CreateTransparentProxy builds the object that dials
// the proxy and performs its handshake, after which the socket carries the tunnelled stream and its user
// does not know that a proxy is in between. Users with no proxy of their own kind in between (libcurl)
// configure themselves from the accessors.

#include <cstdint>
#include <memory>
#include <string>

#include "Basic.Exceptions.h"
#include "Net.TcpSocket.h"

namespace Proxy {

enum class TProxyType : uint8_t { ptNone = 0, ptSOCKS4 = 1, ptSOCKS5 = 2, ptHTTP = 3 };

// Errors of the proxy handshakes: refused tunnels, refused credentials, malformed answers.
class EProxyException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

// A stored kind byte that names no kind.
class EParstProxyTypeException : public EProxyException {
public:
  using EProxyException::EProxyException;
};

// The kind for a stored byte 0..3; raises EParstProxyTypeException "Invalid value %d" otherwise.
TProxyType ProxyTypeFromByte(int AValue);

// Opens the tunnel on one socket. Build one per socket with IProxy::CreateTransparentProxy.
class ITransparentProxy {
public:
  virtual ~ITransparentProxy() = default;
  // Dials the proxy (through the chained proxy, if any) on ASocket and asks it for a tunnel to AHost:APort,
  // all within ATimeout. On return the socket is the stream to AHost:APort. Dialling errors are the socket
  // layer's (Net::ESocketError); a proxy that refuses or answers wrongly raises EProxyException.
  virtual void Connect(Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort, Net::TTimeout ATimeout) = 0;
};
using ITransparentProxyPtr = std::shared_ptr<ITransparentProxy>;

class IProxy;
using IProxyPtr = std::shared_ptr<IProxy>;

class IProxy {
public:
  virtual ~IProxy() = default;
  virtual TProxyType GetProxyType() const = 0;
  virtual const std::string& GetHost() const = 0;
  virtual uint16_t GetPort() const = 0;
  // The address family used to reach the proxy.
  virtual Net::TIPVersion GetIPVersion() const = 0;
  virtual const std::string& GetUserName() const = 0;
  virtual const std::string& GetPassword() const = 0;
  // The proxy through which this one is reached; empty when it is dialled directly.
  virtual IProxyPtr GetChainedProxy() const = 0;
  // A new handshake object for one socket, chained as the proxies are.
  virtual ITransparentProxyPtr CreateTransparentProxy() const = 0;
};

// Markers: a holder of an IProxy can ask which SOCKS version it has (std::dynamic_pointer_cast).
class ISOCK4Proxy {
public:
  virtual ~ISOCK4Proxy() = default;
};
class ISOCK5Proxy {
public:
  virtual ~ISOCK5Proxy() = default;
};

// Connects ASocket to AHost:APort within ATimeout: through AProxy when it is set, directly otherwise.
void ConnectThrough(const IProxyPtr& AProxy, Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort,
                    Net::TTimeout ATimeout);

}  // namespace Proxy
