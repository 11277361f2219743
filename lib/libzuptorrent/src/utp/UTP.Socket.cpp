#include "UTP.Socket.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "Common.Log.h"

namespace UTP {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// The most packets in flight or waiting for an acknowledgement: far inside the sequence space, so that
// old and new numbers are never confused.
constexpr size_t MaxOutPackets = 4096;
constexpr double MaxCongestionWindow = 8.0 * 1024 * 1024;
// The room a packet's header may take beyond the 20 bytes of every header: our selective acknowledgement
// (its extension's 2 bytes and its mask). A probe of a payload size carries that much more payload, so that
// when it arrives, every packet of that size arrives whatever it carries.
constexpr size_t SackRoom = 2 + TUtpSocket::SentSelectiveAckBytes;
// An accepted stream that sends nothing for this long is dropped.
constexpr milliseconds HalfOpenTimeout{10000};
// Delays are kept per minute; the base delay is the least of this minute and the last.
constexpr std::chrono::seconds DelayBucket{60};

uint32_t Micros(TClock::time_point ATime) {
  return static_cast<uint32_t>(duration_cast<microseconds>(ATime.time_since_epoch()).count());
}

// Takes ACount bytes from the front of ABuffer, whose bytes before AAt are already taken: an emptied buffer
// starts again, and one that is more than half taken drops that half, so that it neither grows without end
// nor moves its bytes at every take.
void TakeFront(std::vector<uint8_t>& ABuffer, size_t& AAt, size_t ACount) {
  AAt += ACount;
  if (AAt == ABuffer.size()) {
    ABuffer.clear();
    AAt = 0;
  } else if (AAt > ABuffer.size() / 2) {
    ABuffer.erase(ABuffer.begin(), ABuffer.begin() + static_cast<std::ptrdiff_t>(AAt));
    AAt = 0;
  }
}

// Whether sequence number A comes before B (modulo 2^16).
bool SeqBefore(uint16_t A, uint16_t B) { return static_cast<int16_t>(static_cast<uint16_t>(A - B)) < 0; }

// Whether delay A is below B; delays are differences of two wrapping clocks, so they wrap as well.
bool DelayBelow(uint32_t A, uint32_t B) { return static_cast<int32_t>(A - B) < 0; }

uint16_t RandomSeq() {
  thread_local std::mt19937 random{std::random_device{}()};
  return static_cast<uint16_t>(random());
}

// Waits on ACondition until APredicate holds or ATimeout (negative: no limit) passes; false on time-out.
template <typename TPredicate>
bool WaitFor(std::condition_variable& ACondition, std::unique_lock<std::mutex>& ALock, Net::TTimeout ATimeout,
             TPredicate APredicate) {
  if (ATimeout.count() < 0) {
    ACondition.wait(ALock, APredicate);
    return true;
  }
  return ACondition.wait_for(ALock, ATimeout, APredicate);
}

}  // namespace

TUtpSocket::TUtpSocket(const Net::TSocketAddress& ARemote, uint16_t ARecvId, uint16_t ASendId, TDatagramSend ASend,
                       const TUtpOptions& AOptions)
    : FRemote(ARemote), FRecvId(ARecvId), FSendId(ASendId), FSend(std::move(ASend)), FOptions(AOptions) {
  FCwnd = 2.0 * MinPayload;
  FTimeout = std::max(FOptions.MinTimeout, milliseconds(1000));
  FMinuteStart = TClock::now();
}

// --- the user's side ---

void TUtpSocket::Connect(Net::TTimeout ATimeout) {
  TLock lock(FLock);
  ZT_ASSERT_MSG(FState == TState::Idle && !FLocalClose, "uTP stream dialled twice");
  const TClock::time_point now = TClock::now();
  FState = TState::SynSent;
  FOut.push_back(NextPacket(TPacketType::Syn));
  Transmit(FOut.back(), now);
  const bool answered = WaitFor(FChanged, lock, ATimeout, [this] { return FState != TState::SynSent || FLocalClose; });
  if (FLocalClose) throw Net::EConnectionClosed("uTP stream to " + FRemote.ToString() + " closed while dialling");
  if (!answered) {
    Fail("no answer to the SYN");
    throw Net::ETimeoutError("uTP stream to " + FRemote.ToString() + " not answered in time");
  }
  if (FState != TState::Connected)
    throw Net::EConnectionClosed("uTP stream to " + FRemote.ToString() + " refused: " + FError);
}

