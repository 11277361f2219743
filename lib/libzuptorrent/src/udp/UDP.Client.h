#pragma once
// TUDPClient: a UDP client socket with an outgoing buffer that is sent as one datagram and an incoming
// buffer that holds the last datagram received, read field by field. The trackers run one request and
// one answer per client. With a proxy set, the datagrams go through a SOCKS5 proxy's UDP relay.

#include <cstdint>
#include <optional>
#include <string>

#include "Basic.Exceptions.h"
#include "Basic.UniString.h"
#include "Net.UdpSocket.h"
#include "Net.h"
#include "Proxy.SOCKS.h"

namespace UDP {

class EUDPException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

// A read wanted more bytes than the datagram held, or no datagram came in time.
class EUDPReadException : public EUDPException {
public:
  using EUDPException::EUDPException;
};

class TUDPClient {
public:
  // AReceiveTimeout bounds every wait for an incoming datagram.
  explicit TUDPClient(Net::TTimeout AReceiveTimeout);
  TUDPClient(const TUDPClient&) = delete;
  TUDPClient& operator=(const TUDPClient&) = delete;
  TUDPClient(TUDPClient&&) = default;
  TUDPClient& operator=(TUDPClient&&) = default;

  void SetHost(const std::string& AHost) { FHost = AHost; }
  void SetPort(uint16_t APort) { FPort = APort; }
  // The IP version used to resolve the host; IPv4 unless set.
  void SetIPVersion(Net::TIPVersion AIPVersion) { FIPVersion = AIPVersion; }
  Net::TTimeout ReceiveTimeout() const { return FReceiveTimeout; }
  // The proxy of the next Connect; only a SOCKS5 proxy can relay datagrams, any other kind fails Connect.
  void SetProxy(Proxy::IProxyPtr AProxy) { FProxy = std::move(AProxy); }
  // The numeric local address that datagrams sent directly leave from; empty: the system chooses.
  void SetLocalAddress(const std::string& AAddress) { FLocalAddress = AAddress; }

  // Fixes the host as the destination (resolved here, or by the proxy); only its datagrams are received
  // from now on. Raises the socket layer's or the proxy's errors.
  void Connect();
  // Closes the socket; buffers are emptied.
  void Disconnect();
  bool Connected() const { return FSocket != nullptr || FRelay != nullptr; }

  // Outgoing buffer. Integers are converted to network order unless AConvert is false.
  void WriteBufferOpen() { FWriteBuffer = Basic::TUniString(); }
  void Write(const Basic::TBytes& AData) { FWriteBuffer += Basic::TUniString(AData); }
  void Write(uint8_t AValue) { FWriteBuffer += AValue; }
  void Write(uint16_t AValue, bool AConvert = true) { WriteInteger(AValue, sizeof AValue, AConvert); }
  void Write(uint32_t AValue, bool AConvert = true) { WriteInteger(AValue, sizeof AValue, AConvert); }
  void Write(int32_t AValue, bool AConvert = true) { Write(static_cast<uint32_t>(AValue), AConvert); }
  void Write(uint64_t AValue, bool AConvert = true) { WriteInteger(AValue, sizeof AValue, AConvert); }
  void Write(int64_t AValue, bool AConvert = true) { Write(static_cast<uint64_t>(AValue), AConvert); }
  void WriteUniString(const Basic::TUniString& AData) { FWriteBuffer += AData; }
  // Sends the buffer as one datagram to the connected destination (or to AHost:APort) and empties it;
  // an empty buffer sends nothing.
  void WriteBufferFlush();
  void WriteBufferFlush(const std::string& AHost, uint16_t APort, Net::TIPVersion AIPVersion);

  // Incoming buffer. Each read first receives a datagram when the buffer is empty, waiting at most the
  // receive time-out; a read of more bytes than the buffer holds raises EUDPReadException.
  uint8_t ReadByte();
  Basic::TBytes ReadBytes(int32_t ACount);
  int16_t ReadInt16(bool AConvert = true) { return static_cast<int16_t>(ReadUInt16(AConvert)); }
  uint16_t ReadUInt16(bool AConvert = true) { return static_cast<uint16_t>(ReadInteger(2, AConvert)); }
  int32_t ReadInt32(bool AConvert = true) { return static_cast<int32_t>(ReadUInt32(AConvert)); }
  uint32_t ReadUInt32(bool AConvert = true) { return static_cast<uint32_t>(ReadInteger(4, AConvert)); }
  int64_t ReadInt64(bool AConvert = true) { return static_cast<int64_t>(ReadInteger(8, AConvert)); }
  Basic::TUniString ReadUniString(int32_t ACount);

  bool InputBufferIsEmpty() const { return InputBufferSize() == 0; }
  int32_t InputBufferSize() const { return FInputBuffer.Len() - FReadPos; }
  // Receives one datagram into an empty buffer, waiting at most ATimeout; whether the buffer holds data.
  bool CheckForDataOnSource(Net::TTimeout ATimeout);

private:
  Net::TTimeout FReceiveTimeout;
  std::string FHost;
  uint16_t FPort = 0;
  Net::TIPVersion FIPVersion = Net::TIPVersion::IPv4;
  Proxy::IProxyPtr FProxy;
  std::string FLocalAddress;
  std::unique_ptr<Net::TUdpSocket> FSocket;         // when connected directly
  std::unique_ptr<Proxy::TSocks5UdpRelay> FRelay;  // when connected through the proxy
  Basic::TUniString FWriteBuffer;
  Basic::TUniString FInputBuffer;
  int32_t FReadPos = 0;  // bytes of FInputBuffer already read

  // A socket bound to the local address, when one is set.
  std::unique_ptr<Net::TUdpSocket> NewSocket() const;
  void Send(const std::string& AHost, uint16_t APort, std::optional<Net::TIPVersion> AIPVersion);
  // One datagram from the destination into ABuffer, waiting at most ATimeout; its length.
  std::optional<size_t> Receive(Basic::TUniString& ABuffer, Net::TTimeout ATimeout);
  void WriteInteger(uint64_t AValue, size_t ASize, bool AConvert);
  uint64_t ReadInteger(int32_t ASize, bool AConvert);
  void ClearInput();
  // Takes ACount bytes from the front of the incoming buffer.
  Basic::TUniString Take(int32_t ACount);
};

}  // namespace UDP
