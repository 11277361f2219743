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
  // cannot. Raises ESocketError.
  void Bind(const TSocketAddress& AAddress);
  void Listen(int ABacklog);
  // Nagle's algorithm for the connections this listener accepts: off (true) or on (false).
  void SetNoDelay(bool ANoDelay);

  // Waits up to ATimeout for one connection. Returns nullptr when the time-out passes or the listener is
  // closed (IsClosed() tells which); raises ESocketError when accepting fails.
  std::unique_ptr<TTcpSocket> Accept(TTimeout ATimeout);
};

}  // namespace Net
