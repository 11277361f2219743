#pragma once
// How the engine dials peers: over TCP, over uTP, or over one and then the other. Both transports are on by
// default; a peer that a peer exchange names as preferring uTP is tried over uTP first, any other over TCP
// first, and a connection whose first transport fails before the peer's handshake has arrived tries the
// other (peers that take only uTP accept a TCP connection and close it at once).
//
// Encryption is the transport's own business: each connection, over either transport, runs the encryption
// handshake as the policy asks once it has dialled, and under Allowed dials its own transport again in
// plaintext when the peer hangs up on the encrypted attempt; only a connection that then fails falls back
// to the other transport.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Bittorrent.Connection.h"
#include "Bittorrent.EngineSettings.h"
#include "Bittorrent.Utp.h"
#include "Common.TimeUtils.h"

namespace Bittorrent {

// An outgoing connection over its first transport until that fails before the remote handshake has
// arrived (dialling fails, or the remote side closes or does not answer during the handshake); it then
// dials the second and writes again what it wrote before the answer (our handshake). Its counter is the
// parent of both transports' counters.
class TFallbackConnection : public IConnection {
public:
  using TMake = std::function<IConnectionPtr()>;
  // AMakeSecond makes the second connection when it is needed (nothing is held before).
  TFallbackConnection(IConnectionPtr AFirst, TMake AMakeSecond);

  const std::string& GetHost() const override { return FHost; }
  uint16_t GetPort() const override { return FPort; }
  Net::TIPVersion GetIPVersion() const override { return FIPVersion; }
  bool GetConnected() const override { return Current()->GetConnected(); }
  TConnectionType GetConnectionType() const override { return ctOutgoing; }
  bool GetOverUtp() const override { return Current()->GetOverUtp(); }
  ICounterPtr GetCounter() const override { return FCounter; }
  void Connect() override;
  void Disconnect() override;
  void SendMessage(const IMessagePtr& AMessage) override;
  void SendMessages(const std::vector<IMessagePtr>& AMessages) override;
  // Past the remote handshake (no fallback is left), on the connection in use.
  bool WriteMessages(const std::vector<IMessagePtr>& AMessages) override { return Current()->WriteMessages(AMessages); }
  bool FlushWrite() override { return Current()->FlushWrite(); }
  bool HasUnsent() const override { return Current()->HasUnsent(); }
  bool WriteOverdue() const override { return Current()->WriteOverdue(); }
  IMessagePtr ReceiveMessage(bool AHandshake) override;
  bool HasReceived() const override { return Current()->HasReceived(); }
  IReadinessWatchPtr WatchReadable(Common::TThreadPool& APool, Common::TThreadPool::TReadyFunc AOnReady) override;
  // The connection in use: the first, or the second after a fallback.
  IConnectionPtr Current() const;

private:
  // Gives up the current connection for the second after AError; false when there is no second (used
  // already, the handshake was answered, or we disconnected).
  bool FallBack(const std::string& AError);
  // Dials the second connection and writes what the first had written.
  void Redo();
  void Write(const std::vector<IMessagePtr>& AMessages);

  const std::string FHost;
  const uint16_t FPort;
  const Net::TIPVersion FIPVersion;
  const ICounterPtr FCounter;
  const ICounterAccessPtr FCounterAccess;
  mutable std::mutex FLock;  // the fields below
  IConnectionPtr FCurrent;
  TMake FMakeSecond;                 // empty once there is no fallback left
  std::vector<IMessagePtr> FWritten;  // before the remote handshake arrived
  bool FClosed = false;
};

// The pace of outgoing dials across the engine: one every 1000 / DialsPerSecond ms. Many transfers starting
// at once (a restart, a tracker answering each) would otherwise dial all their peers in the same moment,
// each on a thread of its own; a listener's short accept queue (libtorrent's holds 5) drops most of such a
// burst, the connections it half-took stall in their handshakes, and their redials back off for minutes.
// libtorrent dials at the same pace by default.
class TDialPacing {
public:
  static constexpr int32_t DialsPerSecond = 30;
  static constexpr std::chrono::microseconds Interval{1000000 / DialsPerSecond};

  // Whether a dial may start at ANow; true takes the turn.
  bool TryTake(Common::TTimePoint ANow);

private:
  std::mutex FLock;
  Common::TTimePoint FNext{};  // the earliest start of the next dial
};

// The engine's connection factory. It dials with the transports and the encryption policy of the engine's
// settings at the moment, so that a change acts on the connections made afterwards; uTP needs the
// transport's socket and is never used through a proxy (which carries TCP only).
class TDialFactory : public IConnectionFactory {
public:
  // The peers remembered as preferring uTP, oldest forgotten first.
  static constexpr size_t MaxPreferringUtp = 4096;

  TDialFactory(std::weak_ptr<TUtpTransport> AUtp, std::shared_ptr<const TEngineSettingsSource> ASettings,
               const TConnectionTimeouts& ATimeouts = {});
  // Raises ESocketError when neither transport may dial the target.
  IConnectionPtr CreateOutgoing(const TDialTarget& ATarget) override;
  void NotePrefersUtp(const std::string& AHost, uint16_t APort) override;
  // Paced by TDialPacing.
  bool TakeDialTurn() override;

private:
  bool PrefersUtp(const std::string& AHost, uint16_t APort) const;

  const std::weak_ptr<TUtpTransport> FUtp;
  const std::shared_ptr<const TEngineSettingsSource> FSettings;
  const TConnectionTimeouts FTimeouts;
  TDialPacing FPacing;
  mutable std::mutex FLock;
  std::set<std::pair<std::string, uint16_t>> FPreferringUtp;
  std::deque<std::pair<std::string, uint16_t>> FPreferringOrder;  // oldest first
};

}  // namespace Bittorrent
