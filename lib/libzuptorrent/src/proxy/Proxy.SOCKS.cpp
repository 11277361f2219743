#include "Proxy.SOCKS.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "Net.Resolver.h"

namespace Proxy {

namespace {

// SOCKS5 address types and the one command used.
constexpr uint8_t Socks5AddressIPv4 = 1;
constexpr uint8_t Socks5AddressName = 3;
constexpr uint8_t Socks5AddressIPv6 = 4;
constexpr uint8_t SocksConnect = 1;
constexpr uint8_t Socks5NoAuthentication = 0;
constexpr uint8_t Socks5UserPassword = 2;
constexpr uint8_t Socks5NoAcceptableMethod = 0xFF;
constexpr uint8_t Socks4Granted = 90;

std::string PortBytes(uint16_t APort) { return {static_cast<char>(APort >> 8), static_cast<char>(APort & 0xFF)}; }

uint8_t Byte(const std::string& AData, size_t AIndex) { return static_cast<uint8_t>(AData[AIndex]); }

std::string Socks4Reason(uint8_t ACode) {
  switch (ACode) {
    case 91: return "request rejected or failed";
    case 92: return "request rejected: the proxy cannot reach our identd";
    case 93: return "request rejected: identd reports a different user";
    default: return Basic::Format("unknown reply code %u", ACode);
  }
}

std::string Socks5Reason(uint8_t ACode) {
  switch (ACode) {
    case 1: return "general failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return Basic::Format("unknown reply code %u", ACode);
  }
}

}  // namespace

void TSocksClient::SetVersion(int AVersion) {
  ZT_ASSERT_MSG(AVersion == 4 || AVersion == 5, "Unsupported SOCKS version");
  FVersion = AVersion;
}

std::string TSocksClient::Describe() const { return Basic::Format("SOCKS%d proxy ", FVersion) + Where(); }

void TSocksClient::Handshake(Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort,
                             const Net::TDeadline& ADeadline) {
  if (FVersion == 4) {
    Socks4Connect(ASocket, AHost, APort, ADeadline);
  } else {
    Socks5Authenticate(ASocket, ADeadline);
    Socks5Connect(ASocket, AHost, APort, ADeadline);
  }
}

// SOCKS4 carries only IPv4 addresses, so a host name is resolved here.
void TSocksClient::Socks4Connect(Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort,
                                 const Net::TDeadline& ADeadline) {
  if (UserName().find('\0') != std::string::npos) Fail("the user name contains a NUL character");
  if (Net::TSocketAddress::IsNumeric(AHost) &&
      Net::TSocketAddress::FromNumeric(AHost, APort).IPVersion() != Net::TIPVersion::IPv4)
    Fail("SOCKS4 cannot reach the IPv6 address " + AHost);
  const Net::TSocketAddress target = Net::ResolveOne(AHost, APort, Net::TIPVersion::IPv4);
  const auto* address = &reinterpret_cast<const sockaddr_in*>(target.Data())->sin_addr;
  std::string request{4, static_cast<char>(SocksConnect)};
  request += PortBytes(APort);
  request.append(reinterpret_cast<const char*>(address), 4);
  request += UserName();
  request += '\0';
  Write(ASocket, request, ADeadline);

  const std::string reply = Read(ASocket, 8, ADeadline);
  if (Byte(reply, 0) != 0 && Byte(reply, 0) != 4)
    Fail(Basic::Format("not a SOCKS4 answer (version byte %u)", Byte(reply, 0)));
  if (Byte(reply, 1) != Socks4Granted)
    Fail("refused the connection to " + target.ToString() + ": " + Socks4Reason(Byte(reply, 1)));
}

void TSocksClient::Socks5Authenticate(Net::TTcpSocket& ASocket, const Net::TDeadline& ADeadline) {
  const bool credentials = !UserName().empty();
  if (credentials && (UserName().size() > 255 || Password().size() > 255))
    Fail("the user name and the password must be at most 255 bytes each");
  // Offering no authentication as well lets a proxy that needs none accept us even when credentials are set.
  std::string greeting{5, 1, static_cast<char>(Socks5NoAuthentication)};
  if (credentials) {
    greeting[1] = 2;
    greeting += static_cast<char>(Socks5UserPassword);
  }
  Write(ASocket, greeting, ADeadline);

  const std::string choice = Read(ASocket, 2, ADeadline);
  if (Byte(choice, 0) != 5) Fail(Basic::Format("not a SOCKS5 answer (version byte %u)", Byte(choice, 0)));
  const uint8_t method = Byte(choice, 1);
  if (method == Socks5NoAuthentication) return;
  if (method == Socks5NoAcceptableMethod)
    Fail(credentials ? "accepts neither user/password nor no authentication"
                     : "requires authentication, but no user name is set");
  if (method != Socks5UserPassword || !credentials)
    Fail(Basic::Format("chose authentication method %u, which was not offered", method));

  std::string login{1, static_cast<char>(UserName().size())};
  login += UserName();
  login += static_cast<char>(Password().size());
  login += Password();
  Write(ASocket, login, ADeadline);
  const std::string status = Read(ASocket, 2, ADeadline);
  if (Byte(status, 1) != 0) Fail("rejected the user name or password of user \"" + UserName() + "\"");
}

void TSocksClient::Socks5Connect(Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort,
                                 const Net::TDeadline& ADeadline) {
  std::string request{5, static_cast<char>(SocksConnect), 0};
  if (Net::TSocketAddress::IsNumeric(AHost)) {
    const Net::TSocketAddress target = Net::TSocketAddress::FromNumeric(AHost, APort);
    if (target.IPVersion() == Net::TIPVersion::IPv4) {
      request += static_cast<char>(Socks5AddressIPv4);
      request.append(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(target.Data())->sin_addr), 4);
    } else {
      request += static_cast<char>(Socks5AddressIPv6);
      request.append(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(target.Data())->sin6_addr), 16);
    }
  } else {
    // A name is resolved by the proxy.
    if (AHost.empty() || AHost.size() > 255) Fail("the host name \"" + AHost + "\" is empty or too long");
    request += static_cast<char>(Socks5AddressName);
    request += static_cast<char>(AHost.size());
    request += AHost;
  }
  request += PortBytes(APort);
  Write(ASocket, request, ADeadline);

  // Version, reply code, reserved, address type; then the bound address, whose length depends on its type.
  const std::string head = Read(ASocket, 4, ADeadline);
  if (Byte(head, 0) != 5) Fail(Basic::Format("not a SOCKS5 answer (version byte %u)", Byte(head, 0)));
  if (Byte(head, 1) != 0) Fail(Basic::Format("refused the connection to %s:%u: ", AHost.c_str(), APort) + Socks5Reason(Byte(head, 1)));
  size_t addressSize = 0;
  switch (Byte(head, 3)) {
    case Socks5AddressIPv4: addressSize = 4; break;
    case Socks5AddressIPv6: addressSize = 16; break;
    case Socks5AddressName: addressSize = Byte(Read(ASocket, 1, ADeadline), 0); break;
    default: Fail(Basic::Format("answered with the unknown address type %u", Byte(head, 3)));
  }
  Read(ASocket, addressSize + 2, ADeadline);
}

void TSOCKSProxy::ConfigureTransparentProxy(TTransparentProxy& AProxy) const {
  auto* client = dynamic_cast<TSocksClient*>(&AProxy);
  ZT_ASSERT_MSG(client, "A SOCKS proxy needs a SOCKS client");
  client->SetVersion(GetSocksVersion());
}

std::shared_ptr<TTransparentProxy> TSOCKSProxy::NewTransparentProxy() const { return std::make_shared<TSocksClient>(); }

}  // namespace Proxy
