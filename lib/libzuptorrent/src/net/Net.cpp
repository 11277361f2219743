/*
 * Implements the socket layer's shared values. TDeadline turns one time-out into a fixed end point
 * that several waits share. Numeric host texts are parsed with inet_pton. TSocketAddress keeps a
 * sockaddr_in or sockaddr_in6 inside a zeroed sockaddr_storage, and reads or rewrites its fields
 * by casting according to Family(). Conversions between IPv4 and the v4-mapped IPv6 form let the
 * classification checks judge a mapped address by the IPv4 address it carries.
 */
#include "Net.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <ostream>

namespace Net {

namespace {

// Strips the brackets of "[::1]".
std::string Unbracket(const std::string& AHost) {
  // Removes the brackets only when both are present: "[::1]" becomes "::1", while "[::1" stays as
  // it is and then fails to parse.
  if (AHost.size() >= 2 && AHost.front() == '[' && AHost.back() == ']') return AHost.substr(1, AHost.size() - 2);
  return AHost;
}

}  // namespace

// An infinite deadline still sets FAt to now, but Remaining and Expired test FInfinite first, so
// FAt is never read for it.
TDeadline::TDeadline(TTimeout ATimeout)
    : FTimeout(ATimeout),
      FInfinite(ATimeout.count() < 0), FAt(std::chrono::steady_clock::now() + (FInfinite ? TTimeout(0) : ATimeout)) {}

TTimeout TDeadline::Remaining() const {
  if (FInfinite) return InfiniteTimeout;
  // Rounds up, so 0.3 ms left becomes 1 ms rather than 0, and a deadline with time left is not
  // taken as expired; a past deadline clamps to 0.
  const auto left = std::chrono::ceil<TTimeout>(FAt - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : TTimeout(0);
}

int AddressFamily(TIPVersion AIPVersion) { return AIPVersion == TIPVersion::IPv6 ? AF_INET6 : AF_INET; }

std::optional<TIPVersion> NumericIPVersion(const std::string& AHost) {
  const std::string host = Unbracket(AHost);
  // in6_addr is large enough for the result of either family; the parsed bytes are discarded and
  // only success (1) counts.
  in6_addr buffer;
  if (inet_pton(AF_INET, host.c_str(), &buffer) == 1) return TIPVersion::IPv4;
  if (inet_pton(AF_INET6, host.c_str(), &buffer) == 1) return TIPVersion::IPv6;
  return std::nullopt;
}

std::string ErrorText(int AErrorCode) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be the buffer.
  return strerror_r(AErrorCode, buffer, sizeof buffer);
}

TSocketAddress::TSocketAddress(const sockaddr* AAddress, socklen_t ASize) {
  // The address is copied at its given size, which may be shorter than the storage; the rest of
  // FStorage keeps its zero initialisation.
  if (!AAddress || ASize > sizeof FStorage) throw ESocketError("Invalid socket address");
  if (AAddress->sa_family != AF_INET && AAddress->sa_family != AF_INET6)
    throw ESocketError(Basic::Format("Unsupported address family %d", AAddress->sa_family));
  std::memcpy(&FStorage, AAddress, ASize);
  FSize = ASize;
}

TSocketAddress TSocketAddress::FromNumeric(const std::string& AHost, uint16_t APort) {
  const std::string host = Unbracket(AHost);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(APort);
    return TSocketAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(APort);
    return TSocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  }
  throw ESocketError("Not a numeric IP address: \"" + AHost + "\"");
}

bool TSocketAddress::IsNumeric(const std::string& AHost) { return NumericIPVersion(AHost).has_value(); }

TSocketAddress TSocketAddress::Any(TIPVersion AIPVersion, uint16_t APort) {
  return FromNumeric(AIPVersion == TIPVersion::IPv6 ? "::" : "0.0.0.0", APort);
}

bool TSocketAddress::IsAny() const {
  if (Family() == AF_INET) return reinterpret_cast<const sockaddr_in*>(&FStorage)->sin_addr.s_addr == INADDR_ANY;
  if (Family() == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&FStorage)->sin6_addr);
  return false;
}

bool TSocketAddress::IsV4Mapped() const {
  return Family() == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(&FStorage)->sin6_addr);
}

