#pragma once
// SOCKS proxies: the SOCKS4 (CONNECT, with the user name as user id) and SOCKS5 (RFC 1928 CONNECT, with
// RFC 1929 user/password authentication offered when a user name is given) handshakes.

#include "Proxy.Proxy.h"

namespace Proxy {

// The handshake object of both SOCKS versions.
class TSocksClient : public TTransparentProxy {
public:
  // 4 or 5.
  void SetVersion(int AVersion);
  int GetVersion() const { return FVersion; }

protected:
  void Handshake(Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort,
                 const Net::TDeadline& ADeadline) override;
  std::string Describe() const override;

private:
  void Socks4Connect(Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort, const Net::TDeadline& ADeadline);
  void Socks5Authenticate(Net::TTcpSocket& ASocket, const Net::TDeadline& ADeadline);
  void Socks5Connect(Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort, const Net::TDeadline& ADeadline);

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

}  // namespace Proxy
