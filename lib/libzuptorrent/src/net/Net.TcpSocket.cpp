/*
 * Implements the TCP stream. Connect dials with a non-blocking connect, finished by a POLLOUT wait
 * and a read of SO_ERROR; the host-name form tries each resolved address in turn under one
 * deadline. Reads and writes loop on non-blocking recv and sendmsg, waiting only for what is left
 * of one TDeadline, so the time-out bounds the whole operation. After each call they check
 * IsClosed, so a Close from another thread surfaces as EConnectionClosed. WriteSome is the path
 * that never waits, for use with WatchReadable, which wraps the thread pool's watch on the
 * descriptor.
 */
#include "Net.TcpSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "Net.Resolver.h"

namespace Net {

TTcpSocket::TTcpSocket(int ADescriptor, const TSocketAddress& ARemote)
    : TSocket(ADescriptor), FRemote(ARemote), FConnected(true) {}

void TTcpSocket::Connect(const TSocketAddress& AAddress, TTimeout ATimeout) {
  if (FConnected) throw ESocketError("Socket is already connected to " + Where());
  if (AAddress.Empty()) throw ESocketError("Cannot connect to an empty address");
  // A descriptor left by a failed connect cannot be connected again, so a fresh one is made.
  if (HasDescriptor()) Reopen();  // left over from a failed attempt
  // Set before the checks below so that their messages name the destination.
  FRemote = AAddress;
  if (!FLocal.Empty() && FLocal.Family() != AAddress.Family())
    throw ESocketError("Cannot reach " + Where() + " from the local address " + FLocal.Host());
  const int fd = Open(AAddress.Family(), SOCK_STREAM);
  if (!FLocal.Empty() && ::bind(fd, FLocal.Data(), FLocal.Size()) != 0) Fail("Cannot bind to " + FLocal.ToString());
  if (::connect(fd, AAddress.Data(), AAddress.Size()) != 0) {
    // EINPROGRESS is the usual result on a non-blocking socket: the connection then completes in
    // the background.
    if (errno != EINPROGRESS && errno != EINTR) Fail("Cannot connect to " + Where());
    const TDeadline deadline(ATimeout);
    // Writability means the attempt has ended, with success or failure; SO_ERROR tells which.
    if (Wait(POLLOUT, ATimeout) == 0) TimedOut("Connecting to", deadline);
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) Fail("Cannot connect to " + Where());
    // Checked before the SO_ERROR value, so a dial cut short by Close is reported as closure
    // rather than as a failed connect.
    if (IsClosed()) throw EConnectionClosed("Socket closed");
    if (error != 0) throw ESocketError("Cannot connect to " + Where() + ": " + ErrorText(error), error);
  }
  FConnected = true;
}

void TTcpSocket::Connect(const std::string& AHost, uint16_t APort, TTimeout ATimeout,
                         std::optional<TIPVersion> AIPVersion) {
  const TDeadline deadline(ATimeout);
  const std::vector<TSocketAddress> addresses = Resolve(AHost, APort, AIPVersion);
  // Resolve never returns an empty list, so addresses[0] exists, and the loop ends only by return
  // or throw.
  for (size_t i = 0;; ++i) {
    try {
      Connect(addresses[i], deadline.Remaining());
      return;
    } catch (const EConnectionClosed&) {
      // A Close ends the whole dial, and the remaining addresses are not tried.
      throw;
    } catch (const ESocketError&) {
      // The next address is tried while any remain and time is left. For example, with three
      // addresses and the first refused, the second gets deadline.Remaining().
      if (i + 1 == addresses.size() || deadline.Expired()) throw;
    }
  }
}

