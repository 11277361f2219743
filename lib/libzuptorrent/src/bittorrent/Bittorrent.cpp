#include "Bittorrent.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <iterator>
#include <set>
#include <utility>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "Basic.Path.h"
#include "Bittorrent.Counter.h"
#include "Bittorrent.Dialling.h"
#include "Bittorrent.EngineSettings.h"
#include "Bittorrent.LocalDiscovery.h"
#include "Bittorrent.MagnetLink.h"
#include "Bittorrent.MetaFile.h"
#include "Bittorrent.Peer.h"
#include "Bittorrent.Seeding.h"
#include "Bittorrent.Server.h"
#include "Bittorrent.Tracker.DHT.h"
#include "Bittorrent.Tracker.HTTP.h"
#include "Bittorrent.Tracker.HTTPS.h"
#include "Bittorrent.Tracker.UDP.h"
#include "Bittorrent.Utp.h"
#include "Common.Locked.h"
#include "Common.Log.h"
#include "Common.ThreadPool.h"
#include "DHT.Engine.h"
#include "DHT.Messages.MessageLoop.h"
#include "Net.Resolver.h"

namespace Bittorrent {

namespace {

// The position of AValue in ATable, or -1.
template <size_t N>
int32_t TablePosition(const std::array<uint8_t, N>& ATable, int64_t AValue) {
  auto it = std::find_if(ATable.begin(), ATable.end(), [AValue](uint8_t AEntry) { return AEntry == AValue; });
  return it == ATable.end() ? -1 : static_cast<int32_t>(std::distance(ATable.begin(), it));
}

constexpr std::array<uint8_t, 16> MessageIDs = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 20, 13, 14, 15, 16, 17};
constexpr std::array<uint8_t, 3> MetadataMessageTypes = {0, 1, 2};
constexpr std::array<uint8_t, 2> CommentMessageTypes = {0, 1};

template <typename TException, typename TEnum, size_t N>
TEnum FromTable(const std::array<uint8_t, N>& ATable, int64_t AValue) {
  int32_t position = TablePosition(ATable, AValue);
  if (position < 0) throw TException(Basic::Format("Invalid value %lld", static_cast<long long>(AValue)));
  return static_cast<TEnum>(position);
}

}  // namespace

TMessageType MessageTypeFromWire(int64_t AValue) {
  return FromTable<EParseMessageIDException, TMessageType>(MessageIDs, AValue);
}

TMetadataMessageType MetadataMessageTypeFromWire(int64_t AValue) {
  return FromTable<EParseMetadataMessageTypeException, TMetadataMessageType>(MetadataMessageTypes, AValue);
}

TCommentMessageType CommentMessageTypeFromWire(int64_t AValue) {
  return FromTable<EParseCommentMessageTypeException, TCommentMessageType>(CommentMessageTypes, AValue);
}

TRate RateFromWire(int64_t AValue) {
  if (AValue < 0 || AValue > MaxRate)
    throw EParseRateException(Basic::Format("Invalid value %lld", static_cast<long long>(AValue)));
  return static_cast<TRate>(AValue);
}

bool FilePriorityFromWire(int64_t AValue, TFilePriority& ATarget) {
  if (AValue < fpSkip || AValue > fpImmediate) return false;
  ATarget = static_cast<TFilePriority>(AValue);
  return true;
}

uint8_t MessageTypeToWire(TMessageType AType) { return MessageIDs.at(static_cast<size_t>(AType)); }

std::vector<std::string> SeedingStateNames(TSeedingStates AStates) {
  static const char* const Names[] = {"metadata", "active", "checking", "downloading",
                                      "paused",   "completed", "corrupted", "error"};
  std::vector<std::string> names;
  for (int state = ssHaveMetadata; state <= ssError; ++state)
    if (AStates.Contains(static_cast<TSeedingState>(state))) names.push_back(Names[state]);
  return names;
}

std::string SeedingStateText(TSeedingStates AStates) {
  std::string text;
  for (const std::string& name : SeedingStateNames(AStates)) text += (text.empty() ? "" : ",") + name;
  return text.empty() ? "stopped" : text;
}

// ---------------------------------------------------------------------------------------------------------
// The engine

namespace {

using TEngineClock = std::chrono::steady_clock;

int64_t MinutesSince(TEngineClock::time_point AThen) {
  return std::chrono::duration_cast<std::chrono::minutes>(TEngineClock::now() - AThen).count();
}

// A private torrent gets its peers from its trackers alone: it is neither announced on the local network
// nor given the peers announced there. A magnet link's torrent counts as public until its metadata says.
bool LocalDiscoveryAllowed(const ISeeding& ASeeding) {
  const IMetaFilePtr metafile = ASeeding.GetMetafile();
  return !metafile || !metafile->PrivateTorrent();
}

}  // namespace

// The lanes' passes use the engine without owning it, so that the engine is never released, and so
// destroyed, on a lane's own thread (where its destruction would wait for that very lane). Destruction
// closes the lanes and waits for the pass that is running; passes still queued then find them closed.
struct TBittorrent::TLane {
  std::mutex Lock;
  std::condition_variable Idle;
  bool Closed = false;
  int32_t Running = 0;

  bool Enter() {
    std::lock_guard lock(Lock);
    if (Closed) return false;
    ++Running;
    return true;
  }
  void Leave() {
    std::lock_guard lock(Lock);
    if (--Running == 0) Idle.notify_all();
  }
  void Close() {
    std::unique_lock lock(Lock);
    Closed = true;
    Idle.wait(lock, [this] { return Running == 0; });
  }
};

