#pragma once
// The socket layer's shared vocabulary: its errors, the IP version and the socket address value.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "Basic.Exceptions.h"

namespace Net {

// Every failure of the socket layer. ErrorCode() is the errno behind it, 0 when there is none.
class ESocketError : public Basic::Exception {
public:
  explicit ESocketError(std::string AMessage, int AErrorCode = 0)
      : Basic::Exception(std::move(AMessage)), FErrorCode(AErrorCode) {}
  int ErrorCode() const noexcept { return FErrorCode; }

private:
  int FErrorCode;
};

// A wait (connect, read, write) ran out of time.
class ETimeoutError : public ESocketError {
public:
  using ESocketError::ESocketError;
};

// The stream ended: the remote side closed it, or this socket was closed (possibly by another thread).
class EConnectionClosed : public ESocketError {
public:
  using ESocketError::ESocketError;
};

// A host name could not be resolved.
class EResolveError : public ESocketError {
public:
  using ESocketError::ESocketError;
};

enum class TIPVersion : uint8_t { IPv4, IPv6 };

int AddressFamily(TIPVersion AIPVersion);

// The version of a numeric address ("1.2.3.4", "::1", "[::1]"); nothing for a host name.
std::optional<TIPVersion> NumericIPVersion(const std::string& AHost);

// Time-outs are in milliseconds; a negative one waits without limit.
using TTimeout = std::chrono::milliseconds;
inline constexpr TTimeout InfiniteTimeout{-1};

// A point in time that a sequence of waits shares, so that a time-out bounds a whole operation.
class TDeadline {
public:
  explicit TDeadline(TTimeout ATimeout);
  bool Infinite() const { return FInfinite; }
  // The time-out it was made from, for messages.
  TTimeout Timeout() const { return FTimeout; }
  bool Expired() const { return !FInfinite && Remaining().count() <= 0; }
  // What is left, never negative; InfiniteTimeout for an unbounded deadline.
  TTimeout Remaining() const;

private:
  TTimeout FTimeout;
  bool FInfinite;
  std::chrono::steady_clock::time_point FAt;
};

// An IPv4 or IPv6 address with a port, or nothing (Empty()). A plain value.
class TSocketAddress {
public:
  TSocketAddress() = default;
  TSocketAddress(const sockaddr* AAddress, socklen_t ASize);

  // From a numeric host text ("127.0.0.2", "::1", "[::1]"); raises ESocketError for anything else.
  static TSocketAddress FromNumeric(const std::string& AHost, uint16_t APort);
  // Whether AHost is a numeric IPv4 or IPv6 address.
  static bool IsNumeric(const std::string& AHost);
  // The wildcard address of a family ("0.0.0.0" or "::").
  static TSocketAddress Any(TIPVersion AIPVersion, uint16_t APort = 0);

  bool Empty() const { return FStorage.ss_family == AF_UNSPEC; }
  // The wildcard address of its family.
  bool IsAny() const;
  // An IPv6 address that carries an IPv4 one (::ffff:a.b.c.d), as a dual-stack socket shows IPv4 peers.
  bool IsV4Mapped() const;
  // The IPv4 address of a v4-mapped one; any other address as it is.
  TSocketAddress Unmapped() const;
  // The v4-mapped form of an IPv4 address, which a dual-stack socket takes; any other address as it is.
  TSocketAddress Mapped() const;
  // Whether a peer or node can be at this address: a port, and neither the wildcard, multicast, broadcast
  // nor an IPv6 link-local address (which means nothing without an interface).
  bool IsPeerAddress() const;
  // 127.0.0.0/8 or ::1 (a v4-mapped address by the IPv4 one it carries).
  bool IsLoopback() const;
  // An IPv6 global unicast address (2000::/3), which peers elsewhere can reach.
  bool IsGlobalIPv6() const;
  int Family() const { return FStorage.ss_family; }
  TIPVersion IPVersion() const;
  // The host in numeric form, IPv6 without brackets.
  std::string Host() const;
  uint16_t Port() const;
  void SetPort(uint16_t APort);
  // "1.2.3.4:80" or "[::1]:80".
  std::string ToString() const;

  const sockaddr* Data() const { return reinterpret_cast<const sockaddr*>(&FStorage); }
  socklen_t Size() const { return FSize; }

  bool operator==(const TSocketAddress& AOther) const;

private:
  sockaddr_storage FStorage{};
  socklen_t FSize = 0;
};

// Writes ToString(), e.g. for test diagnostics.
std::ostream& operator<<(std::ostream& AStream, const TSocketAddress& AAddress);

// The text of an errno value.
std::string ErrorText(int AErrorCode);

}  // namespace Net
