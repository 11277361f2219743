/*
 * Speaks the SOCKS4 and SOCKS5 client protocols over a connection already made to the proxy, and
 * relays UDP datagrams through a SOCKS5 proxy. TSocksClient picks its protocol by its version,
 * which TSOCKSProxy sets when the handshake object is built; SOCKS5 authenticates before its
 * request. TSocks5UdpRelay keeps a control TCP connection that carries the UDP ASSOCIATE request,
 * and a UDP socket that exchanges datagrams with the relay address the proxy returns. Each
 * outgoing payload gets a SOCKS5 datagram header, and that header is removed from each incoming
 * one.
 */
#include "Proxy.SOCKS.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "Net.Resolver.h"

namespace Proxy {

namespace {

// SOCKS5 address types, commands and authentication methods.
constexpr uint8_t Socks5AddressIPv4 = 1;
constexpr uint8_t Socks5AddressName = 3;
constexpr uint8_t Socks5AddressIPv6 = 4;
constexpr uint8_t SocksConnect = 1;
constexpr uint8_t Socks5UdpAssociate = 3;
constexpr uint8_t Socks5NoAuthentication = 0;
constexpr uint8_t Socks5UserPassword = 2;
constexpr uint8_t Socks5NoAcceptableMethod = 0xFF;
constexpr uint8_t Socks4Granted = 90;

// Big-endian, as SOCKS sends ports: 8080 (0x1F90) gives the bytes 0x1F then 0x90.
std::string PortBytes(uint16_t APort) { return {static_cast<char>(APort >> 8), static_cast<char>(APort & 0xFF)}; }

uint8_t Byte(std::string_view AData, size_t AIndex) { return static_cast<uint8_t>(AData[AIndex]); }

// The raw bytes of a numeric address: 4 for IPv4, 16 for IPv6.
std::string AddressBytes(const Net::TSocketAddress& AAddress) {
  // The bytes are taken as stored in the sockaddr, which are already in network order.
  if (AAddress.IPVersion() == Net::TIPVersion::IPv4)
    return {reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(AAddress.Data())->sin_addr), 4};
  return {reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(AAddress.Data())->sin6_addr), 16};
}

// Address type, address and port as SOCKS5 requests and datagram headers carry them; empty for a name
// that does not fit.
std::string EncodeSocks5Address(const std::string& AHost, uint16_t APort) {
  std::string result;
  if (Net::TSocketAddress::IsNumeric(AHost)) {
    const auto address = Net::TSocketAddress::FromNumeric(AHost, APort);
    result += static_cast<char>(address.IPVersion() == Net::TIPVersion::IPv4 ? Socks5AddressIPv4 : Socks5AddressIPv6);
    result += AddressBytes(address);
  } else {
    // A name's length travels in one byte, hence the 255 limit; the empty result tells callers to
    // fail.
    if (AHost.empty() || AHost.size() > 255) return {};
    result += static_cast<char>(Socks5AddressName);
    result += static_cast<char>(AHost.size());
    result += AHost;
  }
  return result + PortBytes(APort);
}

// The length of the address that follows an address type byte (for a name: after its length byte
// ANameLength); nothing for an unknown type.
std::optional<size_t> Socks5AddressSize(uint8_t AType, uint8_t ANameLength) {
  switch (AType) {
    case Socks5AddressIPv4: return 4;
    case Socks5AddressIPv6: return 16;
    // For a name, the size counts its length byte as well, so a 10-byte name takes 11.
    case Socks5AddressName: return 1 + size_t(ANameLength);
    default: return std::nullopt;
  }
}

// Reads the endpoint from AData (an address type byte, then the address and the port), which must hold
// exactly that much.
TSocksEndpoint DecodeSocks5Address(std::string_view AData) {
  TSocksEndpoint result;
  // The middle part, without the type byte and the two port bytes. For a name it still starts with
  // the length byte, which substr(1) drops.
  const std::string_view address = AData.substr(1, AData.size() - 3);
  if (Byte(AData, 0) == Socks5AddressName) {
    result.FHost = address.substr(1);
  } else {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(Byte(AData, 0) == Socks5AddressIPv4 ? AF_INET : AF_INET6, address.data(), text, sizeof text);
    result.FHost = text;
  }
  // The last two bytes are the port, high byte first.
  result.FPort = static_cast<uint16_t>(Byte(AData, AData.size() - 2) << 8 | Byte(AData, AData.size() - 1));
  return result;
}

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
    // SOCKS5 negotiates authentication before the request. SOCKS4 has no separate step and sends
    // its user id inside the request.
    Socks5Authenticate(ASocket, ADeadline);
    Socks5Request(ASocket, SocksConnect, AHost, APort, ADeadline);
  }
}