TSocketAddress TSocketAddress::Unmapped() const {
  if (!IsV4Mapped()) return *this;
  const auto& v6 = *reinterpret_cast<const sockaddr_in6*>(&FStorage);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = v6.sin6_port;
  // Bytes 12 to 15 of ::ffff:a.b.c.d hold the IPv4 address. Both the address and the port stay in
  // network order, so no conversion is needed.
  std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
  return TSocketAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
}

TSocketAddress TSocketAddress::Mapped() const {
  if (Family() != AF_INET) return *this;
  const auto& v4 = *reinterpret_cast<const sockaddr_in*>(&FStorage);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = v4.sin_port;
  // The zero-initialised bytes 0 to 9, followed by 0xff and 0xff, form the ::ffff: prefix; the
  // scope id and the flow info stay 0.
  v6.sin6_addr.s6_addr[10] = 0xff;
  v6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
  return TSocketAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
}

bool TSocketAddress::IsPeerAddress() const {
  if (Empty() || Port() == 0 || IsAny()) return false;
  const TSocketAddress plain = Unmapped();
  if (plain.Family() == AF_INET) {
    const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(&plain.FStorage)->sin_addr.s_addr);
    return !IN_MULTICAST(address) && address != INADDR_BROADCAST && (address >> 24) != 0;
  }
  const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(&plain.FStorage)->sin6_addr;
  return !IN6_IS_ADDR_MULTICAST(&address) && !IN6_IS_ADDR_LINKLOCAL(&address);
}

bool TSocketAddress::IsLoopback() const {
  const TSocketAddress plain = Unmapped();
  if (plain.Family() == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&plain.FStorage)->sin_addr.s_addr) >> 24) == IN_LOOPBACKNET;
  return plain.Family() == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&plain.FStorage)->sin6_addr);
}

bool TSocketAddress::IsGlobalIPv6() const {
  // Global unicast has 001 as its top three bits. A first byte of 0x2a gives 0x2a & 0xE0 = 0x20
  // and passes; 0xfe gives 0xe0 and fails.
  return Family() == AF_INET6 && (reinterpret_cast<const sockaddr_in6*>(&FStorage)->sin6_addr.s6_addr[0] & 0xE0) == 0x20;
}

TIPVersion TSocketAddress::IPVersion() const {
  return Family() == AF_INET6 ? TIPVersion::IPv6 : TIPVersion::IPv4;
}

std::string TSocketAddress::Host() const {
  // The buffer starts zeroed, so an empty address yields an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (Family() == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&FStorage)->sin_addr, text, sizeof text);
  else if (Family() == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&FStorage)->sin6_addr, text, sizeof text);
  return text;
}

uint16_t TSocketAddress::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&FStorage)->sin_port);
  if (Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&FStorage)->sin6_port);
  return 0;
}

void TSocketAddress::SetPort(uint16_t APort) {
  if (Family() == AF_INET) reinterpret_cast<sockaddr_in*>(&FStorage)->sin_port = htons(APort);
  else if (Family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&FStorage)->sin6_port = htons(APort);
}

std::string TSocketAddress::ToString() const {
  if (Empty()) return "(none)";
  const std::string host = Family() == AF_INET6 ? "[" + Host() + "]" : Host();
  return host + ":" + std::to_string(Port());
}

bool TSocketAddress::operator==(const TSocketAddress& AOther) const {
  // An IPv4 address and its v4-mapped form differ in family, so they compare unequal.
  if (Family() != AOther.Family() || Port() != AOther.Port()) return false;
  if (Family() == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&FStorage)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&AOther.FStorage)->sin_addr.s_addr;
  if (Family() == AF_INET6) {
    const auto& a = *reinterpret_cast<const sockaddr_in6*>(&FStorage);
    const auto& b = *reinterpret_cast<const sockaddr_in6*>(&AOther.FStorage);
    // IPv6 equality also needs the same scope id, so fe80::1 on two different interfaces differs;
    // the flow info is ignored.
    return std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0 && a.sin6_scope_id == b.sin6_scope_id;
  }
  // Only AF_UNSPEC reaches here, since the constructor admits no other family.
  return true;  // both empty
}

std::ostream& operator<<(std::ostream& AStream, const TSocketAddress& AAddress) {
  return AStream << AAddress.ToString();
}

}  // namespace Net
