#pragma once
// TUtpMultiplexer: every uTP stream of one UDP socket. The socket's reader hands it each datagram (Receive
// tells uTP from the other protocols sharing the socket); it routes a packet by its sender and connection
// id to its stream, accepts new streams from SYNs within bounds, and drives the timers of all streams from
// one thread of its own. There is no thread per stream.
//
// Hostile senders: a packet whose sender and id match no stream is dropped (a forged id reaches nothing);
// SYNs make streams only while fewer than MaxHalfOpen accepted streams have received nothing and at most
// SynsPerSecond a second (a token bucket), and never more than MaxStreams streams in all.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "UTP.Socket.h"

namespace UTP {

class TUtpMultiplexer {
public:
  static constexpr size_t MaxHalfOpen = 64;
  static constexpr size_t MaxStreams = 2048;
  static constexpr double SynsPerSecond = 50;
  static constexpr std::chrono::milliseconds TickInterval{10};

  // Sends one datagram from the shared socket, whole (with the don't-fragment flag) when AWhole; errors are
  // its own (the datagram is then lost).
  using TSendTo = std::function<void(const Net::TSocketAddress& ATo, std::span<const uint8_t> AData, bool AWhole)>;
  // Receives each accepted stream (connected already) on the thread that called Receive; it must be brief.
  using TOnAccept = std::function<void(std::shared_ptr<TUtpSocket> AStream)>;

  explicit TUtpMultiplexer(TSendTo ASendTo, const TUtpOptions& AOptions = {});
  // Stops the timer thread and aborts every stream (their waits end, each connected remote side gets a
  // reset); nothing is sent afterwards.
  ~TUtpMultiplexer();
  TUtpMultiplexer(const TUtpMultiplexer&) = delete;
  TUtpMultiplexer& operator=(const TUtpMultiplexer&) = delete;

  // Without a handler, SYNs are ignored.
  void SetOnAccept(TOnAccept AOnAccept);
  // A datagram that arrived from AFrom: false when it is not uTP (it belongs to another protocol), true
  // when it was taken (used or dropped).
  bool Receive(const Net::TSocketAddress& AFrom, std::span<const uint8_t> AData);
  // A new stream to ARemote, not yet dialled (see TUtpSocket::Connect).
  std::shared_ptr<TUtpSocket> CreateStream(const Net::TSocketAddress& ARemote);
  // Streams alive (connected, dialling, or closing).
  size_t StreamCount() const;

private:
  // The sending function, shared with the streams so that a stream outliving the multiplexer sends nothing.
  struct TLink {
    std::mutex Lock;
    TSendTo SendTo;
    void Send(const Net::TSocketAddress& ATo, std::span<const uint8_t> AData, bool AWhole);
  };
  using TKey = std::pair<std::string, uint16_t>;  // the remote address and the id its packets to us carry

  std::shared_ptr<TUtpSocket> MakeStream(const Net::TSocketAddress& ARemote, uint16_t ARecvId, uint16_t ASendId);
  bool AdmitSyn(TClock::time_point ANow);
  void Run();

  const TUtpOptions FOptions;
  const std::shared_ptr<TLink> FLink;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::map<TKey, std::shared_ptr<TUtpSocket>> FStreams;
  TOnAccept FOnAccept;
  double FSynTokens = SynsPerSecond;
  TClock::time_point FSynRefill = TClock::now();
  bool FStopping = false;
  std::thread FTimer;
};

}  // namespace UTP