Net::TSocketAddress TSocksClient::AssociateUdp(Net::TTcpSocket& AControl, const Net::TSocketAddress& AFrom,
                                               Net::TTimeout ATimeout) {
  // Works on its own control connection: AControl is dialled and authenticated here, and then the
  // association is requested.
  if (FVersion != 5) Fail("only SOCKS5 relays datagrams");
  const Net::TDeadline deadline(ATimeout);
  Dial(AControl, deadline);
  Socks5Authenticate(AControl, deadline);
  const TSocksEndpoint relay = Socks5Request(AControl, Socks5UdpAssociate, AFrom.Host(), AFrom.Port(), deadline);
  // An unspecified relay address means "where you reached me".
  const bool unspecified = relay.FHost == "0.0.0.0" || relay.FHost == "::";
  // A wildcard answer is replaced by the proxy's own host, resolved with the proxy's IP version.
  // Any other relay host is resolved with the IP version of AFrom.
  return Net::ResolveOne(unspecified ? Host() : relay.FHost, relay.FPort, unspecified ? IPVersion() : AFrom.IPVersion());
}

// SOCKS4 carries only IPv4 addresses, so a host name is resolved here.
void TSocksClient::Socks4Connect(Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort,
                                 const Net::TDeadline& ADeadline) {
  // The request ends the user id with a NUL, so a NUL inside it would cut the user id short.
  if (UserName().find('\0') != std::string::npos) Fail("the user name contains a NUL character");
  // A numeric IPv6 host is rejected here with a clear message before resolution is tried.
  if (Net::TSocketAddress::IsNumeric(AHost) &&
      Net::TSocketAddress::FromNumeric(AHost, APort).IPVersion() != Net::TIPVersion::IPv4)
    Fail("SOCKS4 cannot reach the IPv6 address " + AHost);
  const Net::TSocketAddress target = Net::ResolveOne(AHost, APort, Net::TIPVersion::IPv4);
  // Request layout: version 4, command 1, the port, 4 IPv4 bytes, the user id and a NUL. The
  // 8-byte reply is accepted with version byte 0 or 4, and code 90 means granted.
  std::string request{4, static_cast<char>(SocksConnect)};
  request += PortBytes(APort) + AddressBytes(target) + UserName();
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
  // Each length travels in one byte of the login message.
  if (credentials && (UserName().size() > 255 || Password().size() > 255))
    Fail("the user name and the password must be at most 255 bytes each");
  // Offering no authentication as well lets a proxy that needs none accept us even when credentials are set.
  std::string greeting{5, 1, static_cast<char>(Socks5NoAuthentication)};
  if (credentials) {
    // With credentials the greeting is 05 02 00 02, offering two methods (none and user/password);
    // without credentials it is 05 01 00.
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
  // User/password is accepted only when it was offered, that is, only with a user name set.
  if (method != Socks5UserPassword || !credentials)
    Fail(Basic::Format("chose authentication method %u, which was not offered", method));

  // Login sub-negotiation: version 1, the user length, the user, the password length, then the
  // password. The second byte of the 2-byte status is 0 on success.
  std::string login{1, static_cast<char>(UserName().size())};
  login += UserName();
  login += static_cast<char>(Password().size());
  login += Password();
  Write(ASocket, login, ADeadline);
  const std::string status = Read(ASocket, 2, ADeadline);
  if (Byte(status, 1) != 0) Fail("rejected the user name or password of user \"" + UserName() + "\"");
}

TSocksEndpoint TSocksClient::Socks5Request(Net::TTcpSocket& ASocket, uint8_t ACommand, const std::string& AHost,
                                           uint16_t APort, const Net::TDeadline& ADeadline) {
  const std::string target = EncodeSocks5Address(AHost, APort);
  if (target.empty()) Fail("the host name \"" + AHost + "\" is empty or too long");
  // The request is version 5, the command, a reserved 0, then the encoded target.
  Write(ASocket, std::string{5, static_cast<char>(ACommand), 0} + target, ADeadline);

  // Version, reply code, reserved, address type; then the bound address, whose length depends on its type.
  const std::string head = Read(ASocket, 4, ADeadline);
  if (Byte(head, 0) != 5) Fail(Basic::Format("not a SOCKS5 answer (version byte %u)", Byte(head, 0)));
  if (Byte(head, 1) != 0)
    Fail(Basic::Format(ACommand == SocksConnect ? "refused the connection to %s:%u: " : "refused to relay datagrams from %s:%u: ",
                       AHost.c_str(), APort) + Socks5Reason(Byte(head, 1)));
  // bound starts with the address type byte. For a name, its length byte is read too, and the size
  // is taken from the last byte of bound, which matters only for names. For IPv4, 1 byte is held,
  // 4 + 2 - 0 = 6 more are read, 7 in all; for a 10-byte name, 2 bytes are held, 11 + 2 - 1 = 12
  // more are read, 14 in all.
  std::string bound = head.substr(3);
  if (Byte(head, 3) == Socks5AddressName) bound += Read(ASocket, 1, ADeadline);
  const auto size = Socks5AddressSize(Byte(head, 3), Byte(bound, bound.size() - 1));
  if (!size) Fail(Basic::Format("answered with the unknown address type %u", Byte(head, 3)));
  bound += Read(ASocket, *size + 2 - (bound.size() - 1), ADeadline);
  return DecodeSocks5Address(bound);
}

void TSOCKSProxy::ConfigureTransparentProxy(TTransparentProxy& AProxy) const {
  // Runs after the base settings have been copied, so only the version is set here.
  auto* client = dynamic_cast<TSocksClient*>(&AProxy);
  ZT_ASSERT_MSG(client, "A SOCKS proxy needs a SOCKS client");
  client->SetVersion(GetSocksVersion());
}

std::shared_ptr<TTransparentProxy> TSOCKSProxy::NewTransparentProxy() const { return std::make_shared<TSocksClient>(); }

TSocks5UdpRelay::TSocks5UdpRelay(const IProxyPtr& AProxy, Net::TTimeout ATimeout)
    : FBuffer(Net::TUdpSocket::MaxDatagramSize) {
  ZT_ASSERT(AProxy);
  if (AProxy->GetProxyType() != TProxyType::ptSOCKS5)
    throw EProxyException("Datagrams can only be relayed by a SOCKS5 proxy");
  const auto client = std::dynamic_pointer_cast<TSocksClient>(AProxy->CreateTransparentProxy());
  ZT_ASSERT(client);
  const Net::TDeadline deadline(ATimeout);
  // The proxy learns our UDP address before the association exists, so the UDP socket is bound on the
  // interface of the control connection once that is up; until then the proxy is told "any".
  const Net::TSocketAddress any = Net::TSocketAddress::Any(AProxy->GetIPVersion());
  // Both ports are 0: the proxy is not told a port, and the system picks the local UDP port at
  // Bind.
  FRelay = client->AssociateUdp(FControl, any, deadline.Remaining());
  FSocket.Bind(Net::TSocketAddress::FromNumeric(FControl.LocalAddress().Host(), 0));
}

void TSocks5UdpRelay::SendTo(const std::string& AHost, uint16_t APort, const void* AData, size_t ASize) {
  const std::string address = EncodeSocks5Address(AHost, APort);
  if (address.empty()) throw EProxyException("Cannot relay a datagram to \"" + AHost + "\": the name is empty or too long");
  std::string datagram(3, '\0');  // reserved (2) and fragment number (1)
  datagram += address;
  datagram.append(static_cast<const char*>(AData), ASize);
  // A fragment number of 0 marks a whole datagram. Example: 20 bytes to an IPv4 target go out as 3
  // + 7 + 20 = 30 bytes, always sent to the relay.
  FSocket.SendTo(FRelay, datagram.data(), datagram.size());
}

std::optional<size_t> TSocks5UdpRelay::ReceiveFrom(void* ABuffer, size_t ASize, Net::TTimeout ATimeout, TSocksEndpoint* AFrom) {
  const Net::TDeadline deadline(ATimeout);
  // One deadline covers the whole loop, so skipped datagrams do not extend the wait.
  for (;;) {
    Net::TSocketAddress sender;
    const auto size = FSocket.ReceiveFrom(FBuffer.data(), FBuffer.size(), deadline.Remaining(), &sender);
    if (!size) return std::nullopt;
    const std::string_view datagram(FBuffer.data(), std::min(*size, FBuffer.size()));
    // Skips a datagram that is not from exactly the relay address, or is shorter than 5 bytes (the
    // type byte and a name's length byte are read next), or has nonzero reserved or fragment
    // bytes. Fragmented datagrams are therefore dropped.
    if (!(sender == FRelay) || datagram.size() < 5 || datagram.substr(0, 3) != std::string_view("\0\0\0", 3)) continue;
    const auto addressSize = Socks5AddressSize(Byte(datagram, 3), Byte(datagram, 4));
    if (!addressSize || datagram.size() < 3 + 1 + *addressSize + 2) continue;
    // For IPv4 the header is 3 + 1 + 4 + 2 = 10 bytes; for a 4-byte name it is 3 + 1 + 5 + 2 = 11.
    const size_t header = 3 + 1 + *addressSize + 2;
    if (AFrom) *AFrom = DecodeSocks5Address(datagram.substr(3, header - 3));
    const size_t payload = datagram.size() - header;
    std::memcpy(ABuffer, datagram.data() + header, std::min(payload, ASize));
    // Returns the full payload length, which may exceed ASize when only part of it was copied.
    return payload;
  }
}

void TSocks5UdpRelay::Close() noexcept {
  // Under SOCKS5 the UDP association lasts only as long as its control connection, so both are
  // closed.
  FSocket.Close();
  FControl.Close();
}

}  // namespace Proxy
