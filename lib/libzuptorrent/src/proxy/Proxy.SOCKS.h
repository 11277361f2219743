#pragma once
// SOCKS proxies: the SOCKS4 (CONNECT, with the user name as user id) and SOCKS5 (RFC 1928 CONNECT and
// UDP ASSOCIATE, with RFC 1929 user/password authentication offered when a user name is given) handshakes.

#include <optional>
#include <vector>

#include "Net.UdpSocket.h"
#include "Proxy.Proxy.h"

namespace Proxy {

// A host (numeric address or name) and port as a SOCKS5 request or datagram header carries it.
struct TSocksEndpoint {
  std::string FHost;
  uint16_t FPort = 0;
};

// The handshake object of both SOCKS versions.
class TSocksClient : public TTransparentProxy {
public:
  // 4 or 5.
  void SetVersion(int AVersion);
  int GetVersion() const { return FVersion; }

  // SOCKS5 only: dials the proxy on AControl and asks it to relay datagrams sent from AFrom (the client's
  // UDP address). Returns the relay's address; the relay works while AControl stays open.
  Net::TSocketAddress AssociateUdp(Net::TTcpSocket& AControl, const Net::TSocketAddress& AFrom, Net::TTimeout ATimeout);

protected:
  void Handshake(Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort,
                 const Net::TDeadline& ADeadline) override;
  std::string Describe() const override;

private:
  void Socks4Connect(Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort, const Net::TDeadline& ADeadline);
  void Socks5Authenticate(Net::TTcpSocket& ASocket, const Net::TDeadline& ADeadline);
  // Sends a SOCKS5 command for AHost:APort; returns the address the proxy reports as bound.
  TSocksEndpoint Socks5Request(Net::TTcpSocket& ASocket, uint8_t ACommand, const std::string& AHost, uint16_t APort,
                               const Net::TDeadline& ADeadline);

  int FVersion = 5;
};

class TSOCKSProxy : public TProxy {
public:
  using TProxy::TProxy;
  virtual int GetSocksVersion() const = 0;

protected:
  void ConfigureTransparentProxy(TTransparentProxy& AProxy) const override;
  std::shared_ptr<TTransparentProxy> NewTransparentProxy() const override;
};

class TSOCKS4Proxy : public TSOCKSProxy, public ISOCK4Proxy {
public:
  using TSOCKSProxy::TSOCKSProxy;
  TProxyType GetProxyType() const override { return TProxyType::ptSOCKS4; }
  int GetSocksVersion() const override { return 4; }
};

class TSOCKS5Proxy : public TSOCKSProxy, public ISOCK5Proxy {
public:
  using TSOCKSProxy::TSOCKSProxy;
  TProxyType GetProxyType() const override { return TProxyType::ptSOCKS5; }
  int GetSocksVersion() const override { return 5; }
};

// Datagrams through a SOCKS5 proxy's UDP relay. The association lasts as long as this object, which holds
// its control connection. With a chained proxy only the control connection goes through the chain; the
// datagrams go to the relay directly. Threads: as Net::TUdpSocket; Close() from any thread.
class TSocks5UdpRelay {
public:
  // Opens the association within ATimeout. Raises EProxyException for a proxy that is not SOCKS5 or that
  // refuses, the socket layer's errors when the proxy cannot be reached.
  TSocks5UdpRelay(const IProxyPtr& AProxy, Net::TTimeout ATimeout);

  const Net::TSocketAddress& RelayAddress() const { return FRelay; }
  // Sends one datagram to AHost:APort (a name is resolved by the proxy).
  void SendTo(const std::string& AHost, uint16_t APort, const void* AData, size_t ASize);
  // Waits up to ATimeout for one datagram forwarded by the relay and copies at most ASize bytes of its
  // payload into ABuffer; returns the payload's full length and stores its sender. Datagrams from anyone but
  // the relay, fragments and malformed headers are dropped. Nothing on time-out or when closed.
  std::optional<size_t> ReceiveFrom(void* ABuffer, size_t ASize, Net::TTimeout ATimeout, TSocksEndpoint* AFrom = nullptr);
  void Close() noexcept;

private:
  Net::TTcpSocket FControl;
  Net::TUdpSocket FSocket;
  Net::TSocketAddress FRelay;
  std::vector<char> FBuffer;
};

}  // namespace Proxy
