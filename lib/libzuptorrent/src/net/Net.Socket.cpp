/*
 * Implements the base socket: a descriptor created on first use and guarded by FLock, plus an
 * FClosed flag that Close sets once. Open creates the descriptor for the family of the first
 * address it is used with. OpenBound and OpenBoundAny build on Open, Reopen discards a descriptor
 * after a failure, and Wait polls until the deadline passes, raising when Close has run in the
 * meantime. Every failed system call goes through Fail, which turns errno into an ESocketError
 * that keeps the code.
 */
#include "Net.Socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace Net {

TSocket::TSocket(int ADescriptor) : FDescriptor(ADescriptor) {}

TSocket::~TSocket() {
  // The descriptor is closed only here and in Reopen, never in Close, so its number cannot be
  // reused while another thread may still hold it.
  if (FDescriptor >= 0) ::close(FDescriptor);
}

void TSocket::Close() noexcept {
  std::lock_guard lock(FLock);
  // exchange makes every Close after the first a no-op, so shutdown runs at most once.
  if (FClosed.exchange(true)) return;
  // shutdown() wakes every poll() and accept() on the descriptor, including unconnected datagram sockets on
  // Linux (the call then reports ENOTCONN, but the waiters are woken all the same).
  if (FDescriptor >= 0) ::shutdown(FDescriptor, SHUT_RDWR);
}

TSocketAddress TSocket::LocalAddress() const {
  std::lock_guard lock(FLock);
  if (FDescriptor < 0) return {};
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(FDescriptor, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    Fail("Cannot read the local address");
  return TSocketAddress(reinterpret_cast<sockaddr*>(&address), size);
}

int TSocket::Open(int AFamily, int AType) {
  std::lock_guard lock(FLock);
  // Once the socket is closed no new descriptor is created, so a Close that happens before the
  // first Open still takes effect.
  if (FClosed) throw EConnectionClosed("Socket closed");
  // An existing descriptor is returned unchanged whatever AFamily is, so the first call fixes the
  // family.
  if (FDescriptor < 0) {
    FDescriptor = ::socket(AFamily, AType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (FDescriptor < 0) Fail("Cannot create a socket");
    FFamily = AFamily;
  }
  return FDescriptor;
}

void TSocket::OpenBound(const TSocketAddress& AAddress, int AType, bool AReuseAddress) {
  const int fd = Open(AAddress.Family(), AType);
  if (AReuseAddress) SetOption(SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
  // The system's default (net.ipv6.bindv6only) is not relied upon either way.
  if (AAddress.Family() == AF_INET6) SetOption(IPPROTO_IPV6, IPV6_V6ONLY, AAddress.IsAny() ? 0 : 1, "IPV6_V6ONLY");
  if (::bind(fd, AAddress.Data(), AAddress.Size()) != 0) Fail("Cannot bind to " + AAddress.ToString());
}

void TSocket::OpenBoundAny(uint16_t APort, int AType, bool AReuseAddress) {
  try {
    OpenBound(TSocketAddress::Any(TIPVersion::IPv6, APort), AType, AReuseAddress);
  } catch (const ESocketError& error) {
    // Only a missing IPv6 stack falls back; any other failure, such as a port in use, is raised.
    // Reopen first clears whatever the failed attempt left, because Open would otherwise return
    // it.
    if (error.ErrorCode() != EAFNOSUPPORT) throw;
    Reopen();
    OpenBound(TSocketAddress::Any(TIPVersion::IPv4, APort), AType, AReuseAddress);
  }
}

bool TSocket::IsIPv6() const {
  std::lock_guard lock(FLock);
  return FDescriptor >= 0 && FFamily == AF_INET6;
}

void TSocket::Reopen() {
  std::lock_guard lock(FLock);
  if (FDescriptor >= 0) ::close(FDescriptor);
  FDescriptor = -1;
  FFamily = AF_UNSPEC;
}

int TSocket::Descriptor() const {
  std::lock_guard lock(FLock);
  if (FClosed) throw EConnectionClosed("Socket closed");
  if (FDescriptor < 0) throw ESocketError("Socket is not open");
  return FDescriptor;
}

bool TSocket::HasDescriptor() const {
  std::lock_guard lock(FLock);
  return FDescriptor >= 0;
}

short TSocket::Wait(short AEvents, TTimeout ATimeout) const {
  const TDeadline deadline(ATimeout);
  // Descriptor() raises at once when the socket is already closed or has no descriptor.
  pollfd entry{Descriptor(), AEvents, 0};
  for (;;) {
    const TTimeout left = deadline.Remaining();
    // A negative time left means no limit and is passed to poll as -1; longer times are cut to
    // INT_MAX ms, and the loop then polls again.
    const int rc = ::poll(&entry, 1, left.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    // Checked after every return of poll, so a wake-up caused by Close's shutdown is reported as
    // closure rather than as events.
    if (FClosed) throw EConnectionClosed("Socket closed");
    if (rc > 0) return entry.revents;
    if (rc < 0 && errno != EINTR) Fail("Waiting on a socket failed");
    // An early zero return or EINTR goes round again with the time still left.
    if (rc == 0 && deadline.Expired()) return 0;
  }
}

void TSocket::SetOption(int ALevel, int AName, int AValue, const char* AWhat) {
  if (::setsockopt(Descriptor(), ALevel, AName, &AValue, sizeof AValue) != 0)
    Fail(std::string("Cannot set the socket option ") + AWhat);
}

void TSocket::Fail(const std::string& AWhat) const {
  // errno is copied first because building the message can change it.
  const int code = errno;
  throw ESocketError(AWhat + ": " + ErrorText(code), code);
}

}  // namespace Net
