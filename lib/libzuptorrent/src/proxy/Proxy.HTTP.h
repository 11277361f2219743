#pragma once
// HTTP proxies: a CONNECT tunnel (RFC 7231), with basic proxy authorisation when a user name is given.

#include "Proxy.Proxy.h"

namespace Proxy {

class THTTPConnectTunnel : public TTransparentProxy {
public:
  // The proxy's answer header may be at most this long; a longer one fails the tunnel.
  static constexpr size_t MaxReplyHeaderSize = 16 * 1024;

protected:
  void Handshake(Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort,
                 const Net::TDeadline& ADeadline) override;
  std::string Describe() const override { return "HTTP proxy " + Where(); }

private:
  std::string Request(const std::string& AHost, uint16_t APort) const;
  // Reads the answer header up to its blank line, byte by byte so that no tunnelled byte is consumed.
  std::string ReadReplyHeader(Net::TTcpSocket& ASocket, const Net::TDeadline& ADeadline) const;
};

class THTTPProxy : public TProxy {
public:
  using TProxy::TProxy;
  TProxyType GetProxyType() const override { return TProxyType::ptHTTP; }

protected:
  std::shared_ptr<TTransparentProxy> NewTransparentProxy() const override {
    return std::make_shared<THTTPConnectTunnel>();
  }
};

}  // namespace Proxy
