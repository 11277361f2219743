#include "Bittorrent.Utp.h"

namespace Bittorrent {

// --- TUtpConnection ---

TUtpConnection::TUtpConnection(TConnectionType AConnectionType, std::shared_ptr<UTP::TUtpSocket> AStream,
                               const TConnectionTimeouts& ATimeouts)
    : TConnection(AConnectionType, AStream, ATimeouts), FSocket(std::move(AStream)) {
  const Net::TSocketAddress& remote = FSocket->RemoteAddress();
  FHost = remote.Host();
  FPort = remote.Port();
  FIPVersion = remote.IPVersion();
}

void TUtpConnection::Connect() {
  if (GetConnected()) return;
  // A stream is dialled once: after a failure or a close it stays closed.
  if (FDialled || FSocket->IsClosed()) throw Net::EConnectionClosed("uTP connection to " + FHost + " is closed");
  FDialled = true;
  FSocket->Connect(FTimeouts.Connect);
}

// --- TUtpTransport ---

void TUtpTransport::TSender::Send(const Net::TSocketAddress& ATo, std::span<const uint8_t> AData, bool AWhole) {
  std::lock_guard lock(Lock);
  if (!Listener) throw Net::EConnectionClosed("uTP has no socket");
  Listener->SendDatagram(ATo, AData, AWhole);
}

TUtpTransport::TUtpTransport(const TConnectionTimeouts& ATimeouts, const UTP::TUtpOptions& AOptions)
    : FTimeouts(ATimeouts),
      FSender(std::make_shared<TSender>()),
      FMultiplexer(std::make_shared<UTP::TUtpMultiplexer>(
          [sender = FSender](const Net::TSocketAddress& ATo, std::span<const uint8_t> AData, bool AWhole) {
            sender->Send(ATo, AData, AWhole);
          },
          AOptions)) {}

// The multiplexer goes while the socket is still there, so that the resets of its streams leave.
TUtpTransport::~TUtpTransport() {
  std::lock_guard lock(FLock);
  if (FAttached) FAttached->SetOnDatagram(nullptr);
  FMultiplexer.reset();
  Detach();
}

void TUtpTransport::Attach(UDP::TUDPListener& AListener) {
  // The socket's thread holds the multiplexer only while it hands a datagram over.
  AListener.SetOnDatagram(
      [weak = std::weak_ptr<UTP::TUtpMultiplexer>(FMultiplexer)](const Net::TSocketAddress& AFrom,
                                                                 std::span<const uint8_t> AData) {
        const std::shared_ptr<UTP::TUtpMultiplexer> multiplexer = weak.lock();
        return multiplexer && multiplexer->Receive(AFrom, AData);
      });
  {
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
  FOwn.reset();
}

void TUtpTransport::Open(uint16_t APort, const std::string& ABindHost) {
  std::lock_guard lock(FLock);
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
  return FAttached ? FAttached->BoundPort() : 0;
}

void TUtpTransport::SetOnAccept(TOnAccept AOnAccept) {
  if (!AOnAccept) return FMultiplexer->SetOnAccept(nullptr);
  FMultiplexer->SetOnAccept([timeouts = FTimeouts, AOnAccept](std::shared_ptr<UTP::TUtpSocket> AStream) {
    AOnAccept(std::make_shared<TUtpConnection>(ctIncoming, std::move(AStream), timeouts));
  });
}

IConnectionPtr TUtpTransport::CreateOutgoing(const Net::TSocketAddress& ARemote) {
  {
    std::lock_guard lock(FLock);
    if (!FAttached) throw Net::ESocketError("uTP has no socket to dial " + ARemote.ToString() + " from");
  }
  return std::make_shared<TUtpConnection>(ctOutgoing, FMultiplexer->CreateStream(ARemote), FTimeouts);
}

}  // namespace Bittorrent
