/*
 * Carries peer connections over uTP on one UDP socket. TUtpTransport keeps a single multiplexer
 * for its whole life. The socket's datagram callback feeds that multiplexer, and the multiplexer
 * sends through the shared TSender to whichever listener is attached: one the transport opened
 * itself, or one it shares. Accepted streams become incoming TUtpConnections. CreateOutgoing gives
 * a connection a factory that asks the multiplexer for a stream, which Connect then dials.
 */
#include "Bittorrent.Utp.h"

namespace Bittorrent {

// --- TUtpConnection ---

TUtpConnection::TUtpConnection(std::shared_ptr<UTP::TUtpSocket> AStream, const TConnectionTimeouts& ATimeouts)
    : TConnection(ctIncoming, std::move(AStream), ATimeouts) {
  TakeRemoteAddress();
}

TUtpConnection::TUtpConnection(const TMakeStream& AMake, const TConnectionTimeouts& ATimeouts,
                               const TOutgoingEncryption& AEncryption)
    : TConnection(ctOutgoing, AMake(), ATimeouts), FMake(AMake), FEncryption(AEncryption) {
  // AMake runs in the initializer, so an outgoing connection already has a stream and a remote
  // address before Connect.
  TakeRemoteAddress();
}

void TUtpConnection::TakeRemoteAddress() {
  const std::shared_ptr<Net::IStream> stream = FStream->Beneath();
  // The stream beneath must be a UTP::TUtpSocket, since static_cast does not check it.
  const Net::TSocketAddress& remote = static_cast<const UTP::TUtpSocket&>(*stream).RemoteAddress();
  FHost = remote.Host();
  FPort = remote.Port();
  FIPVersion = remote.IPVersion();
}

void TUtpConnection::Connect() {
  if (GetConnected()) return;
  // Incoming connections have no FMake, so once they are disconnected they cannot be dialled
  // again.
  if (!FMake) throw Net::EConnectionClosed("uTP connection from " + FHost + " is closed");
  Dial(FEncryption, {FMake, [timeout = FTimeouts.Connect](Net::IStream& AStream) {
                       static_cast<UTP::TUtpSocket&>(AStream).Connect(timeout);
                     }});
}

// --- TUtpTransport ---

void TUtpTransport::TSender::Send(const Net::TSocketAddress& ATo, std::span<const uint8_t> AData, bool AWhole) {
  std::lock_guard lock(Lock);
  // Listener is null after Detach, so a stream that outlives the socket gets EConnectionClosed
  // here.
  if (!Listener) throw Net::EConnectionClosed("uTP has no socket");
  Listener->SendDatagram(ATo, AData, AWhole);
}

TUtpTransport::TUtpTransport(const TConnectionTimeouts& ATimeouts, const UTP::TUtpOptions& AOptions)
    : FTimeouts(ATimeouts),
      FSender(std::make_shared<TSender>()),
      FMultiplexer(std::make_shared<UTP::TUtpMultiplexer>(
          [sender = FSender](const Net::TSocketAddress& ATo, std::span<const uint8_t> AData, bool AWhole) {
            // The multiplexer holds the sender rather than the transport, so Open and Share can
            // swap the listener under it.
            sender->Send(ATo, AData, AWhole);
          },
          AOptions)) {}

// The multiplexer goes while the socket is still there, so that the resets of its streams leave.
TUtpTransport::~TUtpTransport() {
  std::lock_guard lock(FLock);
  // Stops the socket feeding the multiplexer before the multiplexer is destroyed.
  if (FAttached) FAttached->SetOnDatagram(nullptr);
  FMultiplexer.reset();
  Detach();
}

void TUtpTransport::Attach(UDP::TUDPListener& AListener) {
  // The socket's thread holds the multiplexer only while it hands a datagram over.
  AListener.SetOnDatagram(
      [weak = std::weak_ptr<UTP::TUtpMultiplexer>(FMultiplexer)](const Net::TSocketAddress& AFrom,
                                                                 std::span<const uint8_t> AData) {
        // After the multiplexer is gone, a datagram is reported as not handled.
        const std::shared_ptr<UTP::TUtpMultiplexer> multiplexer = weak.lock();
        return multiplexer && multiplexer->Receive(AFrom, AData);
      });
  {
    // The sender lock is taken because streams may be sending from other threads.
    std::lock_guard lock(FSender->Lock);
    FSender->Listener = &AListener;
  }
  FAttached = &AListener;
}

void TUtpTransport::Detach() {
  if (FAttached) FAttached->SetOnDatagram(nullptr);
  {
    std::lock_guard lock(FSender->Lock);
    FSender->Listener = nullptr;
  }
  FAttached = nullptr;
  // The transport's own listener is destroyed only after its callback and the sender are cleared.
  // A shared listener is left to its owner.
  FOwn.reset();
}

void TUtpTransport::Open(uint16_t APort, const std::string& ABindHost) {
  std::lock_guard lock(FLock);
  // Example: Open(6881) twice keeps one socket, while Open(0) twice binds twice.
  if (FOwn && FAttached == FOwn.get() && APort != 0 && FOwn->BoundPort() == APort) return;
  Detach();
  FOwn = std::make_unique<UDP::TUDPListener>(APort, ABindHost);
  Attach(*FOwn);
}

void TUtpTransport::Share(UDP::TUDPListener& AListener) {
  std::lock_guard lock(FLock);
  if (FAttached == &AListener) return;
  Detach();
  Attach(AListener);
}

void TUtpTransport::Close() {
  std::lock_guard lock(FLock);
  Detach();
}

uint16_t TUtpTransport::GetPort() const {
  std::lock_guard lock(FLock);
  // Returns 0 while no socket is attached.
  return FAttached ? FAttached->BoundPort() : 0;
}

void TUtpTransport::SetOnAccept(TOnAccept AOnAccept) {
  if (!AOnAccept) return FMultiplexer->SetOnAccept(nullptr);
  // Each accepted stream is wrapped with a copy of the transport's time-outs.
  FMultiplexer->SetOnAccept([timeouts = FTimeouts, AOnAccept](std::shared_ptr<UTP::TUtpSocket> AStream) {
    AOnAccept(std::make_shared<TUtpConnection>(std::move(AStream), timeouts));
  });
}

// The connection holds the multiplexer weakly: the transport's destructor must be where it goes.
IConnectionPtr TUtpTransport::CreateOutgoing(const Net::TSocketAddress& ARemote, const TOutgoingEncryption& AEncryption) {
  {
    std::lock_guard lock(FLock);
    // Fails before a stream is created, because the connection's constructor calls make at once.
    if (!FAttached) throw Net::ESocketError("uTP has no socket to dial " + ARemote.ToString() + " from");
  }
  const auto make = [multiplexer = std::weak_ptr<UTP::TUtpMultiplexer>(FMultiplexer), ARemote] {
    const std::shared_ptr<UTP::TUtpMultiplexer> alive = multiplexer.lock();
    // Once the transport is destroyed, each later dial of this connection fails here.
    if (!alive) throw Net::EConnectionClosed("uTP is shut down");
    return alive->CreateStream(ARemote);
  };
  return std::make_shared<TUtpConnection>(make, FTimeouts, AEncryption);
}

}  // namespace Bittorrent
