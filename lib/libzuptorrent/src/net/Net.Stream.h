#pragma once
// IStream: a connected byte stream with bounded waits, as the peer connection uses it: a TCP socket, or a
// stream over a shared datagram socket. Every wait takes a time-out that bounds the whole operation;
// Close() may be called from any thread at any moment and wakes a thread blocked on the stream.

#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <span>

#include "Common.ThreadPool.h"
#include "Net.h"

namespace Net {

// A stream's place in a readiness wait. Each Arm calls the stream's ready function once, when the stream has
// something to read (data, its end or an error), possibly at once. Destroying the watch ends it: the function
// is not called afterwards (a call already running may finish).
class IReadinessWatch {
public:
  virtual ~IReadinessWatch() = default;
  // Safe from any thread.
  virtual void Arm() = 0;
  // The same, and also when the stream takes more bytes for writing (see IStream::WriteSome).
  virtual void ArmWritable() = 0;
};
using IReadinessWatchPtr = std::unique_ptr<IReadinessWatch>;

class IStream {
public:
  virtual ~IStream() = default;
  // Shuts the stream down: blocked waits end with EConnectionClosed, every later operation fails.
  // Idempotent, never raises.
  virtual void Close() noexcept = 0;
  // Whether Close() has been called.
  virtual bool IsClosed() const noexcept = 0;
  // Connected, not closed, and not at the end of a stream that the remote side closed (data still waiting
  // to be read counts as connected). Never raises.
  virtual bool IsConnected() const noexcept = 0;
  // Whether a read would not block (data, the end of the stream or an error) within ATimeout.
  virtual bool WaitReadable(TTimeout ATimeout) const = 0;
  // Reads what has arrived, at least one byte and at most ASize, waiting up to ATimeout for the first byte.
  // Returns 0 at the end of the stream; raises ETimeoutError when nothing arrives in time.
  virtual size_t ReadSome(void* ABuffer, size_t ASize, TTimeout ATimeout) = 0;
  // Reads exactly ASize bytes within ATimeout; raises EConnectionClosed when the stream ends first.
  virtual void ReadExact(void* ABuffer, size_t ASize, TTimeout ATimeout) = 0;
  // Writes all of the bytes within ATimeout.
  virtual void WriteAll(const void* AData, size_t ASize, TTimeout ATimeout) = 0;
  // Writes the parts one after the other, all within ATimeout. By default each part is one WriteAll; a
  // stream that can gather them into fewer system calls does so.
  virtual void WriteAll(std::span<const iovec> AParts, TTimeout ATimeout);
  // Writes what the stream takes at once of the parts, from their start, without waiting; returns how many
  // bytes it took (0 when it is full). The bytes not taken are offered again, unchanged, by the next call.
  virtual size_t WriteSome(std::span<const iovec> AParts) = 0;
  // Watches the stream for readiness, calling AOnReady (which must be brief) on APool's readiness thread, on
  // one of its jobs or on the stream's own thread; the watch must go before the stream. Raises when the
  // stream is closed; null when the pool is terminated.
  virtual IReadinessWatchPtr WatchReadable(Common::TThreadPool& APool, Common::TThreadPool::TReadyFunc AOnReady) = 0;
};

}  // namespace Net