bool TUtpSocket::IsConnected() const noexcept {
  std::lock_guard lock(FLock);
  return FState == TState::Connected && !FLocalClose && !(FEndOfStream && Unread() == 0);
}

bool TUtpSocket::IsClosed() const noexcept {
  std::lock_guard lock(FLock);
  return FLocalClose;
}

void TUtpSocket::Close() noexcept {
  TLock lock(FLock);
  if (FLocalClose) return;
  FLocalClose = true;
  const TClock::time_point now = TClock::now();
  if (FState == TState::Connected) {
    // What was written still leaves, then the FIN; the multiplexer keeps the stream until they are
    // acknowledged or the linger time passes.
    FFinQueued = true;
    FCloseDeadline = now + FOptions.Linger;
    try {
      Flush(now);
    } catch (...) {
      FState = TState::Closed;
    }
  } else {
    FState = TState::Closed;
  }
  Notify(lock);
}

void TUtpSocket::Abort() noexcept {
  TLock lock(FLock);
  if (FState == TState::Connected) {
    try {
      SendHeader(TPacketType::Reset, FSeqNr, {}, TClock::now());
    } catch (const std::exception& error) {
      ZT_LOG(Peer, Debug, "uTP reset to ", FRemote, " not sent: ", error.what());
    }
  }
  FLocalClose = true;
  Fail("aborted");
  Notify(lock);
}

bool TUtpSocket::Readable(bool AOrWritable) const {
  std::lock_guard lock(FLock);
  return ReadableLocked() || (AOrWritable && HasRoom());
}

void TUtpSocket::SetEventOnRoom(bool AValue) {
  std::lock_guard lock(FLock);
  FEventOnRoom = AValue;
}

void TUtpSocket::SetOnEvent(std::function<void()> AOnEvent) {
  std::lock_guard lock(FLock);
  FOnEvent = std::move(AOnEvent);
}

namespace {

// The readiness of one stream: it fires once per Arm, from whichever side sees the stream readable first.
struct TWatchState {
  std::mutex Lock;
  bool Armed = false;
  bool Live = true;
  Common::TThreadPool::TReadyFunc OnReady;

  void Fire() {
    Common::TThreadPool::TReadyFunc onReady;
    {
      std::lock_guard lock(Lock);
      if (!Armed || !Live) return;
      Armed = false;
      onReady = OnReady;
    }
    onReady();
  }
};

class TStreamWatch : public Net::IReadinessWatch {
public:
  TStreamWatch(TUtpSocket& AStream, Common::TThreadPool& APool, std::shared_ptr<TWatchState> AState)
      : FStream(AStream), FPool(APool), FState(std::move(AState)) {}
  ~TStreamWatch() override {
    {
      std::lock_guard lock(FState->Lock);
      FState->Live = false;
    }
    FStream.SetOnEvent(nullptr);
  }
  TStreamWatch(const TStreamWatch&) = delete;
  TStreamWatch& operator=(const TStreamWatch&) = delete;

  // A packet that arrived before the arming told nobody, so the stream's state is checked here; the call
  // goes to a job rather than to the caller, which may hold locks of its own.
  void Arm() override { Arm(false); }
  void ArmWritable() override { Arm(true); }

private:
  void Arm(bool AWritable) {
    {
      std::lock_guard lock(FState->Lock);
      FState->Armed = true;
    }
    FStream.SetEventOnRoom(AWritable);
    if (FStream.Readable(AWritable))
      FPool.Exec([state = FState] {
        state->Fire();
        return false;
      });
  }

  TUtpSocket& FStream;
  Common::TThreadPool& FPool;
  const std::shared_ptr<TWatchState> FState;
};

}  // namespace

