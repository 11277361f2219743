/*
 * A buffered UDP client: written fields collect in FWriteBuffer until Send emits them as one
 * datagram, and reads take fields from FInputBuffer. CheckForDataOnSource refills FInputBuffer
 * with one whole datagram once FReadPos has used up the last one. Connect chooses one transport, a
 * SOCKS5 relay when a proxy is set or else a socket connected to the resolved host. Without a
 * proxy, sending to an explicit address uses an unconnected socket that is created when first
 * needed. Receiving through the relay filters datagrams by sender.
 */
#include "UDP.Client.h"

#include <algorithm>

#include "Net.Resolver.h"

namespace UDP {

namespace {

// Whether the sender a relay reports is the destination. The relay names senders by address; a destination
// given by name was resolved by the proxy, so only its port can be compared.
bool SameHost(const std::string& ASender, const std::string& ADestination) {
  if (!Net::TSocketAddress::IsNumeric(ADestination)) return true;
  // Port 0 on both sides makes the comparison address-only; the caller checks the port separately.
  return Net::TSocketAddress::IsNumeric(ASender) &&
         Net::TSocketAddress::FromNumeric(ASender, 0) == Net::TSocketAddress::FromNumeric(ADestination, 0);
}

}  // namespace

TUDPClient::TUDPClient(Net::TTimeout AReceiveTimeout) : FReceiveTimeout(AReceiveTimeout) {}

void TUDPClient::Connect() {
  // Both transports are dropped first, so a second Connect replaces the old socket or association
  // instead of keeping both, and input left from the old destination is discarded.
  FSocket.reset();
  FRelay.reset();
  ClearInput();
  if (FProxy) {
    FRelay = std::make_unique<Proxy::TSocks5UdpRelay>(FProxy, FReceiveTimeout);
  } else {
    auto socket = NewSocket();
    // Receive does no sender filtering on this path and leaves it to the connected socket.
    socket->Connect(Net::ResolveOne(FHost, FPort, FIPVersion));
    FSocket = std::move(socket);
  }
}

std::unique_ptr<Net::TUdpSocket> TUDPClient::NewSocket() const {
  auto socket = std::make_unique<Net::TUdpSocket>();
  if (!FLocalAddress.empty()) socket->Bind(Net::TSocketAddress::FromNumeric(FLocalAddress, 0));
  return socket;
}

void TUDPClient::Disconnect() {
  FSocket.reset();
  FRelay.reset();
  ClearInput();
  FWriteBuffer = Basic::TUniString();
}

void TUDPClient::ClearInput() {
  FInputBuffer = Basic::TUniString();
  FReadPos = 0;
}

void TUDPClient::WriteInteger(uint64_t AValue, size_t ASize, bool AConvert) {
  uint8_t raw[8];
  for (size_t i = 0; i < ASize; ++i) {
    // With AConvert and ASize 2, the value 0x1234 becomes bytes 0x12, 0x34; without AConvert it
    // becomes 0x34, 0x12.
    const size_t shift = AConvert ? ASize - 1 - i : i;  // network order is big-endian
    raw[i] = static_cast<uint8_t>(AValue >> (8 * shift));
  }
  FWriteBuffer += Basic::TUniString(std::string_view(reinterpret_cast<const char*>(raw), ASize));
}

void TUDPClient::Send(const std::string& AHost, uint16_t APort, std::optional<Net::TIPVersion> AIPVersion) {
  if (FWriteBuffer.Empty()) return;
  const auto size = static_cast<size_t>(FWriteBuffer.Len());
  if (FRelay) {
    FRelay->SendTo(AHost, APort, FWriteBuffer.Data(), size);
  } else if (!AIPVersion) {
    if (!FSocket) throw EUDPException("UDP client is not connected");
    FSocket->Send(FWriteBuffer.Data(), size);
  } else {
    const Net::TSocketAddress target = Net::ResolveOne(AHost, APort, *AIPVersion);
    // The socket created here is kept, so later sends and Receive use it too.
    if (!FSocket) FSocket = NewSocket();
    FSocket->SendTo(target, FWriteBuffer.Data(), size);
  }
  // The buffer is emptied only after a send that succeeded; a send that throws leaves it in place.
  FWriteBuffer = Basic::TUniString();
}

void TUDPClient::WriteBufferFlush() { Send(FHost, FPort, std::nullopt); }

void TUDPClient::WriteBufferFlush(const std::string& AHost, uint16_t APort, Net::TIPVersion AIPVersion) {
  Send(AHost, APort, AIPVersion);
}

std::optional<size_t> TUDPClient::Receive(Basic::TUniString& ABuffer, Net::TTimeout ATimeout) {
  const auto capacity = static_cast<size_t>(ABuffer.Len());
  if (FSocket) return FSocket->ReceiveFrom(ABuffer.MutableData(), capacity, ATimeout);
  if (!FRelay) throw EUDPException("UDP client is not connected");
  // The relay forwards datagrams from anyone to us; keep to the destination, as a connected socket does.
  const Net::TDeadline deadline(ATimeout);
  for (;;) {
    Proxy::TSocksEndpoint from;
    const auto size = FRelay->ReceiveFrom(ABuffer.MutableData(), capacity, deadline.Remaining(), &from);
    if (!size) return std::nullopt;
    if (from.FPort == FPort && SameHost(from.FHost, FHost)) return size;
  }
}

bool TUDPClient::CheckForDataOnSource(Net::TTimeout ATimeout) {
  if (!InputBufferIsEmpty()) return true;
  Basic::TUniString datagram = Basic::TUniString::Create(static_cast<int32_t>(Net::TUdpSocket::MaxDatagramSize));
  const auto size = Receive(datagram, ATimeout);
  if (!size) return false;
  // The relay reports the payload's full length, which can exceed the bytes copied, so the length
  // is clamped to the buffer.
  datagram.SetLen(static_cast<int32_t>(std::min(*size, Net::TUdpSocket::MaxDatagramSize)));
  FInputBuffer = datagram;
  FReadPos = 0;
  // An empty datagram still yields false, which Take reports as no datagram received.
  return !InputBufferIsEmpty();
}

Basic::TUniString TUDPClient::Take(int32_t ACount) {
  if (ACount < 0) throw EUDPReadException(Basic::Format("Invalid read length %d", ACount));
  if (InputBufferIsEmpty() && !CheckForDataOnSource(FReceiveTimeout))
    throw EUDPReadException("No datagram received");
  if (ACount > InputBufferSize())
    throw EUDPReadException(Basic::Format("Datagram too short: %d bytes wanted, %d left", ACount, InputBufferSize()));
  Basic::TUniString result = FInputBuffer.Copy(FReadPos, ACount);
  FReadPos += ACount;
  // Once the datagram is used up, the next read fetches a new one.
  if (FReadPos == FInputBuffer.Len()) ClearInput();
  return result;
}

uint64_t TUDPClient::ReadInteger(int32_t ASize, bool AConvert) {
  const Basic::TUniString raw = Take(ASize);
  uint64_t value = 0;
  for (int32_t i = 0; i < ASize; ++i) {
    // This mirrors WriteInteger: with AConvert the first byte is the most significant.
    const int32_t shift = AConvert ? ASize - 1 - i : i;
    value |= static_cast<uint64_t>(raw[i]) << (8 * shift);
  }
  return value;
}

uint8_t TUDPClient::ReadByte() { return Take(1)[0]; }

Basic::TBytes TUDPClient::ReadBytes(int32_t ACount) { return Take(ACount).AsBytes(); }

Basic::TUniString TUDPClient::ReadUniString(int32_t ACount) { return Take(ACount); }

}  // namespace UDP
