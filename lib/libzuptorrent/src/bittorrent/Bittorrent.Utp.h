#pragma once
// Peer connections over uTP: TUtpConnection is a peer connection over one uTP stream, and TUtpTransport the
// engine's uTP: one multiplexer on the UDP socket of the listening port. That socket is the transport's own,
// or the DHT's when the DHT listens on the same port (the first byte of a datagram tells uTP from the DHT's
// bencoded messages, so both share it as other clients do).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Bittorrent.Connection.h"
#include "UDP.Server.h"
#include "UTP.Multiplexer.h"
#include "UTP.Socket.h"

namespace Bittorrent {

class TUtpConnection : public TConnection {
public:
  // Makes a stream of the multiplexer to the peer, not yet dialled.
  using TMakeStream = std::function<std::shared_ptr<UTP::TUtpSocket>()>;

  // A stream the multiplexer accepted.
  explicit TUtpConnection(std::shared_ptr<UTP::TUtpSocket> AStream, const TConnectionTimeouts& ATimeouts = {});
  // A connection to dial over a stream of AMake's, made at once; a plaintext retry after an encrypted attempt
  // takes another.
  TUtpConnection(const TMakeStream& AMake, const TConnectionTimeouts& ATimeouts, const TOutgoingEncryption& AEncryption);
  // Dials once, then runs the encryption handshake; raises when the SYN is not answered within the connect
  // time-out, refused, or closed, and for the handshake's failures.
  void Connect() override;
  bool GetOverUtp() const override { return true; }

private:
  void TakeRemoteAddress();

  const TMakeStream FMake;  // empty for an accepted stream
  const TOutgoingEncryption FEncryption;
};

class TUtpTransport {
public:
  // Receives each accepted connection on the socket's thread; it must be brief.
  using TOnAccept = std::function<void(const IConnectionPtr& AConnection)>;

  explicit TUtpTransport(const TConnectionTimeouts& ATimeouts = {}, const UTP::TUtpOptions& AOptions = {});
  // Resets every stream (see TUtpMultiplexer) and lets the socket go.
  ~TUtpTransport();
  TUtpTransport(const TUtpTransport&) = delete;
  TUtpTransport& operator=(const TUtpTransport&) = delete;

  // Binds a UDP socket of its own to APort (on every IPv4 address, or on ABindHost) in place of the
  // current one (nothing changes when that is its own socket on APort already); raises the socket layer's
  // error when the port cannot be bound.
  void Open(uint16_t APort, const std::string& ABindHost);
  // Uses AListener (another protocol's socket, which keeps the datagrams that are not uTP) in place of the
  // current one. Close (or the destructor) must come before AListener goes.
  void Share(UDP::TUDPListener& AListener);
  // Lets the current socket go: nothing is received or sent until Open or Share; streams over it time out.
  void Close();
  // The port of the current socket; 0 without one.
  uint16_t GetPort() const;

  // Without a handler (the default), SYNs are ignored.
  void SetOnAccept(TOnAccept AOnAccept);
  // A connection to ARemote, dialled by its Connect with AEncryption; raises when there is no socket or too
  // many streams.
  IConnectionPtr CreateOutgoing(const Net::TSocketAddress& ARemote, const TOutgoingEncryption& AEncryption = {});

private:
  // The socket datagrams leave from, shared with the multiplexer's sending function.
  struct TSender {
    std::mutex Lock;
    UDP::TUDPListener* Listener = nullptr;
    void Send(const Net::TSocketAddress& ATo, std::span<const uint8_t> AData, bool AWhole);
  };

  void Attach(UDP::TUDPListener& AListener);
  void Detach();

  const TConnectionTimeouts FTimeouts;
  const std::shared_ptr<TSender> FSender;
  std::shared_ptr<UTP::TUtpMultiplexer> FMultiplexer;  // set until the destructor
  mutable std::mutex FLock;  // the sockets below (FSender has its own lock)
  std::unique_ptr<UDP::TUDPListener> FOwn;
  UDP::TUDPListener* FAttached = nullptr;
};

}  // namespace Bittorrent