bool TTcpSocket::IsConnected() const noexcept {
  if (!FConnected || IsClosed()) return false;
  try {
    // No event means the connection is idle and open. Otherwise one byte is peeked: data means
    // connected, 0 means the peer ended the stream, and an error other than a would-block means
    // broken.
    if ((Wait(POLLIN, TTimeout(0)) & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
    char byte;
    const ssize_t n = ::recv(Descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  } catch (const std::exception&) {
    return false;
  }
}

bool TTcpSocket::WaitReadable(TTimeout ATimeout) const { return Wait(POLLIN, ATimeout) != 0; }

size_t TTcpSocket::Available() const {
  int count = 0;
  if (::ioctl(Descriptor(), FIONREAD, &count) != 0) Fail("Cannot query the input of " + Where());
  return static_cast<size_t>(count);
}

size_t TTcpSocket::ReadSome(void* ABuffer, size_t ASize, TTimeout ATimeout) {
  return ReadSome(ABuffer, ASize, TDeadline(ATimeout));
}

size_t TTcpSocket::ReadSome(void* ABuffer, size_t ASize, const TDeadline& ADeadline) {
  // A zero-size recv would return 0, which reads as the end of the stream, so no call is made.
  if (ASize == 0) return 0;
  for (;;) {
    const ssize_t n = ::recv(Descriptor(), ABuffer, ASize, 0);
    if (IsClosed()) throw EConnectionClosed("Socket closed");
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) Fail("Reading from " + Where() + " failed");
    // The wait uses only the time left of the deadline; when it ends empty, TimedOut raises.
    if (Wait(POLLIN, ADeadline.Remaining()) == 0) TimedOut("Reading from", ADeadline);
  }
}

void TTcpSocket::ReadExact(void* ABuffer, size_t ASize, TTimeout ATimeout) {
  const TDeadline deadline(ATimeout);
  auto* cursor = static_cast<char*>(ABuffer);
  for (size_t done = 0; done < ASize;) {
    const size_t n = ReadSome(cursor + done, ASize - done, deadline);
    // ReadSome returns 0 only at the end of the stream, since the size asked for here is never 0.
    if (n == 0)
      throw EConnectionClosed(Basic::Format("Connection closed by %s after %zu of %zu bytes", Where().c_str(), done, ASize));
    done += n;
  }
}

void TTcpSocket::WriteAll(const void* AData, size_t ASize, TTimeout ATimeout) {
  const iovec part{const_cast<void*>(AData), ASize};
  WriteAll(std::span<const iovec>(&part, 1), ATimeout);
}

// The parts not yet written are copied once (a short list of pointers), since a partial write moves the start
// of the first one; sendmsg takes at most IOV_MAX of them at a time.
void TTcpSocket::WriteAll(std::span<const iovec> AParts, TTimeout ATimeout) {
  const TDeadline deadline(ATimeout);
  std::vector<iovec> left(AParts.begin(), AParts.end());
  // Without empty parts, a list of only empty parts makes no system call, and no send returns 0
  // and falls through to the wait below.
  std::erase_if(left, [](const iovec& APart) { return APart.iov_len == 0; });
  for (size_t first = 0; first < left.size();) {
    msghdr message{};
    message.msg_iov = left.data() + first;
    message.msg_iovlen = std::min<size_t>(left.size() - first, IOV_MAX);
    const ssize_t n = ::sendmsg(Descriptor(), &message, MSG_NOSIGNAL);
    if (IsClosed()) throw EConnectionClosed("Socket closed");
    if (n > 0) {
      // The write moves the parts forward by n bytes. For example, parts of 10 and 20 bytes with n
      // = 15 finish the first (first becomes 1) and move the second's start by 5, leaving 15
      // bytes.
      for (auto written = static_cast<size_t>(n); written > 0;) {
        iovec& part = left[first];
        const size_t take = std::min(written, part.iov_len);
        part.iov_base = static_cast<char*>(part.iov_base) + take;
        part.iov_len -= take;
        written -= take;
        if (part.iov_len == 0) ++first;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) Fail("Writing to " + Where() + " failed");
    if (Wait(POLLOUT, deadline.Remaining()) == 0) TimedOut("Writing to", deadline);
  }
}

// A socket buffer that is full takes nothing: the caller waits for the readiness wait to say it has room.
size_t TTcpSocket::WriteSome(std::span<const iovec> AParts) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(AParts.data());
  // Parts beyond IOV_MAX are not offered in this call; they come back with the caller's next call.
  message.msg_iovlen = std::min<size_t>(AParts.size(), IOV_MAX);
  for (;;) {
    const ssize_t n = ::sendmsg(Descriptor(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (IsClosed()) throw EConnectionClosed("Socket closed");
    if (n >= 0) return static_cast<size_t>(n);
    // A full buffer gives 0 instead of a wait.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) Fail("Writing to " + Where() + " failed");
  }
}

namespace {

class TDescriptorWatch : public IReadinessWatch {
public:
  explicit TDescriptorWatch(std::unique_ptr<Common::TThreadPool::TWatch> AWatch) : FWatch(std::move(AWatch)) {}
  void Arm() override { FWatch->Arm(); }
  void ArmWritable() override { FWatch->Arm(true); }

private:
  const std::unique_ptr<Common::TThreadPool::TWatch> FWatch;
};

}  // namespace

IReadinessWatchPtr TTcpSocket::WatchReadable(Common::TThreadPool& APool, Common::TThreadPool::TReadyFunc AOnReady) {
  std::unique_ptr<Common::TThreadPool::TWatch> watch = APool.Watch(NativeHandle(), std::move(AOnReady));
  // The pool returns null once it is terminated, and that null is passed on.
  if (!watch) return nullptr;
  return std::make_unique<TDescriptorWatch>(std::move(watch));
}

void TTcpSocket::TimedOut(const char* AWhat, const TDeadline& ADeadline) const {
  // The message gives the whole operation's time-out, not the time left.
  throw ETimeoutError(Basic::Format("%s %s timed out after %lld ms", AWhat, Where().c_str(),
                                    static_cast<long long>(ADeadline.Timeout().count())), ETIMEDOUT);
}

void TTcpSocket::SetNoDelay(bool ANoDelay) { SetOption(IPPROTO_TCP, TCP_NODELAY, ANoDelay ? 1 : 0, "TCP_NODELAY"); }

}  // namespace Net
