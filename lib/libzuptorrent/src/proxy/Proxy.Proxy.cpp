/*
 * Holds proxy settings in TProxy and turns them into per-connection handshake objects.
 * CreateTransparentProxy copies the settings into a new TTransparentProxy of the subclass's kind,
 * and builds the chained proxy's object as well, so a chain becomes nested objects. Connect then
 * dials through that chain and runs this proxy's own handshake under one shared deadline.
 */
#include "Proxy.Proxy.h"

#include "Proxy.HTTP.h"
#include "Proxy.SOCKS.h"

namespace Proxy {

void TTransparentProxy::Connect(Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort,
                                Net::TTimeout ATimeout) {
  // One deadline spans both the dial and the handshake, so ATimeout bounds the whole connection;
  // the dial must finish before the handshake writes.
  const Net::TDeadline deadline(ATimeout);
  Dial(ASocket, deadline);
  Handshake(ASocket, AHost, APort, deadline);
}

void TTransparentProxy::Dial(Net::TTcpSocket& ASocket, const Net::TDeadline& ADeadline) {
  // With a chain, the chained object tunnels to this proxy's own host and port, first dialling its
  // own chain the same way. Remaining() becomes its new time-out, and an infinite deadline passes
  // on InfiniteTimeout.
  if (FChainedProxy)
    FChainedProxy->Connect(ASocket, FHost, FPort, ADeadline.Remaining());
  else
    ASocket.Connect(FHost, FPort, ADeadline.Remaining(), FIPVersion);
}

std::string TTransparentProxy::Where() const {
  return (FHost.find(':') != std::string::npos ? "[" + FHost + "]" : FHost) + ":" + std::to_string(FPort);
}

void TTransparentProxy::Fail(const std::string& AMessage) const { throw EProxyException(Describe() + ": " + AMessage); }

std::string TTransparentProxy::Read(Net::TTcpSocket& ASocket, size_t ASize, const Net::TDeadline& ADeadline) const {
  std::string data(ASize, '\0');
  try {
    // Time-outs and closed connections are ESocketError subclasses, so they also become
    // EProxyException here.
    ASocket.ReadExact(data.data(), ASize, ADeadline.Remaining());
  } catch (const Net::ESocketError& e) {
    Fail(std::string("no complete answer: ") + e.what());
  }
  return data;
}

void TTransparentProxy::Write(Net::TTcpSocket& ASocket, const std::string& AData, const Net::TDeadline& ADeadline) const {
  try {
    ASocket.WriteAll(AData, ADeadline.Remaining());
  } catch (const Net::ESocketError& e) {
    Fail(std::string("cannot send the request: ") + e.what());
  }
}

TProxy::TProxy(std::string AHost, uint16_t APort, std::string AUserName, std::string APassword, Net::TIPVersion AIPVer,
               IProxyPtr AChainedProxy)
    : FChainedProxy(std::move(AChainedProxy)),
      FHost(std::move(AHost)),
      FPort(APort),
      FIPVer(AIPVer),
      FUserName(std::move(AUserName)),
      FPassword(std::move(APassword)) {}

ITransparentProxyPtr TProxy::CreateTransparentProxy() const {
  const std::shared_ptr<TTransparentProxy> result = NewTransparentProxy();
  result->SetHost(FHost);
  result->SetPort(FPort);
  result->SetUserName(FUserName);
  result->SetPassword(FPassword);
  result->SetIPVersion(FIPVer);
  // Each call builds a fresh chain of handshake objects. The configure hook runs last, so it sees
  // the settings already set.
  if (FChainedProxy) result->SetChainedProxy(FChainedProxy->CreateTransparentProxy());
  ConfigureTransparentProxy(*result);
  return result;
}

void TProxy::ConfigureTransparentProxy(TTransparentProxy&) const {}

IProxyPtr CreateProxy(TProxyType AType, const std::string& AHost, uint16_t APort, const std::string& AUserName,
                      const std::string& APassword, Net::TIPVersion AIPVer, IProxyPtr AChainedProxy) {
  // An empty host means no proxy before the type is looked at, so even an invalid type then
  // returns nullptr. An out-of-range type value with a non-empty host throws.
  if (AHost.empty()) return nullptr;
  switch (AType) {
    case TProxyType::ptNone:
      return nullptr;
    case TProxyType::ptSOCKS4:
      return std::make_shared<TSOCKS4Proxy>(AHost, APort, AUserName, APassword, AIPVer, std::move(AChainedProxy));
    case TProxyType::ptSOCKS5:
      return std::make_shared<TSOCKS5Proxy>(AHost, APort, AUserName, APassword, AIPVer, std::move(AChainedProxy));
    case TProxyType::ptHTTP:
      return std::make_shared<THTTPProxy>(AHost, APort, AUserName, APassword, AIPVer, std::move(AChainedProxy));
  }
  throw EParstProxyTypeException(Basic::Format("Invalid value %d", static_cast<int>(AType)));
}

}  // namespace Proxy