Net::IReadinessWatchPtr TUtpSocket::WatchReadable(Common::TThreadPool& APool, Common::TThreadPool::TReadyFunc AOnReady) {
  if (IsClosed()) throw Net::EConnectionClosed("uTP stream is closed");
  if (APool.Terminated()) return nullptr;
  auto state = std::make_shared<TWatchState>();
  state->OnReady = std::move(AOnReady);
  SetOnEvent([state] { state->Fire(); });
  return std::make_unique<TStreamWatch>(*this, APool, std::move(state));
}

bool TUtpSocket::WaitReadable(Net::TTimeout ATimeout) const {
  TLock lock(FLock);
  if (FLocalClose) throw Net::EConnectionClosed("uTP stream is closed");
  return WaitFor(FChanged, lock, ATimeout,
                 [this] { return Unread() > 0 || FEndOfStream || FState == TState::Closed || FLocalClose; });
}

size_t TUtpSocket::ReadSome(void* ABuffer, size_t ASize, Net::TTimeout ATimeout) {
  TLock lock(FLock);
  const bool ready = WaitFor(FChanged, lock, ATimeout,
                             [this] { return Unread() > 0 || FEndOfStream || FState == TState::Closed || FLocalClose; });
  if (FLocalClose) throw Net::EConnectionClosed("uTP stream is closed");
  if (!ready) throw Net::ETimeoutError("uTP read from " + FRemote.ToString() + " timed out");
  if (Unread() > 0) {
    const uint32_t windowBefore = ReceiveWindow();
    const size_t take = std::min(ASize, Unread());
    std::memcpy(ABuffer, FReceived.data() + FReadAt, take);
    TakeFront(FReceived, FReadAt, take);
    // A sender that saw our window shut learns at once that it has opened again.
    if (FState == TState::Connected && windowBefore < MaxPayload && ReceiveWindow() >= MaxPayload) {
      try {
        SendState(TClock::now());
      } catch (...) {
        // The reader has its bytes; the sender learns of the window from our next acknowledgement.
        ZT_LOG(Peer, Debug, "uTP window update to ", FRemote.ToString(), " not sent: ", Common::CaughtText());
      }
    }
    return take;
  }
  if (FEndOfStream) return 0;
  throw Net::EConnectionClosed("uTP stream from " + FRemote.ToString() + " lost: " + FError);
}

void TUtpSocket::ReadExact(void* ABuffer, size_t ASize, Net::TTimeout ATimeout) {
  const Net::TDeadline deadline(ATimeout);
  auto* out = static_cast<uint8_t*>(ABuffer);
  for (size_t done = 0; done < ASize;) {
    const size_t got = ReadSome(out + done, ASize - done, deadline.Remaining());
    if (got == 0)
      throw Net::EConnectionClosed(Basic::Format("uTP stream from %s ended after %zu of %zu bytes",
                                                 FRemote.ToString().c_str(), done, ASize));
    done += got;
  }
}

void TUtpSocket::WriteAll(const void* AData, size_t ASize, Net::TTimeout ATimeout) {
  const Net::TDeadline deadline(ATimeout);
  const auto* data = static_cast<const uint8_t*>(AData);
  TLock lock(FLock);
  for (size_t done = 0; done < ASize;) {
    auto queued = [this] { return PendingBytes() + FOutBytes; };
    const bool room = WaitFor(FChanged, lock, deadline.Remaining(), [&] {
      return queued() < FOptions.SendBufferBytes || FState != TState::Connected || FLocalClose;
    });
    if (FLocalClose || FFinQueued) throw Net::EConnectionClosed("uTP stream is closed");
    if (FState != TState::Connected)
      throw Net::EConnectionClosed("uTP stream to " + FRemote.ToString() + " lost: " + FError);
    if (!room) throw Net::ETimeoutError("uTP write to " + FRemote.ToString() + " timed out");
    const size_t take = std::min(ASize - done, FOptions.SendBufferBytes - queued());
    FPending.insert(FPending.end(), data + done, data + done + take);
    done += take;
    Flush(TClock::now());
  }
}

