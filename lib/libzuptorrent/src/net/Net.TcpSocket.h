#pragma once
// TTcpSocket: one TCP stream, dialled by Connect or handed out by TTcpListener::Accept. Every operation
// takes a time-out that bounds the whole operation (not each wait inside it). As a stream (IStream) it is
// watched through its descriptor in the thread pool's readiness wait.

#include <sys/uio.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Net.Socket.h"
#include "Net.Stream.h"

namespace Net {

class TTcpSocket : public TSocket, public IStream {
public:
  TTcpSocket() = default;

  // The local address every later Connect leaves from (its port 0: any free one); empty: the system
  // chooses. A destination of the other IP version cannot be reached from it.
  void SetLocalAddress(const TSocketAddress& AAddress) { FLocal = AAddress; }

  // Dials AAddress. Raises ETimeoutError when no answer comes within ATimeout, ESocketError when the
  // connection is refused or fails, EConnectionClosed when Close() interrupts it.
  void Connect(const TSocketAddress& AAddress, TTimeout ATimeout);
  // Resolves AHost (restricted to AIPVersion when given) and dials its addresses in turn until one answers,
  // all within ATimeout. The error of the last attempt is raised when none does.
  void Connect(const std::string& AHost, uint16_t APort, TTimeout ATimeout,
               std::optional<TIPVersion> AIPVersion = std::nullopt);

  void Close() noexcept override { TSocket::Close(); }
  bool IsClosed() const noexcept override { return TSocket::IsClosed(); }
  // Connected, not closed, and not at the end of a stream that the remote side closed (data still waiting
  // to be read counts as connected). Never raises.
  bool IsConnected() const noexcept override;
  // The remote address; empty before Connect.
  const TSocketAddress& RemoteAddress() const { return FRemote; }

  // Whether a read would not block (data, the end of the stream or an error) within ATimeout.
  bool WaitReadable(TTimeout ATimeout) const override;
  // Bytes waiting in the receive buffer.
  size_t Available() const;
  // Reads what has arrived, at least one byte and at most ASize, waiting up to ATimeout for the first byte.
  // Returns 0 at the end of the stream; raises ETimeoutError when nothing arrives in time.
  size_t ReadSome(void* ABuffer, size_t ASize, TTimeout ATimeout) override;
  // Reads exactly ASize bytes within ATimeout; raises EConnectionClosed when the stream ends first. After
  // a failure the bytes already taken are gone, so the stream is out of step and should be dropped.
  void ReadExact(void* ABuffer, size_t ASize, TTimeout ATimeout) override;
  // Writes all of the bytes within ATimeout.
  void WriteAll(const void* AData, size_t ASize, TTimeout ATimeout) override;
  void WriteAll(std::string_view AData, TTimeout ATimeout) { WriteAll(AData.data(), AData.size(), ATimeout); }
  // Writes the parts one after the other, all within ATimeout, with as few system calls as the socket's
  // buffer allows (a header and the block after it leave together without being put side by side first).
  void WriteAll(std::span<const iovec> AParts, TTimeout ATimeout) override;
  size_t WriteSome(std::span<const iovec> AParts) override;
  // The descriptor in APool's readiness wait.
  IReadinessWatchPtr WatchReadable(Common::TThreadPool& APool, Common::TThreadPool::TReadyFunc AOnReady) override;

  // Nagle's algorithm off (true) or on (false).
  void SetNoDelay(bool ANoDelay);

private:
  friend class TTcpListener;
  TTcpSocket(int ADescriptor, const TSocketAddress& ARemote);

  std::string Where() const { return FRemote.ToString(); }
  size_t ReadSome(void* ABuffer, size_t ASize, const TDeadline& ADeadline);
  [[noreturn]] void TimedOut(const char* AWhat, const TDeadline& ADeadline) const;

  TSocketAddress FLocal;
  TSocketAddress FRemote;
  std::atomic<bool> FConnected{false};
};

}  // namespace Net
