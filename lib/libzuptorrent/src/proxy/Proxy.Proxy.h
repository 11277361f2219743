#pragma once
// TProxy, the base of the proxy descriptions, and TTransparentProxy, the base of the per-socket handshake
// objects that they build.

#include <string>

#include "Proxy.h"

namespace Proxy {

// Dials its proxy (directly, or through the chained handshake object) and then performs its own handshake.
class TTransparentProxy : public ITransparentProxy {
public:
  void SetHost(const std::string& AHost) { FHost = AHost; }
  void SetPort(uint16_t APort) { FPort = APort; }
  void SetUserName(const std::string& AUserName) { FUserName = AUserName; }
  void SetPassword(const std::string& APassword) { FPassword = APassword; }
  void SetIPVersion(Net::TIPVersion AIPVersion) { FIPVersion = AIPVersion; }
  void SetChainedProxy(ITransparentProxyPtr AChainedProxy) { FChainedProxy = std::move(AChainedProxy); }

  void Connect(Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort, Net::TTimeout ATimeout) override;

protected:
  // Dials the proxy on ASocket: directly, or through the chained proxy's tunnel.
  void Dial(Net::TTcpSocket& ASocket, const Net::TDeadline& ADeadline);
  // Asks the proxy, already reached on ASocket, for a tunnel to AHost:APort.
  virtual void Handshake(Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort,
                         const Net::TDeadline& ADeadline) = 0;
  // "SOCKS5 proxy 127.0.0.1:1080", for messages.
  virtual std::string Describe() const = 0;
  std::string Where() const;

  // Raises EProxyException with Describe(), a colon and AMessage.
  [[noreturn]] void Fail(const std::string& AMessage) const;
  // Reads exactly ASize bytes of the proxy's answer.
  std::string Read(Net::TTcpSocket& ASocket, size_t ASize, const Net::TDeadline& ADeadline) const;
  void Write(Net::TTcpSocket& ASocket, const std::string& AData, const Net::TDeadline& ADeadline) const;

  const std::string& Host() const { return FHost; }
  Net::TIPVersion IPVersion() const { return FIPVersion; }
  const std::string& UserName() const { return FUserName; }
  const std::string& Password() const { return FPassword; }

private:
  std::string FHost;
  uint16_t FPort = 0;
  std::string FUserName;
  std::string FPassword;
  Net::TIPVersion FIPVersion = Net::TIPVersion::IPv4;
  ITransparentProxyPtr FChainedProxy;
};

class TProxy : public IProxy {
public:
  TProxy(std::string AHost, uint16_t APort, std::string AUserName, std::string APassword, Net::TIPVersion AIPVer,
         IProxyPtr AChainedProxy);

  const std::string& GetHost() const override { return FHost; }
  uint16_t GetPort() const override { return FPort; }
  Net::TIPVersion GetIPVersion() const override { return FIPVer; }
  const std::string& GetUserName() const override { return FUserName; }
  const std::string& GetPassword() const override { return FPassword; }
  IProxyPtr GetChainedProxy() const override { return FChainedProxy; }
  ITransparentProxyPtr CreateTransparentProxy() const override;

protected:
  // Kind-specific settings of a new handshake object; nothing in the base.
  virtual void ConfigureTransparentProxy(TTransparentProxy& AProxy) const;
  // A new, unconfigured handshake object of the kind this proxy needs.
  virtual std::shared_ptr<TTransparentProxy> NewTransparentProxy() const = 0;

private:
  IProxyPtr FChainedProxy;
  std::string FHost;
  uint16_t FPort;
  Net::TIPVersion FIPVer;
  std::string FUserName;
  std::string FPassword;
};

// The proxy of a kind, or nothing for ptNone or an empty host (no proxy at all).
IProxyPtr CreateProxy(TProxyType AType, const std::string& AHost, uint16_t APort, const std::string& AUserName,
                      const std::string& APassword, Net::TIPVersion AIPVer = Net::TIPVersion::IPv4,
                      IProxyPtr AChainedProxy = nullptr);

}  // namespace Proxy
