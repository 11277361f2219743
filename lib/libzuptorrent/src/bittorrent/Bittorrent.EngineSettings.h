#pragma once
// The engine-wide values that its transfers, its dialling and its trackers read: one immutable snapshot,
// shared by all, that the engine replaces as a whole on a change. A reader takes the snapshot of the moment
// and reads it without a lock; a change never touches a snapshot that is out, so the values a reader took
// together always belong together.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Basic.UniString.h"
#include "Bittorrent.h"

namespace Bittorrent {

struct TEngineSettings {
  // Our peer id, 20 bytes.
  Basic::TUniString ClientID;
  // The port announced to peers and trackers (see IBittorrent::GetListenPort).
  uint16_t ListenPort = 0;
  // The local address that peer connections and tracker requests leave from; empty: the system's choice.
  std::string BindAddress;
  // The trackers' proxy; with P2PProxy also the peers'; none: direct.
  Proxy::IProxyPtr Proxy;
  bool P2PProxy = false;
  // The transports peers connect over, and the encryption of their connections (see IBittorrent).
  bool UseTcp = true;
  bool UseUtp = true;
  TEncryptionPolicy Encryption = TEncryptionPolicy::Allowed;
  // Minutes that a transfer refuses the address of a peer it dropped for a fault.
  int32_t PeerBlackListMinutes = 10;
};

using TEngineSettingsPtr = std::shared_ptr<const TEngineSettings>;

// Holds the current snapshot. Its mutex is innermost: any thread may read or change it under any lock.
class TEngineSettingsSource {
public:
  explicit TEngineSettingsSource(TEngineSettings AInitial)
      : FCurrent(std::make_shared<const TEngineSettings>(std::move(AInitial))) {}

  TEngineSettingsPtr Get() const {
    std::lock_guard lock(FLock);
    return FCurrent;
  }
  // Puts a copy of the current snapshot with AChange applied in its place; AChange runs under the mutex, so
  // that two changes at once both hold.
  void Change(const std::function<void(TEngineSettings&)>& AChange) {
    std::lock_guard lock(FLock);
    auto next = std::make_shared<TEngineSettings>(*FCurrent);
    AChange(*next);
    FCurrent = std::move(next);
  }

private:
  mutable std::mutex FLock;
  TEngineSettingsPtr FCurrent;
};

using TEngineSettingsSourcePtr = std::shared_ptr<TEngineSettingsSource>;

}  // namespace Bittorrent