size_t TUtpSocket::WriteSome(std::span<const iovec> AParts) {
  TLock lock(FLock);
  if (FLocalClose || FFinQueued) throw Net::EConnectionClosed("uTP stream is closed");
  if (FState == TState::Closed) throw Net::EConnectionClosed("uTP stream to " + FRemote.ToString() + " lost: " + FError);
  if (!HasRoom()) return 0;
  const size_t room = FOptions.SendBufferBytes - (PendingBytes() + FOutBytes);
  size_t taken = 0;
  for (const iovec& part : AParts) {
    const auto* data = static_cast<const uint8_t*>(part.iov_base);
    const size_t take = std::min(part.iov_len, room - taken);
    FPending.insert(FPending.end(), data, data + take);
    taken += take;
    if (taken == room) break;
  }
  Flush(TClock::now());
  return taken;
}

size_t TUtpSocket::CongestionWindow() const {
  std::lock_guard lock(FLock);
  return static_cast<size_t>(FCwnd);
}

size_t TUtpSocket::PayloadSize() const {
  std::lock_guard lock(FLock);
  return FPayload;
}

// --- the multiplexer's side ---

void TUtpSocket::Accept(const TPacketHeader& ASyn, TClock::time_point ANow) {
  TLock lock(FLock);
  FIncoming = true;
  FState = TState::Connected;
  FSeqNr = RandomSeq();
  FAckNr = ASyn.SeqNr;
  FPeerWindow = ASyn.WindowSize;
  FReplyDelay = Micros(ANow) - ASyn.Timestamp;
  FHalfOpenUntil = ANow + HalfOpenTimeout;
  SendState(ANow);
}

bool TUtpSocket::HalfOpen() const {
  std::lock_guard lock(FLock);
  return FIncoming && !FGotData && FState == TState::Connected;
}

bool TUtpSocket::Finished() const {
  std::lock_guard lock(FLock);
  return FState == TState::Closed;
}

void TUtpSocket::OnPacket(const TPacket& APacket, TClock::time_point ANow) {
  TLock lock(FLock);
  const TPacketHeader& header = APacket.Header;
  if (FState == TState::Closed || FState == TState::Idle) return;
  if (header.Type == TPacketType::Reset) {
    Fail("reset by the remote side");
    Notify(lock);
    return;
  }
  if (header.Type == TPacketType::Syn) {
    // Our answer was lost: the remote side dials again.
    if (FIncoming && !FGotData) SendState(ANow);
    return;
  }
  if (FState == TState::SynSent) {
    // Only the answer to the SYN connects; data cannot come before it (it is resent later).
    if (header.Type != TPacketType::State || FOut.empty() || header.AckNr != FOut.front().SeqNr) return;
    FState = TState::Connected;
    FAckNr = static_cast<uint16_t>(header.SeqNr - 1);
  }
  // A packet acknowledging what we never sent is forged or stale: nothing of it is taken.
  if (!AckInRange(header.AckNr)) return;
  FReplyDelay = Micros(ANow) - header.Timestamp;
  FPeerWindow = header.WindowSize;
  OnAck(header, ANow);
  if (header.Type == TPacketType::Data) {
    OnData(APacket, ANow);
  } else if (header.Type == TPacketType::Fin) {
    const uint16_t distance = static_cast<uint16_t>(header.SeqNr - FAckNr);
    if (!FFinSeq && distance >= 1 && distance <= MaxReorder) FFinSeq = header.SeqNr;
    FGotData = true;
    DeliverInOrder();
    SendState(ANow);
  }
  if (FFinSent && FOut.empty()) FState = TState::Closed;  // all sent and acknowledged, the FIN too
  if (FState == TState::Connected) Flush(ANow);
  Notify(lock);
}

void TUtpSocket::OnTick(TClock::time_point ANow) {
  TLock lock(FLock);
  if (FState == TState::Closed || FState == TState::Idle) return;
  if (FLocalClose && ANow >= FCloseDeadline) {
    FState = TState::Closed;
  } else if (FIncoming && !FGotData && ANow >= FHalfOpenUntil) {
    Fail("nothing received after the connection was accepted");
  } else {
    if (FTimeoutAt != TClock::time_point{} && ANow >= FTimeoutAt) TimedOut(ANow);
    if (FState == TState::Connected) Flush(ANow);
  }
  Notify(lock);
}

