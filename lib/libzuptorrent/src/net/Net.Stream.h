#pragma once
// IStream: a connected byte stream with bounded waits, as the peer connection uses it: a TCP socket, or a
// stream over a shared datagram socket. Every wait takes a time-out that bounds the whole operation;
// Close() may be called from any thread at any moment and wakes a thread blocked on the stream.

#include <cstddef>

#include "Net.h"

namespace Net {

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
};

}  // namespace Net
