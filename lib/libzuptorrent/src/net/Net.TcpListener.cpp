/*
 * Implements the listening TCP socket on top of TSocket. Bind and BindAny open and bind the
 * descriptor with address reuse on, and Listen must follow one of them. Accept loops between
 * non-blocking accept4 and Wait until a connection arrives, the deadline passes or Close is
 * called.
 */
#include "Net.TcpListener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <unistd.h>

#include <cerrno>

namespace Net {

void TTcpListener::Bind(const TSocketAddress& AAddress) { OpenBound(AAddress, SOCK_STREAM, true); }

void TTcpListener::BindAny(uint16_t APort) { OpenBoundAny(APort, SOCK_STREAM, true); }

void TTcpListener::Listen(int ABacklog) {
  if (::listen(Descriptor(), ABacklog) != 0) Fail("Cannot listen on " + LocalAddress().ToString());
}

void TTcpListener::SetNoDelay(bool ANoDelay) { SetOption(IPPROTO_TCP, TCP_NODELAY, ANoDelay ? 1 : 0, "TCP_NODELAY"); }

std::unique_ptr<TTcpSocket> TTcpListener::Accept(TTimeout ATimeout) {
  const TDeadline deadline(ATimeout);
  try {
    for (;;) {
      sockaddr_storage remote{};
      socklen_t size = sizeof remote;
      const int fd = ::accept4(Descriptor(), reinterpret_cast<sockaddr*>(&remote), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
      // Checked before the result, so a connection accepted just as Close runs is closed and
      // dropped rather than returned.
      if (IsClosed()) {
        if (fd >= 0) ::close(fd);
        return nullptr;
      }
      if (fd >= 0) {
        // Own the descriptor before anything else can raise.
        std::unique_ptr<TTcpSocket> socket(new TTcpSocket(fd, {}));
        // With dual stack, IPv4 peers arrive v4-mapped; Unmapped gives them back as IPv4.
        socket->FRemote = TSocketAddress(reinterpret_cast<sockaddr*>(&remote), size).Unmapped();
        return socket;
      }
      // A connection that was reset while queued is not an error of the listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Fail("Accepting on " + LocalAddress().ToString() + " failed");
      // Nothing is queued, so the loop waits only for what is left of the whole time-out; a result
      // of 0 means it has passed.
      if (Wait(POLLIN, deadline.Remaining()) == 0) return nullptr;
    }
  } catch (const EConnectionClosed&) {
    // A Close seen by Descriptor() or Wait ends the call as nothing, like a time-out.
    return nullptr;
  }
}

}  // namespace Net
