#pragma once
// TUtpSocket: one uTP stream over a UDP socket shared with other streams (TUtpMultiplexer owns the socket,
// routes each datagram to its stream and drives every stream's timers from one thread). To its user it is a
// blocking byte stream like a TCP socket: every wait takes a time-out, Close() from any thread wakes them.
//
// The stream numbers its packets, acknowledges the last one received in order and those after a gap
// (selective acknowledgement), resends what is not acknowledged within a time-out derived from the measured
// round trip (or at once when three later packets have arrived), and keeps at most the window of the
// receiver and of its congestion control in flight. The congestion window follows LEDBAT: it grows while
// the one-way delay of our packets stays below the base delay plus the target delay and shrinks above it,
// so that an upload yields to the user's other traffic instead of filling the queue of the line.
// Packet sizes start at a size every path carries and grow by probes within fixed bounds.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Net.Stream.h"
#include "Net.h"
#include "UTP.Packet.h"

namespace UTP {

using TClock = std::chrono::steady_clock;

struct TUtpOptions {
  // Bytes we take in before the reader reads them (the window we advertise).
  size_t ReceiveBufferBytes = 1024 * 1024;
  // Bytes a writer may queue before WriteAll waits.
  size_t SendBufferBytes = 1024 * 1024;
  // The delay above the base delay that LEDBAT aims at.
  std::chrono::microseconds TargetDelay{100000};
  // Bounds of the resend time-out.
  std::chrono::milliseconds MinTimeout{500};
  std::chrono::milliseconds MaxTimeout{8000};
  // Time-outs in a row after which the stream is dropped as dead (and SYNs sent before dialling fails).
  int MaxTimeoutsInRow = 6;
  int MaxSynSends = 4;
  // How long a closed stream keeps resending what is unacknowledged (and its FIN) before it is forgotten.
  std::chrono::milliseconds Linger{10000};
};

// Sends one datagram to the stream's remote side; AWhole: the path must carry it whole (an MTU probe, sent
// with the don't-fragment flag), else it may be split into IP fragments on the way.
using TDatagramSend = std::function<void(std::span<const uint8_t> AData, bool AWhole)>;

class TUtpSocket : public Net::IStream {
public:
  // Bounds of the payload of one packet. The floor fits an IPv6 path of the minimum MTU with every header
  // and a full selective acknowledgement; the probes never go above the ceiling (a 1500-byte Ethernet MTU
  // with IPv6 and the same headers: 1500 - 40 - 8 - 20 - 34).
  static constexpr size_t MinPayload = 1152;
  static constexpr size_t MaxPayload = 1398;
  // How far ahead of the next expected packet one is kept (the bytes kept are bounded by the receive
  // window as well).
  static constexpr uint16_t MaxReorder = 4096;
  // The selective acknowledgement we send names the first SentSelectiveAckBytes * 8 of them.
  static constexpr size_t SentSelectiveAckBytes = 32;

  // Made by the multiplexer: ARecvId is the id of the packets addressed to us, ASendId the id we send with.
  TUtpSocket(const Net::TSocketAddress& ARemote, uint16_t ARecvId, uint16_t ASendId, TDatagramSend ASend,
             const TUtpOptions& AOptions);

  // --- the stream ---
  // Sends the SYN and waits for the answer within ATimeout; raises ETimeoutError, EConnectionClosed when
  // refused (reset) or closed meanwhile.
  void Connect(Net::TTimeout ATimeout);
  bool IsConnected() const noexcept override;
  void Close() noexcept override;
  bool IsClosed() const noexcept override;
  bool WaitReadable(Net::TTimeout ATimeout) const override;
  size_t ReadSome(void* ABuffer, size_t ASize, Net::TTimeout ATimeout) override;
  void ReadExact(void* ABuffer, size_t ASize, Net::TTimeout ATimeout) override;
  void WriteAll(const void* AData, size_t ASize, Net::TTimeout ATimeout) override;
  using Net::IStream::WriteAll;
  // Takes what the send buffer has room for.
  size_t WriteSome(std::span<const iovec> AParts) override;
  // Calls AOnReady on the multiplexer's thread when a packet makes an armed stream readable, or on a job of
  // APool when it is readable already as it is armed. Replaces the function of SetOnEvent.
  Net::IReadinessWatchPtr WatchReadable(Common::TThreadPool& APool, Common::TThreadPool::TReadyFunc AOnReady) override;
  const Net::TSocketAddress& RemoteAddress() const { return FRemote; }
  // Whether a read would not wait: data, the end of the stream, an error or a close; with AOrWritable, also
  // whether a write would take bytes.
  bool Readable(bool AOrWritable = false) const;
  // Whether the event function is also called when the send buffer has room (for a writer that found it
  // full), as well as when the stream may have become readable.
  void SetEventOnRoom(bool AValue);
  // Called, without the stream's lock, on the multiplexer's thread whenever the stream may have become
  // readable; it must be brief.
  void SetOnEvent(std::function<void()> AOnEvent);

  // --- the multiplexer's side ---
  // Answers the remote SYN: the stream is connected from now on.
  void Accept(const TPacketHeader& ASyn, TClock::time_point ANow);
  // A packet addressed to this stream.
  void OnPacket(const TPacket& APacket, TClock::time_point ANow);
  // Resends, probes and gives up as time passes.
  void OnTick(TClock::time_point ANow);
  // Closes at once, telling the remote side with a reset (once, not resent): what is unacknowledged is
  // dropped. For a multiplexer going away, so that the remote side does not keep the stream until its
  // time-outs (a peer that keeps it may refuse our next stream from the same address).
  void Abort() noexcept;
  // Nothing is left to send or wait for: the multiplexer may forget the stream.
  bool Finished() const;
  // Accepted and no data received yet (bounded by the multiplexer).
  bool HalfOpen() const;
  uint16_t RecvId() const { return FRecvId; }

