/*
 * Routes each uTP datagram of a shared UDP socket to the stream keyed by its sender's address and
 * connection id, makes streams for local dials and for admitted SYNs, and ticks every stream from
 * one timer thread. FLock guards the stream map, the accept handler, the SYN token bucket and the
 * stopping flag. Streams are called outside it, after a lookup or a snapshot, so their sends and
 * event callbacks run without it. Outgoing datagrams pass through the shared TLink, which the
 * destructor empties last, so streams still held elsewhere then send nothing.
 */
#include "UTP.Multiplexer.h"

#include <random>
#include <vector>

#include "Common.Log.h"

namespace UTP {

void TUtpMultiplexer::TLink::Send(const Net::TSocketAddress& ATo, std::span<const uint8_t> AData, bool AWhole) {
  std::lock_guard lock(Lock);
  // Emptied by the destructor; from then on every send is dropped here.
  if (!SendTo) return;
  try {
    SendTo(ATo, AData, AWhole);
  } catch (const std::exception& error) {
    // A datagram that cannot leave is lost like any other; the stream resends or gives up.
    ZT_LOG(Peer, Debug, "uTP datagram to ", ATo, " not sent: ", error.what());
  }
}

TUtpMultiplexer::TUtpMultiplexer(TSendTo ASendTo, const TUtpOptions& AOptions)
    : FOptions(AOptions), FLink(std::make_shared<TLink>()) {
  FLink->SendTo = std::move(ASendTo);
  // Started in the body, once every member is initialised, since Run reads FLock, FStreams and
  // FStopping at once.
  FTimer = std::thread([this] { Run(); });
}

TUtpMultiplexer::~TUtpMultiplexer() {
  std::map<TKey, std::shared_ptr<TUtpSocket>> streams;
  {
    std::lock_guard lock(FLock);
    FStopping = true;
    // The map is moved out under the lock so that Abort, which sends, runs without FLock and Run
    // finds nothing left to tick.
    streams.swap(FStreams);
  }
  FWake.notify_all();
  // Once joined, no tick can reach a stream while it is being aborted.
  FTimer.join();
  // Each remote side learns that its stream is gone before the link is cut.
  for (auto& [key, stream] : streams) stream->Abort();
  std::lock_guard lock(FLink->Lock);
  // Cleared under the link's lock: a Send already running finishes first, and later ones find no
  // function.
  FLink->SendTo = nullptr;
}

void TUtpMultiplexer::SetOnAccept(TOnAccept AOnAccept) {
  std::lock_guard lock(FLock);
  FOnAccept = std::move(AOnAccept);
}

size_t TUtpMultiplexer::StreamCount() const {
  std::lock_guard lock(FLock);
  return FStreams.size();
}

std::shared_ptr<TUtpSocket> TUtpMultiplexer::MakeStream(const Net::TSocketAddress& ARemote, uint16_t ARecvId,
                                                        uint16_t ASendId) {
  // Held weakly, so a stream outliving the multiplexer finds the link gone or empty and sends
  // nothing.
  std::weak_ptr<TLink> link = FLink;
  auto send = [link, ARemote](std::span<const uint8_t> AData, bool AWhole) {
    if (const auto alive = link.lock()) alive->Send(ARemote, AData, AWhole);
  };
  return std::make_shared<TUtpSocket>(ARemote, ARecvId, ASendId, std::move(send), FOptions);
}

std::shared_ptr<TUtpSocket> TUtpMultiplexer::CreateStream(const Net::TSocketAddress& ARemote) {
  // One generator per calling thread, seeded once, so callers share no generator state.
  thread_local std::mt19937 random{std::random_device{}()};
  std::shared_ptr<TUtpSocket> stream;
  {
    std::lock_guard lock(FLock);
    if (FStopping) throw Net::EConnectionClosed("uTP is shut down");
    if (FStreams.size() >= MaxStreams) throw Net::ESocketError("Too many uTP streams");
    const std::string remote = ARemote.ToString();
    uint16_t id = 0;
    // Draws until the id is free for this remote; with at most MaxStreams streams a free id always
    // exists.
    do {
      id = static_cast<uint16_t>(random());
    } while (FStreams.contains({remote, id}));
    // We receive on the id of our SYN and send on the next one; the remote side does the reverse.
    stream = MakeStream(ARemote, id, static_cast<uint16_t>(id + 1));
    // Keyed by the receive id, because that is the id the remote side's packets carry.
    FStreams.emplace(TKey{remote, id}, stream);
  }
  // Wakes Run if it sleeps on an empty map.
  FWake.notify_all();
  return stream;
}

// A token bucket, called with FLock held: at 50 a second, 0.1 s since the last SYN adds 5 tokens
// (capped at 50). With 0.3 tokens left, 0.01 s adds 0.5, giving 0.8, so the SYN is refused. The
// half-open count scans all streams on each call.
bool TUtpMultiplexer::AdmitSyn(TClock::time_point ANow) {
  const double elapsed = std::chrono::duration<double>(ANow - FSynRefill).count();
  FSynRefill = ANow;
  FSynTokens = std::min(SynsPerSecond, FSynTokens + elapsed * SynsPerSecond);
  if (FSynTokens < 1 || FStreams.size() >= MaxStreams) return false;
  size_t halfOpen = 0;
  for (const auto& [key, stream] : FStreams) halfOpen += stream->HalfOpen() ? 1 : 0;
  if (halfOpen >= MaxHalfOpen) return false;
  FSynTokens -= 1;
  return true;
}

bool TUtpMultiplexer::Receive(const Net::TSocketAddress& AFrom, std::span<const uint8_t> AData) {
  // False lets the caller hand the datagram to another protocol on the socket.
  if (!IsUtpDatagram(AData)) return false;
  TPacket packet;
  try {
    packet = ParsePacket(AData);
  } catch (const EBadPacket& error) {
    ZT_LOG(Peer, Debug, "uTP datagram from ", AFrom, " dropped: ", error.what());
    // It looked like uTP, so it counts as taken even though it is dropped.
    return true;
  }
  const TClock::time_point now = TClock::now();
  const std::string remote = AFrom.ToString();
  const bool syn = packet.Header.Type == TPacketType::Syn;
  // A SYN carries the id the dialler receives on; its stream here receives on the next one.
  const TKey key{remote, static_cast<uint16_t>(packet.Header.ConnectionId + (syn ? 1 : 0))};
  std::shared_ptr<TUtpSocket> stream;
  TOnAccept onAccept;
  {
    std::lock_guard lock(FLock);
    if (FStopping) return true;
    // A repeated SYN lands here too, because its key matches, and goes to OnPacket.
    if (const auto found = FStreams.find(key); found != FStreams.end()) {
      stream = found->second;
    } else if (syn && FOnAccept) {
      if (!AdmitSyn(now)) {
        ZT_LOG(Peer, Debug, "uTP SYN from ", AFrom, " refused: too many new streams");
        return true;
      }
      stream = MakeStream(AFrom, key.second, packet.Header.ConnectionId);
      stream->Accept(packet.Header, now);
      FStreams.emplace(key, stream);
      onAccept = FOnAccept;
    } else {
      // No stream of that sender has that id: forged, or of a stream long gone.
      return true;
    }
  }
  // The handler and the packet both run outside FLock; an accepted SYN is consumed by Accept and
  // never reaches OnPacket.
  if (onAccept) {
    FWake.notify_all();
    onAccept(stream);
  } else {
    stream->OnPacket(packet, now);
  }
  return true;
}

void TUtpMultiplexer::Run() {
  std::unique_lock lock(FLock);
  while (!FStopping) {
    // Asleep while there is no stream; a tick every TickInterval while there are.
    if (FStreams.empty()) {
      FWake.wait(lock, [this] { return FStopping || !FStreams.empty(); });
      continue;
    }
    // Only FStopping ends this wait early; a new stream just waits for the next tick.
    FWake.wait_for(lock, TickInterval, [this] { return FStopping; });
    if (FStopping) break;
    std::vector<std::shared_ptr<TUtpSocket>> streams;
    streams.reserve(FStreams.size());
    for (const auto& [key, stream] : FStreams) streams.push_back(stream);
    // Unlocked so that ticks, which send and fire callbacks, do not block Receive or CreateStream.
    lock.unlock();
    const TClock::time_point now = TClock::now();
    for (const auto& stream : streams) stream->OnTick(now);
    lock.lock();
    // Streams leave the map only here, so one closed by a packet is removed at the next tick.
    std::erase_if(FStreams, [](const auto& AEntry) { return AEntry.second->Finished(); });
  }
}

}  // namespace UTP