// --- internals (FLock held) ---

TUtpSocket::TOutPacket TUtpSocket::NextPacket(TPacketType AType) {
  TOutPacket packet;
  packet.Type = AType;
  packet.SeqNr = FSeqNr++;
  return packet;
}

void TUtpSocket::Fail(const std::string& AReason) {
  if (FState == TState::Closed) return;
  FState = TState::Closed;
  FError = AReason;
}

// Wakes the waiting threads and tells the watcher; releases the lock.
void TUtpSocket::Notify(TLock& ALock) {
  const bool ready = ReadableLocked() || (FEventOnRoom && HasRoom());
  std::function<void()> onEvent = ready ? FOnEvent : nullptr;
  ALock.unlock();
  FChanged.notify_all();
  if (onEvent) onEvent();
}

bool TUtpSocket::ReadableLocked() const {
  return Unread() > 0 || FEndOfStream || FState == TState::Closed || FLocalClose;
}

bool TUtpSocket::HasRoom() const {
  return FState == TState::Connected && PendingBytes() + FOutBytes < FOptions.SendBufferBytes;
}

uint32_t TUtpSocket::ReceiveWindow() const {
  const size_t used = Unread() + FReorderBytes;
  return used >= FOptions.ReceiveBufferBytes ? 0 : static_cast<uint32_t>(FOptions.ReceiveBufferBytes - used);
}

size_t TUtpSocket::SendLimit() const { return std::min(static_cast<size_t>(FCwnd), static_cast<size_t>(FPeerWindow)); }

