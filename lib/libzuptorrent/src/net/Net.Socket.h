#pragma once
// TSocket: the common base of the stream, listening and datagram sockets. It owns one non-blocking
// descriptor (created on first use, so that its family can follow the address it is used with) and
// does every wait with poll().
//
// Threads: a socket is used by one thread at a time, except Close(), which any thread may call at any
// moment to wake a thread blocked on the socket. Close() shuts the socket down but keeps the descriptor
// until the destructor, so a woken thread never touches a descriptor number that has been reused.

#include <atomic>
#include <mutex>

#include "Net.h"

namespace Net {

class TSocket {
public:
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  virtual ~TSocket();

  // Shuts the socket down: blocked waits end (with EConnectionClosed, or "nothing" for Accept/ReceiveFrom)
  // and every later operation fails. Safe from any thread, idempotent, never raises.
  void Close() noexcept;
  bool IsClosed() const noexcept { return FClosed.load(); }
  // The address the socket is bound to; empty before it has a descriptor.
  TSocketAddress LocalAddress() const;
  // The descriptor, for a readiness wait (which must end before the socket is destroyed); raises when the
  // socket is closed or has none yet.
  int NativeHandle() const { return Descriptor(); }

protected:
  TSocket() = default;
  // Adopts an open descriptor (an accepted connection).
  explicit TSocket(int ADescriptor);

  // The descriptor, created now (non-blocking, close-on-exec) if there is none yet.
  int Open(int AFamily, int AType);
  // Opens the descriptor for AAddress's family and binds it. The IPv6 wildcard address takes IPv4 as well
  // (dual stack: IPv4 peers then show as v4-mapped addresses, which Accept and ReceiveFrom give back as IPv4).
  void OpenBound(const TSocketAddress& AAddress, int AType, bool AReuseAddress);
  // OpenBound on the IPv6 wildcard address with APort, or on the IPv4 one where the system has no IPv6.
  void OpenBoundAny(uint16_t APort, int AType, bool AReuseAddress);
  // Whether the descriptor is an IPv6 one, which reaches IPv4 addresses only in their v4-mapped form.
  bool IsIPv6() const;
  // Releases the descriptor so that the next Open creates a fresh one (a failed connect leaves a socket
  // that cannot be reused). Only for the thread that uses the socket.
  void Reopen();
  // The descriptor; raises EConnectionClosed when closed, ESocketError when there is none yet.
  int Descriptor() const;
  bool HasDescriptor() const;

  // Waits until one of AEvents (POLLIN, POLLOUT) is signalled or the time-out passes; returns the signalled
  // events, 0 on time-out. Raises EConnectionClosed when the socket is closed before or during the wait.
  short Wait(short AEvents, TTimeout ATimeout) const;

  void SetOption(int ALevel, int AName, int AValue, const char* AWhat);
  // Raises ESocketError with AWhat and the current errno.
  [[noreturn]] void Fail(const std::string& AWhat) const;

private:
  mutable std::mutex FLock;  // guards FDescriptor against a concurrent Close()
  int FDescriptor = -1;
  int FFamily = AF_UNSPEC;
  std::atomic<bool> FClosed{false};
};

}  // namespace Net
