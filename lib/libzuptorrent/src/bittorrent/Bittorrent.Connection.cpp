#include "Bittorrent.Connection.h"

#include "Net.Resolver.h"

namespace Bittorrent {

// --- TConnection ---

TConnection::TConnection(TConnectionType AConnectionType, std::unique_ptr<Net::TTcpSocket> ASocket,
                         const TConnectionTimeouts& ATimeouts)
    : FConnectionType(AConnectionType),
      FTimeouts(ATimeouts),
      FCounter(std::make_shared<TCounter>()),
      FCounterAccess(std::dynamic_pointer_cast<ICounterAccess>(FCounter)),
      FConnection(std::move(ASocket)) {}

TConnection::~TConnection() { Disconnect(); }

void TConnection::Disconnect() {
  // Closing is idempotent and also releases a socket whose remote side has already gone.
  FConnection->Close();
}

void TConnection::CheckConnected() const { ZT_ASSERT_MSG(GetConnected(), "Connection is not connected"); }

void TConnection::SendMessage(const IMessagePtr& AMessage) {
  CheckConnected();
  // Counted first: an upload limit holds the message back before it leaves.
  FCounterAccess->Add(0, AMessage->GetMessageSize());
  AMessage->WriteTo(FIOHandler);
}

IMessagePtr TConnection::ReceiveMessage(bool AHandshake) {
  CheckConnected();
  Net::TTimeout wait = FTimeouts.Poll;
  if (AHandshake) {
    ZT_ASSERT(FConnectionType != ctUnknown);
    wait = FConnectionType == ctOutgoing ? FTimeouts.Read : FTimeouts.IncomingHandshake;
  }
  if (!FConnection->WaitReadable(wait)) return nullptr;
  FIOHandler.BeginMessage();
  IMessagePtr message = TFixedMessage::ParseMessage(FIOHandler, AHandshake);
  FCounterAccess->Add(message->GetMessageSize(), 0);
  return message;
}

void TConnection::TSocketIOHandler::Read(uint8_t* ABuffer, size_t ACount) {
  FOwner.FConnection->ReadExact(ABuffer, ACount, FDeadline ? FDeadline->Remaining() : FOwner.FTimeouts.Read);
}

void TConnection::TSocketIOHandler::Write(const Basic::TUniString& AData) {
  FOwner.FConnection->WriteAll(AData.Data(), static_cast<size_t>(AData.Len()), FOwner.FTimeouts.Write);
}

// --- TOutgoingConnection ---

TOutgoingConnection::TOutgoingConnection(const std::string& AHost, uint16_t APort, Proxy::IProxyPtr AProxy,
                                         Net::TIPVersion AIPVer, const TConnectionTimeouts& ATimeouts,
                                         const std::string& ALocalAddress)
    : TConnection(ctOutgoing, std::make_unique<Net::TTcpSocket>(), ATimeouts), FProxy(std::move(AProxy)) {
  if (!ALocalAddress.empty()) FConnection->SetLocalAddress(Net::TSocketAddress::FromNumeric(ALocalAddress, 0));
  FHost = Net::ResolveOne(AHost, APort, AIPVer).Host();
  FPort = APort;
  FIPVersion = AIPVer;
}

void TOutgoingConnection::Connect() {
  if (GetConnected()) return;
  // A connection is dialled once: after a close it stays closed.
  if (FConnection->IsClosed()) throw Net::EConnectionClosed("Connection to " + FHost + " is closed");
  Proxy::ConnectThrough(FProxy, *FConnection, FHost, FPort, FTimeouts.Connect);
}

// --- TIncomingConnection ---

TIncomingConnection::TIncomingConnection(std::unique_ptr<Net::TTcpSocket> ASocket, const TConnectionTimeouts& ATimeouts)
    : TConnection(ctIncoming, std::move(ASocket), ATimeouts) {
  ZT_ASSERT(FConnection);
  const Net::TSocketAddress& remote = FConnection->RemoteAddress();
  FHost = remote.Host();
  FPort = remote.Port();
  FIPVersion = remote.IPVersion();
}

}  // namespace Bittorrent
