#pragma once
// TUdpSocket: a datagram socket. Bind it to receive on a known port, or just send (the system then picks
// a port); Connect fixes a default destination and filters what is received to that peer.

#include <optional>

#include "Net.Socket.h"

namespace Net {

class TUdpSocket : public TSocket {
public:
  // The largest datagram payload; a receive buffer of this size never truncates.
  static constexpr size_t MaxDatagramSize = 65535;

  TUdpSocket() = default;

  // Binds to AAddress (port 0: the system chooses one; see LocalAddress()). The IPv6 wildcard address takes
  // IPv4 as well: IPv4 senders show as IPv4 addresses, and IPv4 destinations are reached. Raises ESocketError.
  void Bind(const TSocketAddress& AAddress);
  // Binds to APort on every address of both IP versions (on IPv4 alone where the system has no IPv6).
  void BindAny(uint16_t APort);
  // Fixes the default destination for Send and receives only from it from now on.
  void Connect(const TSocketAddress& AAddress);
  const TSocketAddress& RemoteAddress() const { return FRemote; }

  // Sends one datagram. Raises ESocketError when it cannot be sent, e.g. larger than MaxDatagramSize.
  void SendTo(const TSocketAddress& AAddress, const void* AData, size_t ASize);
  void Send(const void* AData, size_t ASize);
  // Whether the datagrams sent from now on may be split into IP fragments on the way, or must arrive whole:
  // the don't-fragment flag is set, and one larger than the path's known MTU fails at once. Raises
  // ESocketError.
  void SetFragmentation(bool AAllowed);

  // Waits up to ATimeout for one datagram and copies at most ASize bytes of it into ABuffer (the rest of a
  // longer one is dropped). Returns its full length and stores its sender in AFrom (when given); returns
  // nothing when the time-out passes or the socket is closed (IsClosed() tells which).
  std::optional<size_t> ReceiveFrom(void* ABuffer, size_t ASize, TTimeout ATimeout, TSocketAddress* AFrom = nullptr);

private:
  TSocketAddress FRemote;
};

}  // namespace Net
