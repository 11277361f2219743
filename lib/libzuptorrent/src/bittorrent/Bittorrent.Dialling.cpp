/*
 * Wraps an outgoing peer connection so that a failure before the peer's handshake arrives redials
 * over the other transport. It also paces those dials and builds them. TFallbackConnection keeps
 * the connection in use under FLock and records what is written while a second transport is still
 * possible. On a failure in Connect, Write or the handshake read it swaps to the second through
 * FallBack and replays through Redo. TDialFactory reads the engine settings on each call to pick
 * TCP, uTP or both, and orders both by a bounded set of peers noted as preferring uTP. TDialPacing
 * hands out one dial turn per interval.
 */
#include "Bittorrent.Dialling.h"

#include "Common.Log.h"
#include "Net.Resolver.h"

namespace Bittorrent {

// --- TFallbackConnection ---

TFallbackConnection::TFallbackConnection(IConnectionPtr AFirst, TMake AMakeSecond)
    : FHost(AFirst->GetHost()),
      FPort(AFirst->GetPort()),
      FIPVersion(AFirst->GetIPVersion()),
      FCounter(std::make_shared<TCounter>()),
      FCounterAccess(std::dynamic_pointer_cast<ICounterAccess>(FCounter)),
      FCurrent(std::move(AFirst)),
      FMakeSecond(std::move(AMakeSecond)) {
  // The first transport's counter becomes a child of FCounter, and FallBack adds the second's, so
  // the counter GetCounter returns stays the same across a fallback.
  FCounterAccess->AddChildCounter(FCurrent->GetCounter());
}

IConnectionPtr TFallbackConnection::Current() const {
  std::lock_guard lock(FLock);
  return FCurrent;
}

void TFallbackConnection::Disconnect() {
  IConnectionPtr current;
  {
    std::lock_guard lock(FLock);
    // Setting the flag and clearing the factory under the lock stop a concurrent FallBack from
    // keeping a second connection; the blocking Disconnect runs after the lock is released.
    FClosed = true;
    FMakeSecond = nullptr;
    current = FCurrent;
  }
  current->Disconnect();
}

bool TFallbackConnection::FallBack(const std::string& AError) {
  TMake make;
  IConnectionPtr failed;
  {
    std::lock_guard lock(FLock);
    // Taking and clearing FMakeSecond under the lock makes the fallback one-shot: a second
    // failure, or a call racing this one, finds it empty and returns false.
    if (FClosed || !FMakeSecond) return false;
    make = std::move(FMakeSecond);
    FMakeSecond = nullptr;
    failed = FCurrent;
  }
  // The failed connection is closed before the second is made, both outside the lock since either
  // may block.
  failed->Disconnect();
  IConnectionPtr second;
  try {
    second = make();
  } catch (const std::exception& error) {
    ZT_LOG(Peer, Debug, "peer ", FHost, ":", FPort, " has no second transport: ", error.what());
    return false;
  }
  ZT_LOG(Peer, Debug, "peer ", FHost, ":", FPort, " failed (", AError, "): trying the other transport");
  FCounterAccess->AddChildCounter(second->GetCounter());
  std::lock_guard lock(FLock);
  // Disconnect may have run while make() dialled without the lock, so the flag is checked again
  // and a connection made after closing is dropped instead of installed.
  if (FClosed) {
    second->Disconnect();
    return false;
  }
  FCurrent = std::move(second);
  return true;
}

void TFallbackConnection::Redo() {
  std::vector<IMessagePtr> written;
  {
    std::lock_guard lock(FLock);
    // The record is copied so the replay can send without holding FLock.
    written = FWritten;
  }
  // Current() here is the connection FallBack just installed, so this dials the second transport
  // and replays what the first had written.
  const IConnectionPtr current = Current();
  current->Connect();
  if (!written.empty()) current->SendMessages(written);
}

void TFallbackConnection::Connect() {
  try {
    Current()->Connect();
  } catch (const std::exception& error) {
    // With no fallback left, the original exception propagates unchanged.
    if (!FallBack(error.what())) throw;
    Redo();
  }
}

void TFallbackConnection::Write(const std::vector<IMessagePtr>& AMessages) {
  {
    std::lock_guard lock(FLock);
    // Messages are kept only while a fallback remains; once the handshake arrived or a fallback
    // happened, FMakeSecond is empty and nothing accumulates.
    if (FMakeSecond) FWritten.insert(FWritten.end(), AMessages.begin(), AMessages.end());
  }
  try {
    Current()->SendMessages(AMessages);
  } catch (const std::exception& error) {
    if (!FallBack(error.what())) throw;
    Redo();
  }
}

void TFallbackConnection::SendMessage(const IMessagePtr& AMessage) { Write({AMessage}); }

void TFallbackConnection::SendMessages(const std::vector<IMessagePtr>& AMessages) { Write(AMessages); }

// Once the remote handshake is in, the connection stays with its transport.
IMessagePtr TFallbackConnection::ReceiveMessage(bool AHandshake) {
  if (!AHandshake) return Current()->ReceiveMessage(false);
  std::string failure;
  try {
    if (IMessagePtr message = Current()->ReceiveMessage(true)) {
      std::lock_guard lock(FLock);
      // The handshake ends any fallback: the factory and the record of writes are dropped, so
      // later failures surface as they are.
      FMakeSecond = nullptr;
      FWritten.clear();
      return message;
    }
    failure = "no handshake";
  } catch (const Net::ESocketError& error) {
    // Only a transport that failed is worth another try: a peer that answered with something other than a
    // handshake is there and is judged as it is.
    failure = error.what();
    if (!FallBack(failure)) throw;
    Redo();
    // The retry runs on the second connection; FallBack cleared FMakeSecond, so a failure there
    // throws or returns null instead of recursing again.
    return ReceiveMessage(true);
  }
  // A null handshake with no fallback left is returned as null rather than thrown.
  if (!FallBack(failure)) return nullptr;
  Redo();
  return ReceiveMessage(true);
}

IReadinessWatchPtr TFallbackConnection::WatchReadable(Common::TThreadPool& APool,
                                                      Common::TThreadPool::TReadyFunc AOnReady) {
  return Current()->WatchReadable(APool, std::move(AOnReady));
}

// --- TDialPacing ---

// A turn left unused (no dial waited) is not saved up: a burst after a quiet spell is paced like any other.
bool TDialPacing::TryTake(Common::TTimePoint ANow) {
  std::lock_guard lock(FLock);
  // Example: Interval is 1000000 / 30 = 33333 µs; a turn taken at 0 sets FNext to 33333 µs, a call
  // at 20 ms is refused, one at 40 ms succeeds and sets FNext to 73333 µs, counted from that call.
  if (ANow < FNext) return false;
  FNext = ANow + Interval;
  return true;
}

// --- TDialFactory ---

TDialFactory::TDialFactory(std::weak_ptr<TUtpTransport> AUtp, std::shared_ptr<const TEngineSettingsSource> ASettings,
                           const TConnectionTimeouts& ATimeouts)
    : FUtp(std::move(AUtp)), FSettings(std::move(ASettings)), FTimeouts(ATimeouts) {
  ZT_ASSERT(FSettings);
}

IConnectionPtr TDialFactory::CreateOutgoing(const TDialTarget& ATarget) {
  const std::shared_ptr<TUtpTransport> transport = FUtp.lock();
  const TEngineSettingsPtr settings = FSettings->Get();
  // uTP is used only when enabled, with no proxy, a transport still alive and a bound port.
  const bool utp = settings->UseUtp && !ATarget.Proxy && transport && transport->GetPort() != 0;
  const bool tcp = settings->UseTcp;
  if (!utp && !tcp)
    throw Net::ESocketError("Neither TCP nor uTP may dial " + ATarget.Host + ":" + std::to_string(ATarget.Port));
  const TOutgoingEncryption encryption{settings->Encryption, ATarget.InfoHash};
  // Both makers capture the target by value so the fallback can run them after this call has
  // returned.
  const auto makeTcp = [target = ATarget, timeouts = FTimeouts, encryption]() -> IConnectionPtr {
    return std::make_shared<TOutgoingConnection>(target.Host, target.Port, target.Proxy, target.IPVersion, timeouts,
                                                 target.LocalAddress, encryption);
  };
  const auto makeUtp = [target = ATarget, weak = FUtp, encryption]() -> IConnectionPtr {
    const std::shared_ptr<TUtpTransport> alive = weak.lock();
    // The lambda holds only a weak reference; if uTP has shut down it throws, which FallBack logs
    // and treats as no second transport.
    if (!alive) throw Net::EConnectionClosed("uTP is shut down");
    return alive->CreateOutgoing(Net::ResolveOne(target.Host, target.Port, target.IPVersion), encryption);
  };
  if (!utp) return makeTcp();
  if (!tcp) return makeUtp();
  // With both transports on, the preferred one is dialled now and the other is kept as the second,
  // made only on a fallback.
  if (PrefersUtp(ATarget.Host, ATarget.Port)) return std::make_shared<TFallbackConnection>(makeUtp(), makeTcp);
  return std::make_shared<TFallbackConnection>(makeTcp(), makeUtp);
}

bool TDialFactory::TakeDialTurn() { return FPacing.TryTake(Common::Now()); }

void TDialFactory::NotePrefersUtp(const std::string& AHost, uint16_t APort) {
  std::lock_guard lock(FLock);
  // A repeated note changes nothing, not even the entry's age.
  if (!FPreferringUtp.emplace(AHost, APort).second) return;
  FPreferringOrder.emplace_back(AHost, APort);
  // The deque keeps insertion order, so once MaxPreferringUtp (4096) entries are exceeded the
  // oldest is erased from the set too; the 4097th new peer evicts the first.
  if (FPreferringOrder.size() <= MaxPreferringUtp) return;
  FPreferringUtp.erase(FPreferringOrder.front());
  FPreferringOrder.pop_front();
}

bool TDialFactory::PrefersUtp(const std::string& AHost, uint16_t APort) const {
  std::lock_guard lock(FLock);
  return FPreferringUtp.contains({AHost, APort});
}

}  // namespace Bittorrent