  // The current congestion window and payload size in bytes (for benches and tests that print them).
  size_t CongestionWindow() const;
  size_t PayloadSize() const;

private:
  enum class TState { Idle, SynSent, Connected, Closed };

  struct TOutPacket {
    TPacketType Type = TPacketType::Data;
    uint16_t SeqNr = 0;
    std::vector<uint8_t> Payload;
    TClock::time_point SentAt{};
    int Sends = 0;
    bool InFlight = false;  // sent and neither acknowledged nor taken as lost
    bool Acked = false;     // acknowledged selectively (it stays until the packets before it are)
    bool Resent = false;    // resent after a gap was reported
    // Larger than the payload size in use, to learn whether the path carries it: sent once, whole, and
    // judged by that one send (once lost it goes again as an ordinary packet, fragmented if it must be).
    bool Probe = false;
  };

  using TLock = std::unique_lock<std::mutex>;

  // A packet with the next sequence number.
  TOutPacket NextPacket(TPacketType AType);
  void Fail(const std::string& AReason);
  void Notify(TLock& ALock);
  uint32_t ReceiveWindow() const;
  size_t SendLimit() const;
  void SendHeader(TPacketType AType, uint16_t ASeqNr, std::span<const uint8_t> APayload, TClock::time_point ANow,
                  bool AWhole = false);
  void SendState(TClock::time_point ANow);
  void Transmit(TOutPacket& APacket, TClock::time_point ANow);
  void Flush(TClock::time_point ANow);
  size_t AckedCount(uint16_t AAckNr) const;
  bool AckInRange(uint16_t AAckNr) const;
  void OnAck(const TPacketHeader& AHeader, TClock::time_point ANow);
  void OnData(const TPacket& APacket, TClock::time_point ANow);
  void Acknowledged(TOutPacket& APacket, TClock::time_point ANow, size_t& AAckedBytes);
  void OnLoss(TOutPacket& APacket, TClock::time_point ANow);
  void ProbeLost(TOutPacket& APacket);
  void UpdateDelay(uint32_t ADelaySample, TClock::time_point ANow);
  void GrowWindow(size_t AAckedBytes);
  void TimedOut(TClock::time_point ANow);
  void DeliverInOrder();
  size_t Unread() const { return FReceived.size() - FReadAt; }
  size_t PendingBytes() const { return FPending.size() - FPendingAt; }
  bool ReadableLocked() const;
  bool HasRoom() const;

  const Net::TSocketAddress FRemote;
  const uint16_t FRecvId;
  const uint16_t FSendId;
  const TDatagramSend FSend;
  const TUtpOptions FOptions;

  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::function<void()> FOnEvent;
  bool FEventOnRoom = false;
  TState FState = TState::Idle;
  bool FLocalClose = false;
  bool FIncoming = false;
  bool FGotData = false;
  std::string FError;
  TClock::time_point FCloseDeadline{};  // the end of the linger time once closed
  TClock::time_point FHalfOpenUntil{};

  // Sending.
  uint16_t FSeqNr = 1;                // the next sequence number to use
  std::deque<TOutPacket> FOut;        // unacknowledged, oldest first, consecutive numbers
  std::vector<uint8_t> FPending;      // written and not yet in a packet, from FPendingAt
  size_t FPendingAt = 0;
  size_t FOutBytes = 0;               // payload bytes of FOut
  size_t FInFlight = 0;               // payload bytes in flight
  bool FFinQueued = false;
  bool FFinSent = false;
  uint32_t FPeerWindow = 0;
  uint16_t FLastAckNr = 0;
  int FDuplicateAcks = 0;
  TClock::time_point FNewestAckedSend{};  // the latest send of a packet acknowledged
  TClock::time_point FZeroWindowSince{};

  // Congestion control and time-outs.
  double FCwnd = 0;
  bool FSlowStart = true;
  double FSlowStartLimit = 0;
  std::optional<uint32_t> FBaseDelay;  // the least delay of this minute and the last
  std::optional<uint32_t> FMinuteDelay;
  TClock::time_point FMinuteStart{};
  uint32_t FQueueDelay = 0;
  uint16_t FLastCutSeq = 0;  // no second cut for losses among packets sent before the last cut
  std::optional<std::chrono::microseconds> FRtt;
  std::chrono::microseconds FRttVar{0};
  std::chrono::milliseconds FTimeout{1000};
  TClock::time_point FTimeoutAt{};
  int FTimeoutsInRow = 0;
  size_t FPayload = MinPayload;
  size_t FPayloadCeiling = MaxPayload;
  bool FProbing = false;

  // Receiving.
  uint16_t FAckNr = 0;  // the last sequence number received in order
  std::map<uint16_t, std::vector<uint8_t>> FReorder;  // out of order, by sequence number
  size_t FReorderBytes = 0;
  std::optional<uint16_t> FFinSeq;
  bool FEndOfStream = false;
  std::vector<uint8_t> FReceived;
  size_t FReadAt = 0;
  uint32_t FReplyDelay = 0;  // the one-way delay of the last packet received, echoed to the sender
};

}  // namespace UTP
