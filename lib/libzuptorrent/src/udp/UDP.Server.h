#pragma once
// TUDPListener: a UDP socket bound to a listening port with a thread of its own that hands every
// datagram to a callback as it arrives. Sending uses the same socket, so answers come from that port.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "Basic.UniString.h"
#include "Net.UdpSocket.h"
#include "Net.h"

namespace UDP {

class TUDPListener {
public:
  // Sender's host (numeric), sender's port, the datagram's bytes. Runs on the listening thread.
  using TOnReceive = std::function<void(const std::string& AHost, uint16_t APort, const Basic::TUniString& AData)>;

  // Binds to AListenPort on all local addresses of both IP versions (or on ABindHost when given) and starts
  // receiving before it returns; a port that cannot be bound raises the socket layer's error.
  explicit TUDPListener(uint16_t AListenPort, const std::string& ABindHost = {});
  // Stops the listening thread; a callback that is running finishes first.
  virtual ~TUDPListener();
  TUDPListener(const TUDPListener&) = delete;
  TUDPListener& operator=(const TUDPListener&) = delete;

  // Sees each datagram before OnReceive, on the listening thread; a datagram it takes (returns true)
  // goes no further. Another protocol sharing the port (uTP beside the DHT) takes its own this way.
  using TOnDatagram = std::function<bool(const Net::TSocketAddress& AFrom, std::span<const uint8_t> AData)>;

  TOnReceive GetOnReceive() const;
  void SetOnReceive(TOnReceive AOnReceive);
  void SetOnDatagram(TOnDatagram AOnDatagram);

  // Binds again and resumes receiving; nothing happens when already active.
  void Start();
  // Closes the socket and ends the listening thread; nothing is received until Start.
  void Stop();
  bool Active() const;
  // The port the socket is bound to (the one chosen by the system when created with port 0).
  uint16_t BoundPort() const;

  // Sends AData as one datagram from the bound socket; AHost may be a name, resolved in the socket's IP
  // version (IPv4 for a socket of both versions, unless AHost is a numeric IPv6 address), or in AIPVersion.
  void SendUniString(const std::string& AHost, uint16_t APort, const Basic::TUniString& AData);
  void SendUniString(const std::string& AHost, uint16_t APort, Net::TIPVersion AIPVersion,
                     const Basic::TUniString& AData);
  // Sends one datagram from the bound socket to a numeric address, whole (with the don't-fragment flag) when
  // AWhole; others may be split into IP fragments on the way. Raises the socket layer's errors.
  void SendDatagram(const Net::TSocketAddress& ATo, std::span<const uint8_t> AData, bool AWhole = false);

private:
  const uint16_t FListenPort;
  const std::string FBindHost;
  mutable std::mutex FLock;  // guards the fields below
  TOnReceive FOnReceive;
  TOnDatagram FOnDatagram;
  std::shared_ptr<Net::TUdpSocket> FSocket;
  std::thread FThread;
  uint16_t FBoundPort = 0;

  void Listen(std::shared_ptr<Net::TUdpSocket> ASocket);
  std::shared_ptr<Net::TUdpSocket> ActiveSocket() const;
};

}  // namespace UDP
