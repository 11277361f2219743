#include "UDP.Server.h"

#include "Common.Log.h"
#include "Net.Resolver.h"

namespace UDP {

TUDPListener::TUDPListener(uint16_t AListenPort, const std::string& ABindHost)
    : FListenPort(AListenPort), FBindHost(ABindHost) {
  Start();
}

TUDPListener::~TUDPListener() { Stop(); }

TUDPListener::TOnReceive TUDPListener::GetOnReceive() const {
  std::lock_guard lock(FLock);
  return FOnReceive;
}

void TUDPListener::SetOnReceive(TOnReceive AOnReceive) {
  std::lock_guard lock(FLock);
  FOnReceive = std::move(AOnReceive);
}

void TUDPListener::SetOnDatagram(TOnDatagram AOnDatagram) {
  std::lock_guard lock(FLock);
  FOnDatagram = std::move(AOnDatagram);
}

void TUDPListener::Start() {
  std::lock_guard lock(FLock);
  if (FSocket) return;
  // Port 0 lets the system choose once; a restart keeps the port it chose.
  const uint16_t port = FListenPort != 0 ? FListenPort : FBoundPort;
  auto socket = std::make_shared<Net::TUdpSocket>();
  if (FBindHost.empty())
    socket->BindAny(port);
  else
    socket->Bind(Net::ResolveOne(FBindHost, port));
  FBoundPort = socket->LocalAddress().Port();
  // Without the don't-fragment flag (the system sets it on what fits the MTU it knows), a datagram larger
  // than a path that hides its MTU is split on the way rather than lost each time it is sent.
  socket->SetFragmentation(true);
  FSocket = socket;
  FThread = std::thread([this, socket] { Listen(socket); });
}

void TUDPListener::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(FLock);
    if (!FSocket) return;
    FSocket->Close();
    FSocket.reset();
    thread = std::move(FThread);
  }
  // Joined outside the lock: the thread may be inside a callback that reads the callback field.
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  else if (thread.joinable()) thread.detach();
}

bool TUDPListener::Active() const {
  std::lock_guard lock(FLock);
  return FSocket != nullptr;
}

uint16_t TUDPListener::BoundPort() const {
  std::lock_guard lock(FLock);
  return FBoundPort;
}

std::shared_ptr<Net::TUdpSocket> TUDPListener::ActiveSocket() const {
  std::lock_guard lock(FLock);
  if (!FSocket) throw Net::EConnectionClosed("UDP listener is not active");
  return FSocket;
}

void TUDPListener::Listen(std::shared_ptr<Net::TUdpSocket> ASocket) {
  Basic::TUniString buffer = Basic::TUniString::Create(static_cast<int32_t>(Net::TUdpSocket::MaxDatagramSize));
  while (!ASocket->IsClosed()) {
    Net::TSocketAddress from;
    std::optional<size_t> size;
    try {
      size = ASocket->ReceiveFrom(buffer.MutableData(), Net::TUdpSocket::MaxDatagramSize, Net::InfiniteTimeout, &from);
    } catch (const Net::ESocketError& error) {
      // The socket is unusable; Stop and Start make a new one.
      ZT_LOG(DHT, Warning, "UDP listener stops: ", error.what());
      break;
    }
    if (!size) continue;
    TOnReceive onReceive;
    TOnDatagram onDatagram;
    {
      std::lock_guard lock(FLock);
      onReceive = FOnReceive;
      onDatagram = FOnDatagram;
    }
    const int32_t length = static_cast<int32_t>(std::min(*size, Net::TUdpSocket::MaxDatagramSize));
    try {
      if (onDatagram && onDatagram(from, std::span(buffer.Data(), static_cast<size_t>(length)))) continue;
      if (!onReceive) continue;
      onReceive(from.Host(), from.Port(), buffer.Copy(0, length));
    } catch (const std::exception& error) {
      // The receiver deals with its own errors; one bad datagram must not end the listener.
      ZT_LOG(DHT, Debug, "datagram from ", from, " dropped: ", error.what());
    }
  }
}

void TUDPListener::SendDatagram(const Net::TSocketAddress& ATo, std::span<const uint8_t> AData, bool AWhole) {
  const auto socket = ActiveSocket();
  if (!AWhole) return socket->SendTo(ATo, AData.data(), AData.size());
  // Whole for this datagram alone (a datagram another thread sends meanwhile is small: it arrives either way).
  socket->SetFragmentation(false);
  try {
    socket->SendTo(ATo, AData.data(), AData.size());
  } catch (...) {
    socket->SetFragmentation(true);
    throw;
  }
  socket->SetFragmentation(true);
}

void TUDPListener::SendUniString(const std::string& AHost, uint16_t APort, const Basic::TUniString& AData) {
  // A socket of both versions sends to a numeric IPv6 host over IPv6, and to the rest over IPv4 as before.
  const auto socket = ActiveSocket();
  const Net::TIPVersion version = socket->LocalAddress().IPVersion();
  SendUniString(AHost, APort,
                version == Net::TIPVersion::IPv6 && socket->LocalAddress().IsAny()
                    ? Net::NumericIPVersion(AHost).value_or(Net::TIPVersion::IPv4)
                    : version,
                AData);
}

void TUDPListener::SendUniString(const std::string& AHost, uint16_t APort, Net::TIPVersion AIPVersion,
                                 const Basic::TUniString& AData) {
  const auto socket = ActiveSocket();
  socket->SendTo(Net::ResolveOne(AHost, APort, AIPVersion), AData.Data(), static_cast<size_t>(AData.Len()));
}

}  // namespace UDP