void TUtpSocket::SendHeader(TPacketType AType, uint16_t ASeqNr, std::span<const uint8_t> APayload,
                            TClock::time_point ANow, bool AWhole) {
  TPacketHeader header;
  header.Type = AType;
  // The SYN names the id its answers will carry; every other packet the id the remote side receives on.
  header.ConnectionId = AType == TPacketType::Syn ? FRecvId : FSendId;
  header.Timestamp = Micros(ANow);
  header.TimestampDifference = FReplyDelay;
  header.WindowSize = ReceiveWindow();
  header.SeqNr = ASeqNr;
  header.AckNr = AType == TPacketType::Syn ? 0 : FAckNr;
  if (!FReorder.empty() && AType != TPacketType::Syn) {
    std::vector<uint8_t> mask(SentSelectiveAckBytes, 0);
    size_t used = 0;
    for (const auto& [seq, payload] : FReorder) {
      const size_t bit = static_cast<uint16_t>(seq - FAckNr - 2);
      if (bit >= SentSelectiveAckBytes * 8) continue;
      mask[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      used = std::max(used, bit / 8 + 1);
    }
    if (used > 0) {
      mask.resize((used + 3) / 4 * 4);
      header.SelectiveAck = std::move(mask);
    }
  }
  FSend(FormatPacket(header, APayload), AWhole);
}

void TUtpSocket::SendState(TClock::time_point ANow) { SendHeader(TPacketType::State, FSeqNr, {}, ANow); }

void TUtpSocket::Transmit(TOutPacket& APacket, TClock::time_point ANow) {
  APacket.Sends++;
  APacket.SentAt = ANow;
  if (!APacket.InFlight) FInFlight += APacket.Payload.size();
  APacket.InFlight = true;
  if (FTimeoutAt == TClock::time_point{}) FTimeoutAt = ANow + FTimeout;
  SendHeader(APacket.Type, APacket.SeqNr, APacket.Payload, ANow, APacket.Probe);
}

// Sends what the windows allow: first the packets taken as lost, oldest first, then new ones from what was
// written (and the FIN after the last of them).
void TUtpSocket::Flush(TClock::time_point ANow) {
  if (FState != TState::Connected) return;
  const size_t limit = SendLimit();
  for (TOutPacket& packet : FOut) {
    if (packet.Acked || packet.InFlight || packet.Sends == 0) continue;
    if (FInFlight > 0 && FInFlight + packet.Payload.size() > limit) return;
    Transmit(packet, ANow);
  }
  while (FOut.size() < MaxOutPackets) {
    if (PendingBytes() == 0) {
      if (FFinQueued && !FFinSent) {
        FFinSent = true;
        FOut.push_back(NextPacket(TPacketType::Fin));
        Transmit(FOut.back(), ANow);
      }
      return;
    }
    size_t size = std::min(PendingBytes(), FPayload);
    bool probe = false;
    if (const size_t probeSize = (FPayload + FPayloadCeiling + 1) / 2 + SackRoom;
        !FProbing && FPayload < FPayloadCeiling && PendingBytes() >= probeSize) {
      size = probeSize;
      probe = true;
    }
    if (FInFlight + size > limit) {
      if (FInFlight > 0) return;
      if (FPeerWindow >= size) {
        // The congestion window never holds back the only packet in flight.
      } else {
        // The receiver's window is shut: one packet goes as a probe each time-out, and its answer tells
        // whether the window has opened.
        if (FZeroWindowSince == TClock::time_point{}) FZeroWindowSince = ANow;
        if (ANow - FZeroWindowSince < FTimeout) return;
        FZeroWindowSince = TClock::time_point{};
        size = std::min(size, FPayload);
        probe = false;
      }
    }
    TOutPacket packet = NextPacket(TPacketType::Data);
    const auto from = FPending.begin() + static_cast<std::ptrdiff_t>(FPendingAt);
    packet.Payload.assign(from, from + static_cast<std::ptrdiff_t>(size));
    packet.Probe = probe;
    FProbing = FProbing || probe;
    TakeFront(FPending, FPendingAt, size);
    FOutBytes += packet.Payload.size();
    FOut.push_back(std::move(packet));
    Transmit(FOut.back(), ANow);
  }
}

void TUtpSocket::Acknowledged(TOutPacket& APacket, TClock::time_point ANow, size_t& AAckedBytes) {
  if (APacket.Acked) return;
  APacket.Acked = true;
  FNewestAckedSend = std::max(FNewestAckedSend, APacket.SentAt);
  if (APacket.InFlight) FInFlight -= APacket.Payload.size();
  APacket.InFlight = false;
  AAckedBytes += APacket.Payload.size();
  if (APacket.Sends == 1) {
    // Only a packet sent once tells its round trip: the acknowledgement of a resent one may answer either.
    const microseconds sample = duration_cast<microseconds>(ANow - APacket.SentAt);
    if (!FRtt) {
      FRtt = sample;
      FRttVar = sample / 2;
    } else {
      const microseconds delta = sample > *FRtt ? sample - *FRtt : *FRtt - sample;
      FRttVar += (delta - FRttVar) / 4;
      *FRtt += (sample - *FRtt) / 8;
    }
    FTimeout = std::clamp(duration_cast<milliseconds>(*FRtt + 4 * FRttVar), FOptions.MinTimeout, FOptions.MaxTimeout);
  }
  if (APacket.Probe) {
    FPayload = std::max(FPayload, APacket.Payload.size() - SackRoom);
    FProbing = false;
  }
}

void TUtpSocket::OnLoss(TOutPacket& APacket, TClock::time_point ANow) {
  (void)ANow;
  if (APacket.Probe) {
    ProbeLost(APacket);
  } else if (!SeqBefore(APacket.SeqNr, FLastCutSeq)) {
    // One cut per window of packets: the losses of one burst are one congestion event.
    FCwnd = std::max(FCwnd / 2, 2.0 * FPayload);
    FSlowStart = false;
    FLastCutSeq = FSeqNr;
  }
  if (APacket.InFlight) FInFlight -= APacket.Payload.size();
  APacket.InFlight = false;
}

// Too large for the path, or lost as any packet may be: either way the probes stay below it.
void TUtpSocket::ProbeLost(TOutPacket& APacket) {
  FPayloadCeiling = std::max(FPayload, APacket.Payload.size() - SackRoom - 1);
  FProbing = false;
  APacket.Probe = false;
}

// How many of FOut AAckNr acknowledges in order; above FOut.size() when it names what we never sent.
size_t TUtpSocket::AckedCount(uint16_t AAckNr) const {
  const uint16_t oldest = static_cast<uint16_t>(FSeqNr - FOut.size());
  return static_cast<uint16_t>(AAckNr - static_cast<uint16_t>(oldest - 1));
}

bool TUtpSocket::AckInRange(uint16_t AAckNr) const { return AckedCount(AAckNr) <= FOut.size(); }

void TUtpSocket::OnAck(const TPacketHeader& AHeader, TClock::time_point ANow) {
  const size_t acked = AckedCount(AHeader.AckNr);
  if (AHeader.TimestampDifference != 0) UpdateDelay(AHeader.TimestampDifference, ANow);
  size_t bytes = 0;
  for (size_t i = 0; i < acked; ++i) {
    Acknowledged(FOut.front(), ANow, bytes);
    FOutBytes -= FOut.front().Payload.size();
    FOut.pop_front();
  }
  // Packets beyond the gap that arrived: FOut[i + 1] is AckNr + 2 + i.
  for (size_t bit = 0; bit < AHeader.SelectiveAck.size() * 8 && bit + 1 < FOut.size(); ++bit)
    if (AHeader.SelectiveAck[bit / 8] & (1u << (bit % 8))) Acknowledged(FOut[bit + 1], ANow, bytes);
  while (!FOut.empty() && FOut.front().Acked) {
    FOutBytes -= FOut.front().Payload.size();
    FOut.pop_front();
  }
  // Any acknowledgement we can place shows the remote side alive, even one that moves nothing (its window
  // may be shut).
  FTimeoutsInRow = 0;

  const bool duplicate = acked == 0 && bytes == 0 && AHeader.Type == TPacketType::State && !FOut.empty() &&
                         AHeader.AckNr == FLastAckNr;
  FDuplicateAcks = duplicate ? FDuplicateAcks + 1 : 0;
  FLastAckNr = AHeader.AckNr;
  // A packet with three acknowledged after it, or the oldest one after three duplicate acknowledgements,
  // is lost. A packet resent that way is lost again when a packet sent a while after the resend has been
  // acknowledged before it (the packets after it in order were mostly sent before the resend).
  const auto reorderWindow = std::clamp(FRtt ? *FRtt / 4 : microseconds(1000), microseconds(1000), microseconds(100000));
  int later = 0;
  for (auto packet = FOut.rbegin(); packet != FOut.rend(); ++packet) {
    if (packet->Acked) {
      ++later;
    } else if (packet->InFlight && (packet->Resent ? FNewestAckedSend > packet->SentAt + reorderWindow : later >= 3)) {
      packet->Resent = true;
      OnLoss(*packet, ANow);
    }
  }
  if (FDuplicateAcks >= 3 && !FOut.empty() && !FOut.front().Resent && FOut.front().InFlight) {
    FOut.front().Resent = true;
    OnLoss(FOut.front(), ANow);
  }
  if (bytes > 0 || acked > 0) {
    GrowWindow(bytes);
    FTimeoutAt = FOut.empty() ? TClock::time_point{} : ANow + FTimeout;
  }
  if (FPeerWindow > 0) FZeroWindowSince = TClock::time_point{};
}

void TUtpSocket::UpdateDelay(uint32_t ADelaySample, TClock::time_point ANow) {
  if (ANow - FMinuteStart >= DelayBucket) {
    FBaseDelay = FMinuteDelay;
    FMinuteDelay.reset();
    FMinuteStart = ANow;
  }
  if (!FMinuteDelay || DelayBelow(ADelaySample, *FMinuteDelay)) FMinuteDelay = ADelaySample;
  const uint32_t base = FBaseDelay && DelayBelow(*FBaseDelay, *FMinuteDelay) ? *FBaseDelay : *FMinuteDelay;
  FQueueDelay = ADelaySample - base;
}

// LEDBAT: the window grows by up to one packet per round trip while the queueing delay is below the target
// and shrinks in proportion as it exceeds it. Until the first loss or the target is reached it doubles per
// round trip (slow start), so a fast path is filled quickly.
void TUtpSocket::GrowWindow(size_t AAckedBytes) {
  if (AAckedBytes == 0) return;
  const double target = static_cast<double>(FOptions.TargetDelay.count());
  const double offTarget = (target - static_cast<double>(FQueueDelay)) / target;
  if (FSlowStart && (offTarget < 0.5 || (FSlowStartLimit > 0 && FCwnd >= FSlowStartLimit))) FSlowStart = false;
  // An application that does not fill the window does not earn a larger one.
  const bool windowUsed = static_cast<double>(FInFlight + AAckedBytes) * 2 >= FCwnd;
  if (FSlowStart) {
    if (windowUsed) FCwnd += static_cast<double>(AAckedBytes);
  } else if (windowUsed || offTarget < 0) {
    FCwnd += offTarget * static_cast<double>(AAckedBytes) * static_cast<double>(FPayload) / FCwnd;
  }
  FCwnd = std::clamp(FCwnd, 2.0 * static_cast<double>(FPayload), MaxCongestionWindow);
}

void TUtpSocket::TimedOut(TClock::time_point ANow) {
  if (FOut.empty()) {
    FTimeoutAt = TClock::time_point{};
    return;
  }
  ++FTimeoutsInRow;
  if (FState == TState::SynSent ? FTimeoutsInRow >= FOptions.MaxSynSends : FTimeoutsInRow > FOptions.MaxTimeoutsInRow) {
    Fail(FState == TState::SynSent ? "no answer to the SYN" : "the remote side stopped answering");
    return;
  }
  FTimeout = std::min(FTimeout * 2, FOptions.MaxTimeout);
  FTimeoutAt = ANow + FTimeout;
  // Everything in flight is taken as lost; the window starts again from its floor and the packets go
  // again, oldest first, as it grows.
  for (TOutPacket& packet : FOut) {
    if (packet.InFlight && packet.Probe) ProbeLost(packet);
    packet.InFlight = false;
  }
  FInFlight = 0;
  FSlowStartLimit = FCwnd / 2;
  FCwnd = 2.0 * static_cast<double>(FPayload);
  FSlowStart = true;
  FLastCutSeq = FSeqNr;
  if (FState == TState::SynSent) Transmit(FOut.front(), ANow);
}

void TUtpSocket::OnData(const TPacket& APacket, TClock::time_point ANow) {
  const TPacketHeader& header = APacket.Header;
  const uint16_t distance = static_cast<uint16_t>(header.SeqNr - FAckNr);
  const bool afterFin = FFinSeq && !SeqBefore(header.SeqNr, *FFinSeq);
  FGotData = true;
  if (distance == 0 || distance > MaxReorder || afterFin || FEndOfStream) {
    // Already here, too far ahead, or after the end: only acknowledged again.
  } else if (distance == 1) {
    // Beyond the window we advertised: dropped, the sender resends once we have read.
    if (Unread() + FReorderBytes + APacket.Payload.size() <= FOptions.ReceiveBufferBytes) {
      FReceived.insert(FReceived.end(), APacket.Payload.begin(), APacket.Payload.end());
      FAckNr = header.SeqNr;
      DeliverInOrder();
    }
  } else if (!FReorder.contains(header.SeqNr) &&
             Unread() + FReorderBytes + APacket.Payload.size() <= FOptions.ReceiveBufferBytes) {
    FReorder.emplace(header.SeqNr, std::vector<uint8_t>(APacket.Payload.begin(), APacket.Payload.end()));
    FReorderBytes += APacket.Payload.size();
  }
  SendState(ANow);
}

void TUtpSocket::DeliverInOrder() {
  for (auto next = FReorder.find(static_cast<uint16_t>(FAckNr + 1)); next != FReorder.end();
       next = FReorder.find(static_cast<uint16_t>(FAckNr + 1))) {
    FReceived.insert(FReceived.end(), next->second.begin(), next->second.end());
    FReorderBytes -= next->second.size();
    FAckNr = next->first;
    FReorder.erase(next);
  }
  if (FFinSeq && static_cast<uint16_t>(FAckNr + 1) == *FFinSeq) {
    FAckNr = *FFinSeq;
    FEndOfStream = true;
    // Packets the sender numbered after its FIN are not kept.
    FReorder.clear();
    FReorderBytes = 0;
  }
}

}  // namespace UTP
