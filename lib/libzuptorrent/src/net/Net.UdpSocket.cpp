/*
 * Implements the datagram socket. Bind and BindAny open it without address reuse; otherwise the
 * first Connect or SendTo opens a descriptor for the destination's family. On an IPv6 descriptor,
 * IPv4 destinations are mapped before the system call and sender addresses are unmapped on
 * receipt, so callers only ever see plain addresses. ReceiveFrom waits within one deadline and
 * returns nothing on a time-out or after Close.
 */
#include "Net.UdpSocket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace Net {

void TUdpSocket::Bind(const TSocketAddress& AAddress) { OpenBound(AAddress, SOCK_DGRAM, false); }

void TUdpSocket::BindAny(uint16_t APort) { OpenBoundAny(APort, SOCK_DGRAM, false); }

void TUdpSocket::Connect(const TSocketAddress& AAddress) {
  const int fd = Open(AAddress.Family(), SOCK_DGRAM);
  // Open returns an existing descriptor as it is, so a socket already bound to the IPv6 wildcard
  // keeps it and needs the v4-mapped form.
  const TSocketAddress to = IsIPv6() ? AAddress.Mapped() : AAddress;
  if (::connect(fd, to.Data(), to.Size()) != 0) Fail("Cannot connect to " + AAddress.ToString());
  // Kept as given, not mapped, for Send and for error messages.
  FRemote = AAddress;
}

void TUdpSocket::SendTo(const TSocketAddress& AAddress, const void* AData, size_t ASize) {
  const int fd = Open(AAddress.Family(), SOCK_DGRAM);
  const TSocketAddress to = IsIPv6() ? AAddress.Mapped() : AAddress;
  // A datagram socket is writable almost always; a full send buffer is waited out briefly.
  for (;;) {
    if (::sendto(fd, AData, ASize, MSG_NOSIGNAL, to.Data(), to.Size()) >= 0) return;
    if (errno == EINTR) continue;
    // A full buffer is waited on for up to one second per attempt; if no room comes in that time,
    // or the error is another one, the send fails.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && Wait(POLLOUT, TTimeout(1000)) != 0) continue;
    Fail("Cannot send to " + AAddress.ToString());
  }
}

void TUdpSocket::SetFragmentation(bool AAllowed) {
  // The option set follows the family of the bound descriptor.
  if (LocalAddress().Family() == AF_INET6) {
    SetOption(IPPROTO_IPV6, IPV6_MTU_DISCOVER, AAllowed ? IPV6_PMTUDISC_DONT : IPV6_PMTUDISC_DO, "IPV6_MTU_DISCOVER");
    // IPv4 destinations of a socket that takes both follow the IPv4 option; one bound to IPv6 alone has none.
    const int mode = AAllowed ? IP_PMTUDISC_DONT : IP_PMTUDISC_DO;
    ::setsockopt(Descriptor(), IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode);
    return;
  }
  SetOption(IPPROTO_IP, IP_MTU_DISCOVER, AAllowed ? IP_PMTUDISC_DONT : IP_PMTUDISC_DO, "IP_MTU_DISCOVER");
}

void TUdpSocket::Send(const void* AData, size_t ASize) {
  if (FRemote.Empty()) throw ESocketError("Datagram socket has no destination");
  SendTo(FRemote, AData, ASize);
}

std::optional<size_t> TUdpSocket::ReceiveFrom(void* ABuffer, size_t ASize, TTimeout ATimeout, TSocketAddress* AFrom) {
  const TDeadline deadline(ATimeout);
  try {
    for (;;) {
      sockaddr_storage from{};
      socklen_t size = sizeof from;
      // MSG_TRUNC makes recvfrom return the datagram's full length even when that exceeds ASize,
      // so a result above ASize means only the first ASize bytes were stored.
      const ssize_t n = ::recvfrom(Descriptor(), ABuffer, ASize, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &size);
      // Checked before the result, so data that arrives as Close runs is not returned.
      if (IsClosed()) return std::nullopt;
      if (n >= 0) {
        if (AFrom) *AFrom = TSocketAddress(reinterpret_cast<sockaddr*>(&from), size).Unmapped();
        return static_cast<size_t>(n);
      }
      // ICMP errors of earlier sends to a connected destination surface here; they are not datagrams.
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Fail("Receiving a datagram failed");
      if (Wait(POLLIN, deadline.Remaining()) == 0) return std::nullopt;
    }
  } catch (const EConnectionClosed&) {
    // A Close seen by Descriptor() or Wait ends the call as nothing, like a time-out.
    return std::nullopt;
  }
}

}  // namespace Net