// Incoming connections whose handshake is under way. Shutdown closes them, which ends their waits at
// once, and refuses every later one.
struct TBittorrent::THandshakes {
  std::mutex Lock;
  std::set<IConnectionPtr> Open;
  bool Closed = false;

  bool Add(const IConnectionPtr& AConnection) {
    std::lock_guard lock(Lock);
    if (Closed) return false;
    Open.insert(AConnection);
    return true;
  }
  void Remove(const IConnectionPtr& AConnection) {
    std::lock_guard lock(Lock);
    Open.erase(AConnection);
  }
  void Close() {
    std::lock_guard lock(Lock);
    Closed = true;
    for (const IConnectionPtr& connection : Open) connection->Disconnect();
  }
};

Basic::TUniString TBittorrent::GenerateUniqueID(const std::string& APrefix) {
  uint8_t guid[16];
  ZT_ASSERT(RAND_bytes(guid, sizeof guid) == 1);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(guid, sizeof guid, digest);
  for (size_t i = 0; i < APrefix.size() && i < sizeof digest; ++i) digest[i] = static_cast<uint8_t>(APrefix[i]);
  return Basic::TUniString(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {

// The settings an engine starts with; an empty AClientID gets a generated one.
TEngineSettings InitialSettings(const Basic::TUniString& AClientID, uint16_t AListenPort, const std::string& ABindAddress) {
  TEngineSettings settings;
  settings.ListenPort = AListenPort;
  settings.BindAddress = ABindAddress;
  settings.ClientID = AClientID.Empty() ? TBittorrent::GenerateUniqueID("ZT-") : AClientID;
  settings.PeerBlackListMinutes = TBittorrent::SeedingBlackListTime;
  return settings;
}

}  // namespace

TBittorrent::TBittorrent(const Basic::TUniString& AClientID, uint16_t AListenPort, const std::string& ABindAddress)
    : FThreads(std::make_unique<Common::TThreadPool>(0, 10)),
      FSettings(std::make_shared<TEngineSettingsSource>(InitialSettings(AClientID, AListenPort, ABindAddress))),
      FFolders(std::make_shared<TFolderClaims>()),
      FLane(std::make_shared<TLane>()),
      FHandshakes(std::make_shared<THandshakes>()) {
  auto counter = std::make_shared<TSpeedCounter>();
  FCounter = counter;
  FCounterAccess = counter;
  FSpeedThrottler = counter;
  auto server = std::make_shared<TServer>();
  server->SetDefaultPort(AListenPort);
  if (!ABindAddress.empty())
    server->SetBindings({TSocketBinding{ABindAddress, AListenPort,
                                        Net::TSocketAddress::FromNumeric(ABindAddress, AListenPort).IPVersion(), 0, 0}});
  FListener = server;
  FUtp = std::make_shared<TUtpTransport>();
  FDialFactory = std::make_shared<TDialFactory>(FUtp, FSettings);
}

// Nothing here waits for a remote side: incoming handshakes, peer connections (dialling, in the handshake or
// connected) and tracker requests are closed or aborted first, so that the pool's work ends within about a
// second (a tracker request notices its abort within that) whatever the peers and trackers do.
TBittorrent::~TBittorrent() {
  Stop();
  FHandshakes->Close();
  FLane->Close();
  if (FOnTerminate) FOnTerminate(*this);
  TSeedingMap seedings;
  {
    TLock lock(FLock);
    seedings.swap(FSeedings);
    FQueue.clear();
    FWorking.clear();
    FBlackList.clear();
  }
  // The application may hold transfers beyond the engine: their network work ends here all the same.
  for (const auto& [hash, seeding] : seedings) {
    for (const ITrackerPtr& tracker : seeding->GetTrackers()) tracker->Abort();
    for (const IPeerPtr& peer : seeding->GetPeers()) peer->Disconnect();
    if (const auto transfer = std::dynamic_pointer_cast<TSeeding>(seeding)) transfer->CloseWebSeeds();
  }
  seedings.clear();  // lets the DHT trackers go: their lookups end at their next turn
  FListener.reset();
  FUtp.reset();  // resets its streams while its socket (the DHT's, if shared) is still there
  FThreads.reset();  // waits for the work still running on the pool
  FDHTEngine.reset();  // after the pool: no lookup or pass uses it any more
}

TSeedingMap TBittorrent::GetSeedings() const {
  TLock lock(FLock);
  return FSeedings;
}

std::vector<ISeedingPtr> TBittorrent::GetQueue() const {
  TLock lock(FLock);
  return FQueue;
}

int32_t TBittorrent::GetBlackListTime() const {
  TLock lock(FLock);
  return FBlackListTime;
}

void TBittorrent::SetBlackListTime(int32_t AValue) {
  ZT_ASSERT(AValue >= 0);
  TLock lock(FLock);
  FBlackListTime = AValue;
}

int32_t TBittorrent::GetDownloadsLimit() const {
  TLock lock(FLock);
  return FDownloadsLimit;
}

void TBittorrent::SetDownloadsLimit(int32_t AValue) {
  ZT_ASSERT(AValue >= 0);
  TLock lock(FLock);
  FDownloadsLimit = AValue;
  WakeLoop();
}

TEngineSettingsPtr TBittorrent::Settings() const { return FSettings->Get(); }

Basic::TUniString TBittorrent::GetClientID() const { return Settings()->ClientID; }

Proxy::IProxyPtr TBittorrent::GetProxy() const { return Settings()->Proxy; }

void TBittorrent::SetProxy(const Proxy::IProxyPtr& AProxy) {
  FSettings->Change([&](TEngineSettings& ASettings) { ASettings.Proxy = AProxy; });
}

bool TBittorrent::GetP2PProxy() const { return Settings()->P2PProxy; }

void TBittorrent::SetP2PProxy(bool AValue) {
  FSettings->Change([&](TEngineSettings& ASettings) { ASettings.P2PProxy = AValue; });
}

bool TBittorrent::GetLocalDiscovery() const {
  TLock lock(FLock);
  return FLocalDiscoveryOn;
}

void TBittorrent::SetLocalDiscovery(bool AValue) {
  {
    TLock lock(FLock);
    FLocalDiscoveryOn = AValue;
  }
  UpdateLocalDiscovery();
}

bool TBittorrent::GetUseTcp() const { return Settings()->UseTcp; }

void TBittorrent::SetUseTcp(bool AValue) {
  FSettings->Change([&](TEngineSettings& ASettings) { ASettings.UseTcp = AValue; });
}

bool TBittorrent::GetUseUtp() const { return Settings()->UseUtp; }

TEncryptionPolicy TBittorrent::GetEncryptionPolicy() const { return Settings()->Encryption; }

void TBittorrent::SetEncryptionPolicy(TEncryptionPolicy AValue) {
  FSettings->Change([&](TEngineSettings& ASettings) { ASettings.Encryption = AValue; });
}

void TBittorrent::SetUseUtp(bool AValue) {
  FSettings->Change([&](TEngineSettings& ASettings) { ASettings.UseUtp = AValue; });
  UpdateUtp();
}

uint16_t TBittorrent::GetUtpPort() const {
  TLock lock(FLock);
  return FUtp ? FUtp->GetPort() : 0;
}

// uTP has the UDP side of the listen port: the DHT's socket when the DHT is on that port (the two cannot
// both bind it), else one of its own. Stopped or switched off, it takes no new peers but keeps its socket,
// so that the streams still open end properly. A port that cannot be bound leaves uTP without a socket: the
// peers then go over TCP.
void TBittorrent::UpdateUtp() {
  TLock lock(FLock);
  if (!FUtp) return;
  const TEngineSettingsPtr settings = Settings();
  const bool wanted = settings->UseUtp && !FTerminated;
  if (!wanted) return FUtp->SetOnAccept(nullptr);
  try {
    const auto dht = std::dynamic_pointer_cast<DHT::TDHTEngine>(FDHTEngine);
    if (dht && dht->GetListenPort() == settings->ListenPort)
      FUtp->Share(dht->GetMessageLoop()->GetListener());
    else
      FUtp->Open(settings->ListenPort, settings->BindAddress);
  } catch (const std::exception& error) {
    ZT_LOG(Engine, Warning, "uTP has no socket: UDP port ", settings->ListenPort, " not taken (", error.what(), ")");
  }
  FUtp->SetOnAccept([server = std::weak_ptr<IServer>(FListener)](const IConnectionPtr& AConnection) {
    if (const IServerPtr alive = server.lock())
      alive->TakeConnection(AConnection);
    else
      AConnection->Disconnect();
  });
}

std::string TBittorrent::GetLocalDiscoveryError() const {
  TLock lock(FLock);
  return FLocalDiscovery ? FLocalDiscovery->LastError() : std::string();
}

// The discovery's thread calls the engine under the engine's lock: it is ended (and its thread joined)
// outside that lock. Its handlers use the engine without owning it, as the listener's do; Stop, which the
// destructor calls first, ends it.
void TBittorrent::UpdateLocalDiscovery() {
  ILocalDiscoveryPtr ended;  // declared before the lock, so destroyed after its release
  TLock lock(FLock);
  const bool wanted = FLocalDiscoveryOn && !FTerminated;
  if (!wanted) {
    ended.swap(FLocalDiscovery);
  } else if (!FLocalDiscovery) {
    FLocalDiscovery = std::make_shared<TLocalDiscovery>(
        Settings()->BindAddress, [this] { return GetListenPort(); }, [this] { return LocallyAnnounced(); },
        [this](const Basic::TUniString& AInfoHash, const std::string& AHost, uint16_t APort, Net::TIPVersion AIPVersion) {
          return AddLocalPeer(AInfoHash, AHost, APort, AIPVersion);
        });
  }
}

std::vector<Basic::TUniString> TBittorrent::LocallyAnnounced() const {
  TLock lock(FLock);
  std::vector<Basic::TUniString> result;
  for (const auto& [hash, seeding] : FSeedings)
    if (LocalDiscoveryAllowed(*seeding)) result.push_back(hash);
  return result;
}

bool TBittorrent::AddLocalPeer(const Basic::TUniString& AInfoHash, const std::string& AHost, uint16_t APort,
                               Net::TIPVersion AIPVersion) {
  TLock lock(FLock);
  const ISeedingPtr seeding = Find(AInfoHash);
  if (!seeding || !LocalDiscoveryAllowed(*seeding)) return false;
  seeding->AddPeer(AHost, APort, AIPVersion);
  seeding->Touch();
  WakeLoop();
  return true;
}

TBittorrent::TOnActivateSeeding TBittorrent::GetOnActivateSeeding() const {
  TLock lock(FLock);
  return FOnActivateSeeding;
}

void TBittorrent::SetOnActivateSeeding(TOnActivateSeeding AValue) {
  TLock lock(FLock);
  FOnActivateSeeding = std::move(AValue);
}

TBittorrent::TOnTerminate TBittorrent::GetOnTerminate() const {
  TLock lock(FLock);
  return FOnTerminate;
}

void TBittorrent::SetOnTerminate(TOnTerminate AValue) {
  TLock lock(FLock);
  FOnTerminate = std::move(AValue);
}

uint16_t TBittorrent::GetListenPort() const { return Settings()->ListenPort; }

std::string TBittorrent::GetLastError() const { return Common::LockedRead(FLock, FLastError); }

void TBittorrent::AdoptListenPort() {
  const TSocketBindings bindings = FListener->GetBindings();
  if (bindings.empty()) return;
  const uint16_t bound = bindings.front().Port;
  uint16_t configured = 0;
  FSettings->Change([&](TEngineSettings& ASettings) { configured = std::exchange(ASettings.ListenPort, bound); });
  if (bound == configured || configured == 0) return;
  TLock lock(FLock);
  FLastError = Basic::Format("Port %d is taken: listening on port %d instead", configured, bound);
}

void TBittorrent::Start() {
  if (!FTerminated) return;
  std::weak_ptr<TBittorrent> weak = weak_from_this();
  ZT_ASSERT_MSG(!weak.expired(), "The engine must be held by a shared pointer");
  // The hand-over thread uses the engine through the lane guard, never owning it: were it the last owner,
  // the engine's destruction would run there and wait for that very thread.
  FListener->SetOnConnect([this, lane = FLane](const IConnectionPtr& AConnection) {
    if (!lane->Enter()) {
      AConnection->Disconnect();
      return;
    }
    const std::shared_ptr<void> entered(nullptr, [&lane](void*) { lane->Leave(); });
    OnPeerConnect(AConnection);
  });
  FListener->SetActive(true);
  AdoptListenPort();
  FTerminated = false;
  UpdateUtp();
  WakeLoop();
  if (const std::shared_ptr<DHT::IDHTEngine> engine = GetDHTEngine()) QueueSyncDHT(engine);
  UpdateLocalDiscovery();
}

void TBittorrent::Stop() {
  FListener->SetActive(false);
  FTerminated = true;
  UpdateUtp();
  UpdateLocalDiscovery();
  if (const std::shared_ptr<DHT::IDHTEngine> engine = GetDHTEngine()) engine->Wake();  // the lane may be idle-waiting
}

ISeedingPtr TBittorrent::Find(const Basic::TUniString& AInfoHash) const {
  TLock lock(FLock);
  auto it = FSeedings.find(AInfoHash);
  return it == FSeedings.end() ? nullptr : it->second;
}

bool TBittorrent::Contains(const Basic::TUniString& AInfoHash) const { return Find(AInfoHash) != nullptr; }

void TBittorrent::AddPeer(const Basic::TUniString& AInfoHash, const std::string& AHost, uint16_t APort,
                          Net::TIPVersion AIPVersion) {
  ZT_ASSERT_MSG(APort != 0, "Peer port is 0");
  TLock lock(FLock);
  if (ISeedingPtr seeding = Find(AInfoHash)) {
    seeding->AddPeer(AHost, APort, AIPVersion);
    seeding->Touch();
    WakeLoop();
  }
}

// The transfer gives its trackers the engine's port and proxy of the moment before each of their sweeps.
void TBittorrent::AddTrackers(const ISeedingPtr& ASeeding, const std::vector<std::string>& AURLs) {
  const TEngineSettingsPtr settings = Settings();
  const uint16_t port = settings->ListenPort;
  for (const std::string& url : AURLs) {
    ITrackerPtr tracker;
    const Basic::TUniString hash = ASeeding->GetInfoHash();
    if (url.find("http://") != std::string::npos)
      tracker = std::make_shared<THTTPTracker>(*FThreads, hash, port, 60, 60, url, settings->ClientID);
    else if (url.find("https://") != std::string::npos)
      tracker = std::make_shared<THTTPSTracker>(*FThreads, hash, port, 60, 60, url, settings->ClientID);
    else if (url.find("udp://") != std::string::npos)
      tracker = std::make_shared<TUDPTracker>(*FThreads, hash, port, 60, 60, url, settings->ClientID);
    else
      continue;
    if (auto web = std::dynamic_pointer_cast<IWebTracker>(tracker)) {
      web->SetProxy(settings->Proxy);
      web->SetLocalAddress(settings->BindAddress);
    }
    ASeeding->AddTracker(tracker);
  }
}

void TBittorrent::RegisterSeeding(const ISeedingPtr& ASeeding) {
  TLock lock(FLock);
  WakeLoop();
  FCounterAccess->AddChildCounter(ASeeding->GetCounter());
  std::weak_ptr<TBittorrent> weak = weak_from_this();
  ASeeding->SetOnDelete([weak](ISeeding& ADeleted) {
    if (auto self = weak.lock()) self->UnregisterSeeding(ADeleted.GetInfoHash());
  });
  // Only queues a pass: the transfer calls it under its own lock, which comes after the engine's.
  ASeeding->SetOnWakeEngine([weak] {
    if (auto self = weak.lock()) self->WakeLoop();
  });
  if (FDHTReady) AddDHTTracker(ASeeding);
  if (FLocalDiscovery && LocalDiscoveryAllowed(*ASeeding)) FLocalDiscovery->Announce(ASeeding->GetInfoHash());
  FSeedings[ASeeding->GetInfoHash()] = ASeeding;
  FQueue.push_back(ASeeding);
  ZT_LOG(Engine, Info, "transfer ", ASeeding->GetInfoHash().ToHexString(), " added");
}

void TBittorrent::UnregisterSeeding(const Basic::TUniString& AInfoHash) {
  TLock lock(FLock);
  auto it = FSeedings.find(AInfoHash);
  if (it == FSeedings.end()) return;
  FCounterAccess->RemoveChildCounter(it->second->GetCounter());
  LeaveLoop(it->second);
  FSeedings.erase(it);
}

ISeedingPtr TBittorrent::AddMagnet(const IMagnetLinkPtr& ALink, const std::string& AFolder) {
  TLock lock(FLock);
  ISeedingPtr seeding = Find(ALink->InfoHash());
  if (!seeding) {
    seeding = TSeeding::Create(Basic::WithDelimiter(AFolder), *FThreads, ALink->InfoHash(), FSettings, FFolders,
                               FDialFactory);
    seeding->SetSelectedFiles(ALink->SelectedFiles());
    RegisterSeeding(seeding);
  }
  AddTrackers(seeding, ALink->Trackers());
  for (const std::string& url : ALink->WebSeeds()) seeding->AddWebSeed({url, false});
  DialLinkPeers(seeding, ALink->Peers());
  return seeding;
}

// The peers a link names are dialled at once, like those of a tracker's answer. A host name is looked up on
// a job of the pool, never under the engine's lock: a name server that is slow to answer, or never does,
// would stall every download. The link holds at most TMagnetLink::MaxListed peers, so the job is bounded;
// a name that does not resolve is left out.
void TBittorrent::DialLinkPeers(const ISeedingPtr& ASeeding, const std::vector<TMagnetPeer>& APeers) {
  std::vector<TMagnetPeer> named;
  for (const TMagnetPeer& peer : APeers) {
    if (!Net::TSocketAddress::IsNumeric(peer.Host)) {
      named.push_back(peer);
      continue;
    }
    try {
      ASeeding->AddPeer(peer.Host, peer.Port, Net::TSocketAddress::FromNumeric(peer.Host, peer.Port).IPVersion());
    } catch (const std::exception& error) {
      // An address the transfer cannot take is left out.
      ZT_LOG(Peer, Info, "magnet link's peer ", peer.Host, ":", peer.Port, " left out: ", error.what());
    }
  }
  if (named.empty()) return;
  std::weak_ptr<ISeeding> weak = ASeeding;
  FThreads->Exec([this, lane = FLane, weak, named = std::move(named)] {
    for (const TMagnetPeer& peer : named) {
      Net::TSocketAddress address;
      try {
        address = Net::ResolveOne(peer.Host, peer.Port);
      } catch (const std::exception& error) {
        ZT_LOG(Peer, Info, "magnet link's peer ", peer.Host, " not resolved: ", error.what());
        continue;
      }
      // The engine is used through the lane guard, as the loop's passes do: it may be going away meanwhile.
      if (!lane->Enter()) return false;
      const std::shared_ptr<void> entered(nullptr, [&lane](void*) { lane->Leave(); });
      TLock lock(FLock);
      const ISeedingPtr seeding = weak.lock();
      if (!seeding || Find(seeding->GetInfoHash()) != seeding) return false;
      try {
        seeding->AddPeer(address.Host(), peer.Port, address.IPVersion());
      } catch (const std::exception& error) {
        // An address the transfer cannot take is left out.
        ZT_LOG(Peer, Info, "magnet link's peer ", address, " left out: ", error.what());
      }
    }
    return false;
  });
}

ISeedingPtr TBittorrent::AddTorrent(const IMetaFilePtr& AMetafile, const std::string& AFolder) {
  return AddTorrent(AMetafile, AFolder, Basic::TUniString(), TSeedingStates{ssHaveMetadata, ssDownloading}, {}, {});
}

void TBittorrent::SetFreshFolders(bool AValue) { FFolders->SetFresh(AValue); }

ISeedingPtr TBittorrent::AddTorrent(const IMetaFilePtr& AMetafile, const std::string& AFolder,
                                    const Basic::TUniString& ABitField, TSeedingStates AStates,
                                    const std::vector<ICommentPtr>& AComments, const std::string& AFolderName) {
  TLock lock(FLock);
  ISeedingPtr seeding = Find(AMetafile->InfoHash());
  if (!seeding) {
    seeding = TSeeding::Create(Basic::WithDelimiter(AFolder), *FThreads, AMetafile, TBitField::FromUniString(ABitField),
                               AStates, AComments, FSettings, FFolders, FDialFactory, AFolderName);
    RegisterSeeding(seeding);
  }
  AddTrackers(seeding, AMetafile->Trackers());
  return seeding;
}

#define ZT_ENGINE_COMMAND(AName, ACall)                           \
  bool TBittorrent::AName(const Basic::TUniString& AInfoHash) {   \
    TLock lock(FLock);                                            \
    ISeedingPtr seeding = Find(AInfoHash);                        \
    if (seeding) seeding->ACall();                                \
    WakeLoop();                                                   \
    return seeding != nullptr;                                    \
  }
ZT_ENGINE_COMMAND(StartSeeding, Start)
ZT_ENGINE_COMMAND(PauseSeeding, Pause)
ZT_ENGINE_COMMAND(StopSeeding, Stop)
#undef ZT_ENGINE_COMMAND

bool TBittorrent::RemoveSeeding(const Basic::TUniString& AInfoHash, bool ADeleteFiles) {
  TLock lock(FLock);
  ISeedingPtr seeding = Find(AInfoHash);
  if (!seeding) return false;
  ZT_LOG(Engine, Info, "transfer ", AInfoHash.ToHexString(), " removed", ADeleteFiles ? " with its files" : "");
  FCounterAccess->RemoveChildCounter(seeding->GetCounter());
  seeding->Delete(ADeleteFiles);
  FSeedings.erase(AInfoHash);
  LeaveLoop(seeding);
  return true;
}

void TBittorrent::QueuePass(int32_t ALane, int64_t ADelay, std::function<int64_t(TBittorrent&)> APass) {
  FThreads->Schedule(ALane, ADelay, [this, lane = FLane, ALane, APass = std::move(APass)]() {
    if (!lane->Enter()) return false;
    if (!FTerminated) {
      const int64_t next = APass(*this);
      if (!FTerminated && next >= 0) QueuePass(ALane, next, APass);
    }
    lane->Leave();
    return false;
  });
}

void TBittorrent::WakeLoop() {
  if (FTerminated) return;
  FLoopWoken = true;
  const uint64_t generation = ++FLoopGeneration;
  QueuePass(EngineLane, 0, [generation](TBittorrent& AEngine) -> int64_t {
    return generation == AEngine.FLoopGeneration ? AEngine.SyncSeedings() : -1;
  });
}

// The places go by the order of adding, so that a download that runs keeps running when others are added
// or call in. A download with metadata whose states lack ssDownloading (its metadata just arrived, or a
// disk error's recovery) is started first, and then waits for a place like the rest. A transfer that a disk
// error stopped waits for the user's Start or Resume, rather than failing again at every pass.
void TBittorrent::PlaceSeedings() {
  int32_t places = FDownloadsLimit;
  for (const ISeedingPtr& seeding : FQueue) {
    try {
      const TSeedingStates states = seeding->GetStates();
      if (states.Contains(ssHaveMetadata) && !states.Contains(ssDownloading) && !states.Contains(ssCompleted) &&
          !states.Contains(ssError))
        seeding->Start();
      // A streamed transfer neither takes a place nor waits for one.
      const bool wants = seeding->WantsPlace() && !seeding->GetStreaming();
      const bool placed = seeding->GetStreaming() || (wants && places > 0);
      if (wants && placed) --places;
      seeding->SetPlaced(placed);
    } catch (const std::exception& error) {
      // A transfer's failure stays inside it; the others are placed all the same.
      ZT_LOG(Engine, Error, "placing transfer ", seeding->GetInfoHash().ToHexString(), " failed: ", error.what());
    }
  }
}

// The next pass comes after 1 ms while a transfer downloads from peers that are not all busy, after 10 ms
// while any transfer has peers, checks its files or downloads, and after IdlePassDelay when none does: an
// idle seeder then wakes once a second, and a peer that calls in wakes the loop itself.
//
// A quiet transfer (complete, not checking, without peers) has nothing to do between its trackers' and its
// cache's turns, which count in seconds. A full pass, once per IdlePassDelay and at every pass asked for
// (an added transfer or peer, a command, a transfer that wants a place or gave one up), places the
// downloads, syncs every transfer and notes those that are not quiet; the passes between full ones visit
// those alone. The loop's cost so follows the transfers that work rather than all that are held.
struct TBittorrent::TPassFindings {
  bool Downloading = false;  // a transfer downloads
  bool AllBusy = true;       // every transfer synced was still busy with its previous pass
  bool Idle = true;          // no transfer has peers or checks its files
};

bool TBittorrent::SyncSeeding(const ISeedingPtr& ASeeding, bool AQuietToo, TPassFindings& AFindings) {
  try {
    const TSeedingActivity activity = ASeeding->GetActivity();
    const TSeedingStates states = activity.States;
    if (states.Contains(ssActive) && states.Contains(ssDownloading)) AFindings.Downloading = true;
    const bool still = !states.Contains(ssChecking) && activity.Peers == 0;
    if (!still) AFindings.Idle = false;
    const bool quiet = still && states.Contains(ssCompleted);
    if (quiet && !AQuietToo) return true;
    AFindings.AllBusy = AFindings.AllBusy && ASeeding->IsBusy();
    ASeeding->Sync();
    return quiet;
  } catch (const std::exception& error) {
    // A transfer's failure stays inside it; the loop goes on with the next one.
    ZT_LOG(Engine, Error, "pass of transfer ", ASeeding->GetInfoHash().ToHexString(), " failed: ", error.what());
    return false;
  }
}

void TBittorrent::LeaveLoop(const ISeedingPtr& ASeeding) {
  std::erase(FQueue, ASeeding);
  std::erase(FWorking, ASeeding);
}

int64_t TBittorrent::SyncSeedings() {
  TLock lock(FLock);
  const auto started = TEngineClock::now();
  const bool full = FLoopWoken.exchange(false) || started - FQuietSynced >= std::chrono::milliseconds(IdlePassDelay);
  TPassFindings findings;
  if (full) {
    FQuietSynced = started;
    PlaceSeedings();
    FWorking.clear();
    for (const ISeedingPtr& seeding : FQueue)
      if (!SyncSeeding(seeding, true, findings)) FWorking.push_back(seeding);
  } else {
    for (const ISeedingPtr& seeding : FWorking) SyncSeeding(seeding, false, findings);
  }
  try {
    FCounterAccess->Add(0, 0);
    if (FBlackListTime > 0) {
      auto expired = std::find_if(FBlackList.begin(), FBlackList.end(),
                                  [this](const auto& AEntry) { return MinutesSince(AEntry.second) >= FBlackListTime; });
      if (expired != FBlackList.end()) FBlackList.erase(expired);
    }
  } catch (const std::exception& error) {
    ZT_LOG(Engine, Error, "engine pass: ", error.what());
  }
  if (findings.Downloading && !findings.AllBusy) return 1;
  return findings.Downloading || !findings.Idle ? 10 : IdlePassDelay;
}

// ---------------------------------------------------------------------------------------------------------
// The DHT

namespace {

// "udp://host:port" (the form GetDHTNodes writes) as host and port; raises when it is not.
std::pair<std::string, uint16_t> SplitNodeURI(const std::string& AURI) {
  const TUDPTracker::TURI uri = TUDPTracker::ParseURI(AURI);
  return {uri.Host, TUDPTracker::ParsePort(uri.Port)};
}

bool IsNodeID(const std::string& AText) {
  return AText.size() == 2 * DHT::TNodeID::ByteSize &&
         std::all_of(AText.begin(), AText.end(), [](char AChar) { return std::isxdigit(static_cast<unsigned char>(AChar)); });
}

}  // namespace

std::shared_ptr<DHT::IDHTEngine> TBittorrent::GetDHTEngine() const { return Common::LockedRead(FLock, FDHTEngine); }

uint16_t TBittorrent::GetDHTPort() const {
  const auto engine = std::dynamic_pointer_cast<DHT::TDHTEngine>(GetDHTEngine());
  return engine ? engine->GetListenPort() : 0;
}

bool TBittorrent::GetDHTReady() const { return Common::LockedRead(FLock, FDHTReady); }

void TBittorrent::InitializeDHT(const Basic::TUniString& ANodeID, uint16_t APort, const std::vector<TDHTNode>& ANodes,
                                const std::vector<std::string>& ABootstrap) {
  DHT::TDHTEngineSettings settings;
  settings.BindHost = Settings()->BindAddress;
  InitializeDHT(ANodeID, APort, ANodes, ABootstrap, settings);
}

// The DHT is built and seeded outside the engine's lock: its own lock comes first (its bootstrap callback
// takes the engine's), and name lookups may block.
void TBittorrent::InitializeDHT(const Basic::TUniString& ANodeID, uint16_t APort, const std::vector<TDHTNode>& ANodes,
                                const std::vector<std::string>& ABootstrap, const DHT::TDHTEngineSettings& ASettings) {
  if (GetDHTEngine()) return;
  // The DHT on uTP's port takes over the socket, and uTP shares it from then on.
  if (APort != 0 && GetUtpPort() == APort) FUtp->Close();
  std::shared_ptr<DHT::TDHTEngine> engine;
  try {
    engine = std::make_shared<DHT::TDHTEngine>(ANodeID.Empty() ? GenerateUniqueID("") : ANodeID, APort, ASettings);
  } catch (...) {
    UpdateUtp();
    throw;
  }
  // Called only within a pass of the DHT lane, which the engine's destruction waits for.
  engine->SetOnBootstrapComplete([this](DHT::IDHTEngine&) { OnDHTReady(); });
  for (const auto& [id, uri] : ANodes) {
    try {
      if (!IsNodeID(id)) continue;
      const auto [host, port] = SplitNodeURI(uri);
      engine->AddNode(Basic::UniStringFromHex(id), host, port);
    } catch (const std::exception& error) {
      // A malformed or unresolvable saved node is left out.
      ZT_LOG(DHT, Info, "saved node ", uri, " left out: ", error.what());
    }
  }
  for (const std::string& uri : ABootstrap) {
    try {
      const auto [host, port] = SplitNodeURI(uri);
      engine->AddInitialNode(host, port);
    } catch (const std::exception& error) {
      // Likewise a bootstrap address.
      ZT_LOG(DHT, Warning, "bootstrap node ", uri, " left out: ", error.what());
    }
  }
  {
    TLock lock(FLock);
    if (!FDHTEngine) FDHTEngine = std::move(engine);
  }
  UpdateUtp();
}

std::vector<IBittorrent::TDHTNode> TBittorrent::GetDHTNodes() const {
  std::vector<TDHTNode> result;
  if (const std::shared_ptr<DHT::IDHTEngine> engine = GetDHTEngine())
    for (const DHT::INodePtr& node : engine->GetAllNodes())
      result.emplace_back(node->GetID().AsUniString().ToHexString(),
                          "udp://" + Net::TSocketAddress::FromNumeric(node->GetHost(), node->GetPort()).ToString());
  return result;
}

Basic::TUniString TBittorrent::GetDHTLocalID() const {
  const std::shared_ptr<DHT::IDHTEngine> engine = GetDHTEngine();
  return engine ? engine->GetLocalID().AsUniString() : Basic::TUniString();
}

// The lane holds the DHT weakly, so that it is not kept beyond the engine by a pass still queued. Passes
// follow each other at once while messages are queued and every millisecond while the DHT's own tasks run;
// an idle DHT sleeps until a datagram arrives or a lookup queues a query, and at most DHTIdleWait.
void TBittorrent::QueueSyncDHT(const std::shared_ptr<DHT::IDHTEngine>& AEngine) {
  QueuePass(DHTLane, 0, [weakDHT = std::weak_ptr<DHT::IDHTEngine>(AEngine)](TBittorrent& ASelf) -> int64_t {
    const auto engine = weakDHT.lock();
    if (!engine) return 1;
    try {
      engine->Sync();
      engine->WaitFor(100);
      if (!ASelf.FTerminated && engine->WaitForWork(DHTIdleWait)) return 0;
    } catch (const std::exception& error) {
      // A failed pass leaves the DHT as it is; the next one goes on.
      ZT_LOG(DHT, Error, "DHT pass failed: ", error.what());
    }
    return 1;
  });
}

// On the DHT's thread, under its lock (which comes before the engine's).
void TBittorrent::OnDHTReady() {
  TLock lock(FLock);
  ZT_LOG(DHT, Info, "the DHT is bootstrapped: each of ", FSeedings.size(), " transfers gets its DHT tracker");
  for (const auto& [hash, seeding] : FSeedings) AddDHTTracker(seeding);
  FDHTReady = true;
}

// The transfer itself refuses a DHT tracker while its torrent is known to be private.
void TBittorrent::AddDHTTracker(const ISeedingPtr& ASeeding) {
  if (!FDHTEngine) return;
  const Basic::TUniString hash = ASeeding->GetInfoHash();
  ASeeding->AddTracker(std::make_shared<TDHTTracker>(*FThreads, FDHTEngine->Announce(hash, GetListenPort()),
                                                     FDHTEngine->GetPeers(hash)));
}

bool TBittorrent::Refused(const std::string& AAddress) {
  {
    TLock lock(FLock);
    if (AAddress.empty() || AAddress == "127.0.0.1" || AAddress == "::1" || FBlackList.contains(AAddress)) return true;
    int32_t peers = 0;
    for (const auto& [hash, seeding] : FSeedings) peers += seeding->GetPeersCount();
    if (peers >= MaxPeers) return true;
  }
  return Net::IsLocalAddress(AAddress);
}

// Every accepted connection, TCP or uTP, is a TConnection: the encryption handshake is its stream's.
Basic::TUniString TBittorrent::AcceptEncryption(const IConnectionPtr& AConnection, TEncryptionPolicy APolicy) const {
  const auto connection = std::dynamic_pointer_cast<TConnection>(AConnection);
  ZT_ASSERT_MSG(connection, "An accepted connection without a stream of its own");
  return connection->AcceptEncryption(APolicy, [this] {
    TLock lock(FLock);
    std::vector<Basic::TUniString> hashes;
    hashes.reserve(FSeedings.size());
    for (const auto& [hash, seeding] : FSeedings) hashes.push_back(hash);
    return hashes;
  });
}

// The incoming handshake runs on the connection's own thread. The peer is handed to its transfer as soon as
// the handshakes are done: a leecher that has no piece yet may never send a bitfield, and a seeder must
// still serve it. A handshake that fails is not black-listed (only ourselves and peers that hang are): the
// first attempt of a client that prefers encryption fails here, and its plain retry must get through.
void TBittorrent::OnPeerConnect(const IConnectionPtr& AConnection) {
  const std::string address = AConnection->GetHost();
  const bool overUtp = std::dynamic_pointer_cast<TUtpConnection>(AConnection) != nullptr;
  const TEngineSettingsPtr settings = Settings();
  if (!(overUtp ? settings->UseUtp : settings->UseTcp) || Refused(address) || !FHandshakes->Add(AConnection)) {
    AConnection->Disconnect();
    return;
  }
  const std::shared_ptr<void> registered(nullptr, [this, &AConnection](void*) { FHandshakes->Remove(AConnection); });
  struct TState {
    std::atomic<bool> Accepted{false};
    std::atomic<bool> SelfConnect{false};
  };
  auto state = std::make_shared<TState>();
  bool blackList = false;
  try {
    // The torrent an encrypted peer named must be the one its peer wire handshake names.
    const Basic::TUniString named = AcceptEncryption(AConnection, settings->Encryption);
    const Basic::TUniString clientID = settings->ClientID;
    auto peer = std::make_shared<TPeer>(*FThreads, AConnection, clientID);
    // The handshake runs on the pool, which the engine's destruction empties before the engine goes.
    peer->SetOnConnect([this, state, named, clientID](const IPeerPtr&, const IHandshakeMessagePtr& AHandshake) {
      if (AHandshake->GetPeerID() == clientID) {
        state->SelfConnect = true;
        throw EPeerSelfConnect("Self connection");
      }
      ZT_ASSERT_MSG(named.Empty() || AHandshake->GetInfoHash() == named, "Handshake for another torrent than the encrypted one's");
      ZT_ASSERT_MSG(Contains(AHandshake->GetInfoHash()), "Unknown torrent");
      state->Accepted = true;
    });
    peer->Sync();
    if (!peer->WaitFor(IncomingHandshakeTimeout)) {
      blackList = true;
      throw EMalformedPeer("Peer looks malformed");
    }
    if (!state->Accepted || !peer->GetConnectionEstablished()) {
      blackList = state->SelfConnect;
      throw EInvalidPeer("Invalid peer");
    }
    peer->SetOnConnect(nullptr);
    const Basic::TUniString infoHash = peer->GetInfoHash();
    TOnActivateSeeding onActivate = GetOnActivateSeeding();
    if (onActivate) onActivate(peer, infoHash);
    TLock lock(FLock);
    ISeedingPtr seeding = Find(infoHash);
    ZT_ASSERT(seeding);
    seeding->AddPeer(peer);
    seeding->Touch();
    WakeLoop();
  } catch (const std::exception& error) {
    AConnection->Disconnect();
    ZT_LOG(Peer, Info, "incoming peer ", address, " refused", blackList ? " and black-listed: " : ": ", error.what());
    if (!blackList) return;
    TLock lock(FLock);
    FBlackList[address] = TEngineClock::now();
  }
}

}  // namespace Bittorrent
