#pragma once
// TTcpListener: a listening TCP socket. An accept thread blocks in Accept; Close() from another thread
// releases it, and Accept then returns nothing, so the thread can end.

#include <memory>

#include "Net.TcpSocket.h"

namespace Net {

class TTcpListener : public TSocket {
public:
  TTcpListener() = default;

  // Binds to AAddress (port 0: the system chooses one; see LocalAddress()). Address reuse is on, so a port
  // that only lingers from closed connections can be bound again; a port that another socket listens on
  // cannot. The IPv6 wildcard address listens on IPv4 as well, and its IPv4 peers show as IPv4 addresses.
  // Raises ESocketError.
  void Bind(const TSocketAddress& AAddress);
  // Binds to APort on every address of both IP versions (on IPv4 alone where the system has no IPv6).
  void BindAny(uint16_t APort);
  void Listen(int ABacklog);
  // Nagle's algorithm for the connections this listener accepts: off (true) or on (false).
  void SetNoDelay(bool ANoDelay);

  // Waits up to ATimeout for one connection. Returns nullptr when the time-out passes or the listener is
  // closed (IsClosed() tells which); raises ESocketError when accepting fails.
  std::unique_ptr<TTcpSocket> Accept(TTimeout ATimeout);
};

}  // namespace Net
