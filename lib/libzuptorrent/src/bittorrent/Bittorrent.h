#pragma once
// The engine unit: the engine's exception tree, the state and priority enumerations shared by the
// transfer units, the conversions between wire values and those enumerations, and the engine itself
// (IBittorrent, TBittorrent). Each unit's interfaces live in that unit's own header (IMetaFile in
// Bittorrent.MetaFile.h, ...); this header only forward-declares them, so that every unit can include it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Basic.Exceptions.h"
#include "Basic.UniString.h"

namespace Common { class TThreadPool; }
namespace DHT {
class IDHTEngine;
struct TDHTEngineSettings;
}  // namespace DHT
namespace Net { enum class TIPVersion : uint8_t; }
namespace Proxy {
class IProxy;
using IProxyPtr = std::shared_ptr<IProxy>;
}  // namespace Proxy

namespace Bittorrent {

class EBittorrentException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

#define ZT_DECLARE_EXCEPTION(AName, ABase) \
  class AName : public ABase {             \
  public:                                  \
    using ABase::ABase;                    \
  }

ZT_DECLARE_EXCEPTION(EParseException, EBittorrentException);
ZT_DECLARE_EXCEPTION(EParseMetadataMessageTypeException, EParseException);
ZT_DECLARE_EXCEPTION(EParseCommentMessageTypeException, EParseException);
ZT_DECLARE_EXCEPTION(EParseRateException, EParseException);
ZT_DECLARE_EXCEPTION(EParseMessageIDException, EParseException);

ZT_DECLARE_EXCEPTION(EMessageException, EBittorrentException);
ZT_DECLARE_EXCEPTION(EExtensionMessageException, EMessageException);
ZT_DECLARE_EXCEPTION(EExtensionCommentException, EExtensionMessageException);

ZT_DECLARE_EXCEPTION(EPeerException, EBittorrentException);
ZT_DECLARE_EXCEPTION(EPeerConnectionTimeout, EPeerException);
ZT_DECLARE_EXCEPTION(EPeerInvalidPeer, EPeerException);
ZT_DECLARE_EXCEPTION(EPeerNoResponse, EPeerException);
// A message the connection's state does not allow: a Fast extension message where it was not agreed, a
// second bitfield, a reject of a block never asked for.
ZT_DECLARE_EXCEPTION(EPeerProtocolError, EPeerException);

ZT_DECLARE_EXCEPTION(EMetafileException, EBittorrentException);
ZT_DECLARE_EXCEPTION(EMetafileUnsupportedException, EMetafileException);

ZT_DECLARE_EXCEPTION(ETrackerException, EBittorrentException);
ZT_DECLARE_EXCEPTION(ETrackerFailure, ETrackerException);
ZT_DECLARE_EXCEPTION(ETrackerNoResponse, ETrackerException);

ZT_DECLARE_EXCEPTION(EServerException, EBittorrentException);
ZT_DECLARE_EXCEPTION(EPeerSelfConnect, EServerException);
ZT_DECLARE_EXCEPTION(EInvalidPeer, EServerException);
ZT_DECLARE_EXCEPTION(EMalformedPeer, EServerException);

ZT_DECLARE_EXCEPTION(EProtocolWrongPiece, EBittorrentException);

ZT_DECLARE_EXCEPTION(EFileSystemException, EBittorrentException);
ZT_DECLARE_EXCEPTION(EFileSystemWriteException, EFileSystemException);
ZT_DECLARE_EXCEPTION(EFileSystemCheckException, EFileSystemException);

#undef ZT_DECLARE_EXCEPTION

// The state set of a torrent transfer; bit n of the byte form is state n.
enum TSeedingState : uint8_t {
  ssHaveMetadata = 0,  // the info dictionary is known
  ssActive,            // the transfer talks to its swarm
  ssChecking,          // existing files are being verified
  ssDownloading,       // the user wants the torrent downloaded
  ssPaused,            // downloading suspended (uploads go on); with ssCompleted, seeding suspended
  ssCompleted,         // every wanted piece is present
  ssCorrupted,         // reserved for the application
  ssError,             // a disk error stopped the transfer
};

class TSeedingStates {
public:
  constexpr TSeedingStates() = default;
  constexpr TSeedingStates(std::initializer_list<TSeedingState> AStates) {
    for (TSeedingState state : AStates) FBits |= Bit(state);
  }

  static constexpr TSeedingStates FromByte(uint8_t AValue) {
    TSeedingStates result;
    result.FBits = AValue;
    return result;
  }
  constexpr uint8_t ToByte() const { return FBits; }

  constexpr bool Contains(TSeedingState AState) const { return (FBits & Bit(AState)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }

  constexpr TSeedingStates& operator+=(TSeedingStates A) { FBits |= A.FBits; return *this; }
  constexpr TSeedingStates& operator-=(TSeedingStates A) { FBits &= static_cast<uint8_t>(~A.FBits); return *this; }
  friend constexpr TSeedingStates operator+(TSeedingStates A, TSeedingStates B) { return A += B; }
  friend constexpr TSeedingStates operator-(TSeedingStates A, TSeedingStates B) { return A -= B; }
  friend constexpr bool operator==(TSeedingStates A, TSeedingStates B) = default;

private:
  uint8_t FBits = 0;
  static constexpr uint8_t Bit(TSeedingState AState) { return static_cast<uint8_t>(1u << AState); }
};

// The names of AStates in the order of TSeedingState ("metadata", "active", "checking", "downloading",
// "paused", "completed", "corrupted", "error"): the words of the log and of zupget's status.
std::vector<std::string> SeedingStateNames(TSeedingStates AStates);
// The same names joined by commas ("active,downloading"); "stopped" when there is none.
std::string SeedingStateText(TSeedingStates AStates);

// How peer connections treat message stream encryption: never (plaintext only; encrypted peers are refused),
// allowed (both: an outgoing connection tries encryption first and dials again in plaintext when the peer hangs
// up during the handshake, incoming peers are taken either way) or required (plaintext peers are refused both
// ways).
enum class TEncryptionPolicy : uint8_t { Off = 0, Allowed = 1, Required = 2 };

// A file's priority; a new file has fpNormal, fpSkip leaves it out of the download.
enum TFilePriority : uint8_t {
  fpSkip = 0,
  fpLowest = 1,
  fpLow = 2,
  fpNormal = 3,
  fpHigh = 4,
  fpHighest = 5,
  fpImmediate = 6,
};

// A comment's rating: the number of stars, 0 to 5.
using TRate = uint8_t;
constexpr TRate MaxRate = 5;

// The kinds of peer wire messages, in the order of their wire identifiers 0 to 9 and 20.
// The Fast extension's kinds (SuggestPiece to AllowedFast) are valid only on a connection where both sides
// set its reserved bit.
enum class TMessageType : uint8_t {
  Choke, Unchoke, Interested, NotInterested, Have, Bitfield, Request, Piece, Cancel, Port, Extended,
  SuggestPiece, HaveAll, HaveNone, RejectRequest, AllowedFast,
};

// The "msg_type" values of ut_metadata and ut_comment.
enum class TMetadataMessageType : uint8_t { Request, Data, Reject };
enum class TCommentMessageType : uint8_t { Request, Response };

// Wire value to enumeration; a value outside the table raises the matching EParse... exception with
// "Invalid value %d".
TMessageType MessageTypeFromWire(int64_t AValue);
TMetadataMessageType MetadataMessageTypeFromWire(int64_t AValue);
TCommentMessageType CommentMessageTypeFromWire(int64_t AValue);
TRate RateFromWire(int64_t AValue);
// A value outside 0..6 leaves ATarget unchanged and returns false.
bool FilePriorityFromWire(int64_t AValue, TFilePriority& ATarget);

// Enumeration to wire value.
uint8_t MessageTypeToWire(TMessageType AType);
inline uint8_t MetadataMessageTypeToWire(TMetadataMessageType AType) { return static_cast<uint8_t>(AType); }
inline uint8_t CommentMessageTypeToWire(TCommentMessageType AType) { return static_cast<uint8_t>(AType); }
inline uint8_t FilePriorityToWire(TFilePriority APriority) { return static_cast<uint8_t>(APriority); }

// ---------------------------------------------------------------------------------------------------------
// The engine: all torrent transfers of the program in one map keyed by info hash, the worker pool, the
// listener for incoming peers, the global speed counter and the proxy settings, and the loop that drives
// every transfer.

class ISeeding;
class TFolderClaims;
using ISeedingPtr = std::shared_ptr<ISeeding>;
class IPeer;
using IPeerPtr = std::shared_ptr<IPeer>;
class IConnection;
using IConnectionPtr = std::shared_ptr<IConnection>;
class IServer;
using IServerPtr = std::shared_ptr<IServer>;
class IMetaFile;
using IMetaFilePtr = std::shared_ptr<IMetaFile>;
class IMagnetLink;
using IMagnetLinkPtr = std::shared_ptr<IMagnetLink>;
struct TMagnetPeer;
class IComment;
using ICommentPtr = std::shared_ptr<IComment>;
class ISpeedCounter;
using ISpeedCounterPtr = std::shared_ptr<ISpeedCounter>;
class ISpeedCounterAccess;
using ISpeedCounterAccessPtr = std::shared_ptr<ISpeedCounterAccess>;
class ISpeedCounterThrottler;
using ISpeedCounterThrottlerPtr = std::shared_ptr<ISpeedCounterThrottler>;
class ILocalDiscovery;
using ILocalDiscoveryPtr = std::shared_ptr<ILocalDiscovery>;
class TUtpTransport;
class TDialFactory;
struct TEngineSettings;
class TEngineSettingsSource;

using TSeedingMap = std::map<Basic::TUniString, ISeedingPtr>;

class IBittorrent {
public:
  // An incoming peer named the torrent AInfoHash.
  using TOnActivateSeeding = std::function<void(const IPeerPtr& APeer, const Basic::TUniString& AInfoHash)>;
  // The engine is being destroyed.
  using TOnTerminate = std::function<void(IBittorrent& AEngine)>;
  // A DHT node as (identifier in 40 hexadecimal digits, address "udp://host:port").
  using TDHTNode = std::pair<std::string, std::string>;

  virtual ~IBittorrent() = default;
  // A copy of the map, taken under the engine's lock.
  virtual TSeedingMap GetSeedings() const = 0;
  // The transfers in the order they were added: the order in which downloads get the places of the limit.
  virtual std::vector<ISeedingPtr> GetQueue() const = 0;
  // Minutes that a black-listed address stays refused; a negative value is an internal error.
  virtual int32_t GetBlackListTime() const = 0;
  virtual void SetBlackListTime(int32_t AValue) = 0;
  // Most downloads that move payload at once: the first ones in the order of adding that want to (see
  // ISeeding::WantsPlace); the others wait. Completed, paused, stopped and streamed transfers take no place.
  // A change acts at the loop's next pass, which it brings forward; a negative value is an internal error.
  virtual int32_t GetDownloadsLimit() const = 0;
  virtual void SetDownloadsLimit(int32_t AValue) = 0;
  virtual ISpeedCounterPtr GetCounter() const = 0;
  // The global speed limits.
  virtual ISpeedCounterThrottlerPtr GetSpeedThrottler() const = 0;
  virtual Proxy::IProxyPtr GetProxy() const = 0;
  virtual void SetProxy(const Proxy::IProxyPtr& AProxy) = 0;
  virtual bool GetP2PProxy() const = 0;
  virtual void SetP2PProxy(bool AValue) = 0;
  // Local peer discovery, on by default: while the engine runs, each torrent not known to be private is
  // announced on the local network when it is added and every five minutes, and the peers announced there
  // for it are dialled like a tracker's. A change acts at once.
  virtual bool GetLocalDiscovery() const = 0;
  virtual void SetLocalDiscovery(bool AValue) = 0;
  // The transports peers connect over, both on by default (see Bittorrent.Dialling.h for the order they
  // are tried in). uTP runs on the UDP side of the listen port, shared with the DHT when it is on that
  // port. Off, a transport dials nobody and incoming peers over it are refused. A change acts on the
  // connections made afterwards.
  virtual bool GetUseTcp() const = 0;
  virtual void SetUseTcp(bool AValue) = 0;
  virtual bool GetUseUtp() const = 0;
  virtual void SetUseUtp(bool AValue) = 0;
  // Message stream encryption of peer connections over either transport, Allowed by default. A change acts
  // on the connections made afterwards.
  virtual TEncryptionPolicy GetEncryptionPolicy() const = 0;
  virtual void SetEncryptionPolicy(TEncryptionPolicy AValue) = 0;
  virtual TOnActivateSeeding GetOnActivateSeeding() const = 0;
  virtual void SetOnActivateSeeding(TOnActivateSeeding AValue) = 0;
  virtual TOnTerminate GetOnTerminate() const = 0;
  virtual void SetOnTerminate(TOnTerminate AValue) = 0;
  // Starts the listener and the loop; a second Start does nothing.
  virtual void Start() = 0;
  // Stops the listener; the loop ends after its current pass.
  virtual void Stop() = 0;
  // The port announced to peers and trackers: the one the listener is bound to once started (the system's
  // choice for port 0, or in place of a configured port that was taken), the configured one before.
  virtual uint16_t GetListenPort() const = 0;
  // The engine's last failure that is no transfer's own (a configured port that was taken), as one line;
  // empty when there was none.
  virtual std::string GetLastError() const = 0;
  // Offers an address to a known torrent; port 0 is an internal error.
  virtual void AddPeer(const Basic::TUniString& AInfoHash, const std::string& AHost, uint16_t APort,
                       Net::TIPVersion AIPVersion) = 0;
  // One tracker per http://, https:// or udp:// address; other addresses are skipped.
  virtual void AddTrackers(const ISeedingPtr& ASeeding, const std::vector<std::string>& AURLs) = 0;
  // A known torrent is returned as it is (only its trackers are added).
  virtual ISeedingPtr AddMagnet(const IMagnetLinkPtr& ALink, const std::string& AFolder) = 0;
  virtual ISeedingPtr AddTorrent(const IMetaFilePtr& AMetafile, const std::string& AFolder) = 0;
  // ABitField holds the saved pieces, 8 per byte, the first in the high bit. AFolderName: the folder below
  // AFolder that the transfer owns (a restored download's, see ISeeding::GetFolderName); empty: chosen as
  // for a new one.
  virtual ISeedingPtr AddTorrent(const IMetaFilePtr& AMetafile, const std::string& AFolder,
                                 const Basic::TUniString& ABitField, TSeedingStates AStates,
                                 const std::vector<ICommentPtr>& AComments, const std::string& AFolderName) = 0;
  // On: a transfer added from now on, whose folder is not given, never writes into a folder that exists
  // already or that another transfer owns; it takes the first free name of "name (2)", "name (3)"… Off (the
  // default): it takes the torrent's own folder name, and data found there is checked and kept.
  virtual void SetFreshFolders(bool AValue) = 0;
  virtual bool Contains(const Basic::TUniString& AInfoHash) const = 0;
  // Creates the DHT on the UDP port APort with the 20-byte ANodeID (empty: a new one), adds the known nodes
  // and the bootstrap addresses ("udp://host:port"); malformed nodes and addresses are skipped. A port
  // that cannot be bound raises. Once the DHT has bootstrapped, every public torrent gets a DHT tracker.
  // A second call does nothing; a DHT created while the engine runs is driven from the next Start on.
  virtual void InitializeDHT(const Basic::TUniString& ANodeID, uint16_t APort, const std::vector<TDHTNode>& ANodes,
                             const std::vector<std::string>& ABootstrap) = 0;
  // Every node of the DHT's routing table, in the form InitializeDHT takes; none without a DHT.
  virtual std::vector<TDHTNode> GetDHTNodes() const = 0;
  // The DHT's own node identifier, 20 bytes; empty without a DHT.
  virtual Basic::TUniString GetDHTLocalID() const = 0;
  // Each returns whether the torrent was known.
  virtual bool StartSeeding(const Basic::TUniString& AInfoHash) = 0;
  virtual bool PauseSeeding(const Basic::TUniString& AInfoHash) = 0;
  virtual bool StopSeeding(const Basic::TUniString& AInfoHash) = 0;
  virtual bool RemoveSeeding(const Basic::TUniString& AInfoHash, bool ADeleteFiles) = 0;
};

using IBittorrentPtr = std::shared_ptr<IBittorrent>;

class TBittorrent : public IBittorrent, public std::enable_shared_from_this<TBittorrent> {
public:
  static constexpr int32_t EngineLane = 1;
  static constexpr int32_t DHTLane = 2;
  // The longest an idle DHT lane sleeps between passes; it wakes sooner when a query times out, a refresh
  // is due, a datagram arrives or a lookup queues a query.
  static constexpr std::chrono::milliseconds DHTIdleWait{5000};
  // The longest the engine loop sleeps while no transfer has peers, checks or downloads; what the engine is
  // asked to do (an incoming peer, an added torrent or peer, a command) wakes it at once.
  static constexpr int64_t IdlePassDelay = 1000;
  // Minutes that a transfer refuses the address of a peer it dropped for a fault.
  static constexpr int32_t SeedingBlackListTime = 10;
  static constexpr int64_t IncomingHandshakeTimeout = 10000;
  // Incoming peers are refused while the transfers hold this many peers in all (each also holds at most
  // TSeeding::MaxPeers).
  static constexpr int32_t MaxPeers = 500;

  // Create it with std::make_shared: the listener and the transfers hold the engine weakly. An empty AClientID gets a generated
  // one starting with "ZT-". ABindAddress, when given, is the local address that the listener binds to
  // and that outgoing peer connections and tracker requests leave from.
  TBittorrent(const Basic::TUniString& AClientID, uint16_t AListenPort, const std::string& ABindAddress = {});
  ~TBittorrent() override;

  // 20 bytes: the SHA-1 of a random identifier with APrefix written over its first bytes.
  static Basic::TUniString GenerateUniqueID(const std::string& APrefix);

  Basic::TUniString GetClientID() const;
  TSeedingMap GetSeedings() const override;
  std::vector<ISeedingPtr> GetQueue() const override;
  int32_t GetBlackListTime() const override;
  void SetBlackListTime(int32_t AValue) override;
  int32_t GetDownloadsLimit() const override;
  void SetDownloadsLimit(int32_t AValue) override;
  ISpeedCounterPtr GetCounter() const override { return FCounter; }
  ISpeedCounterThrottlerPtr GetSpeedThrottler() const override { return FSpeedThrottler; }
  Proxy::IProxyPtr GetProxy() const override;
  void SetProxy(const Proxy::IProxyPtr& AProxy) override;
  bool GetP2PProxy() const override;
  void SetP2PProxy(bool AValue) override;
  bool GetLocalDiscovery() const override;
  void SetLocalDiscovery(bool AValue) override;
  // Why the local discovery could not join or send to a group, as one line; empty when it works or is off.
  std::string GetLocalDiscoveryError() const;
  bool GetUseTcp() const override;
  void SetUseTcp(bool AValue) override;
  bool GetUseUtp() const override;
  void SetUseUtp(bool AValue) override;
  TEncryptionPolicy GetEncryptionPolicy() const override;
  void SetEncryptionPolicy(TEncryptionPolicy AValue) override;
  // The UDP port uTP runs on; 0 while it has none (off, stopped, or the port could not be bound).
  uint16_t GetUtpPort() const;
  TOnActivateSeeding GetOnActivateSeeding() const override;
  void SetOnActivateSeeding(TOnActivateSeeding AValue) override;
  TOnTerminate GetOnTerminate() const override;
  void SetOnTerminate(TOnTerminate AValue) override;
  void Start() override;
  void Stop() override;
  uint16_t GetListenPort() const override;
  std::string GetLastError() const override;
  void AddPeer(const Basic::TUniString& AInfoHash, const std::string& AHost, uint16_t APort,
               Net::TIPVersion AIPVersion) override;
  void AddTrackers(const ISeedingPtr& ASeeding, const std::vector<std::string>& AURLs) override;
  ISeedingPtr AddMagnet(const IMagnetLinkPtr& ALink, const std::string& AFolder) override;
  ISeedingPtr AddTorrent(const IMetaFilePtr& AMetafile, const std::string& AFolder) override;
  ISeedingPtr AddTorrent(const IMetaFilePtr& AMetafile, const std::string& AFolder, const Basic::TUniString& ABitField,
                         TSeedingStates AStates, const std::vector<ICommentPtr>& AComments,
                         const std::string& AFolderName) override;
  void SetFreshFolders(bool AValue) override;
  bool Contains(const Basic::TUniString& AInfoHash) const override;
  // The DHT binds to the listener's bind address, if one was given.
  void InitializeDHT(const Basic::TUniString& ANodeID, uint16_t APort, const std::vector<TDHTNode>& ANodes,
                     const std::vector<std::string>& ABootstrap) override;
  // The same with the DHT's settings (time-outs, bind address) given.
  void InitializeDHT(const Basic::TUniString& ANodeID, uint16_t APort, const std::vector<TDHTNode>& ANodes,
                     const std::vector<std::string>& ABootstrap, const DHT::TDHTEngineSettings& ASettings);
  std::vector<TDHTNode> GetDHTNodes() const override;
  Basic::TUniString GetDHTLocalID() const override;
  // Whether the DHT has finished its bootstrap.
  bool GetDHTReady() const;
  std::shared_ptr<DHT::IDHTEngine> GetDHTEngine() const;
  // The UDP port the DHT is bound to; 0 without a DHT.
  uint16_t GetDHTPort() const;
  bool StartSeeding(const Basic::TUniString& AInfoHash) override;
  bool PauseSeeding(const Basic::TUniString& AInfoHash) override;
  bool StopSeeding(const Basic::TUniString& AInfoHash) override;
  bool RemoveSeeding(const Basic::TUniString& AInfoHash, bool ADeleteFiles) override;

private:
  using TLock = std::lock_guard<std::recursive_mutex>;

  std::unique_ptr<Common::TThreadPool> FThreads;
  // The values every transfer, the dialling and the trackers read (client id, port, bind address, proxy,
  // transports, encryption): replaced as a whole on a change, never copied into each transfer.
  std::shared_ptr<TEngineSettingsSource> FSettings;
  TSeedingMap FSeedings;
  std::vector<ISeedingPtr> FQueue;  // the transfers of FSeedings in the order they were added
  std::shared_ptr<TFolderClaims> FFolders;
  std::atomic<bool> FTerminated{true};
  std::atomic<uint64_t> FLoopGeneration{0};  // the pass chain of the loop that is current
  std::atomic<bool> FLoopWoken{false};        // a pass was asked for: it is a full one
  std::chrono::steady_clock::time_point FQuietSynced;  // the last full pass (loop only)
  // The transfers that were not quiet at the last full pass, in the order of FQueue: the only ones the
  // passes between full ones visit (guarded by FLock).
  std::vector<ISeedingPtr> FWorking;
  mutable std::recursive_mutex FLock;
  IServerPtr FListener;
  std::string FLastError;  // guarded by FLock
  int32_t FBlackListTime = 30;
  int32_t FDownloadsLimit = 5;
  std::map<std::string, std::chrono::steady_clock::time_point> FBlackList;
  TOnActivateSeeding FOnActivateSeeding;
  TOnTerminate FOnTerminate;
  ISpeedCounterPtr FCounter;
  ISpeedCounterThrottlerPtr FSpeedThrottler;
  ISpeedCounterAccessPtr FCounterAccess;
  std::shared_ptr<DHT::IDHTEngine> FDHTEngine;  // set once, by InitializeDHT
  bool FDHTReady = false;
  bool FLocalDiscoveryOn = true;
  ILocalDiscoveryPtr FLocalDiscovery;  // while the engine runs with local discovery on
  std::shared_ptr<TUtpTransport> FUtp;
  std::shared_ptr<TDialFactory> FDialFactory;  // every transfer's, holding the transport weakly
  // Guards the lanes' passes against the engine's destruction, which closes the lanes and waits for the
  // running pass before it tears the pool down.
  struct TLane;
  std::shared_ptr<TLane> FLane;
  struct THandshakes;
  std::shared_ptr<THandshakes> FHandshakes;

  std::shared_ptr<const TEngineSettings> Settings() const;
  void RegisterSeeding(const ISeedingPtr& ASeeding);
  void UnregisterSeeding(const Basic::TUniString& AInfoHash);
  // Takes a transfer out of the loop's passes, full and short (under FLock).
  void LeaveLoop(const ISeedingPtr& ASeeding);
  ISeedingPtr Find(const Basic::TUniString& AInfoHash) const;
  // Dials a link's peers: numeric addresses at once, host names once a job of the pool has looked them up.
  void DialLinkPeers(const ISeedingPtr& ASeeding, const std::vector<TMagnetPeer>& APeers);
  // Queues a pass of ALane, due in ADelay ms; the pass returns the delay of the next one (negative: none).
  void QueuePass(int32_t ALane, int64_t ADelay, std::function<int64_t(TBittorrent&)> APass);
  // Runs a pass of the engine loop at once; the loop's waiting pass ends when it comes due.
  void WakeLoop();
  // One pass of the engine loop; returns the delay of the next.
  int64_t SyncSeedings();
  // Syncs ASeeding unless it is quiet and AQuietToo is false; returns whether it was quiet, and adds what it
  // does to the pass's findings.
  struct TPassFindings;
  bool SyncSeeding(const ISeedingPtr& ASeeding, bool AQuietToo, TPassFindings& AFindings);
  // Gives the places of the downloads limit to the first transfers that want one and takes them from the rest.
  void PlaceSeedings();
  void QueueSyncDHT(const std::shared_ptr<DHT::IDHTEngine>& AEngine);
  void OnDHTReady();
  // A DHT tracker for a transfer that is not known to be private.
  void AddDHTTracker(const ISeedingPtr& ASeeding);
  // Starts or ends the local discovery as the engine's run and the setting say.
  void UpdateLocalDiscovery();
  // Gives uTP its socket and its incoming peers as the engine's run, the setting and the DHT's port say.
  void UpdateUtp();
  // The torrents the local discovery announces, and a peer it heard of.
  std::vector<Basic::TUniString> LocallyAnnounced() const;
  bool AddLocalPeer(const Basic::TUniString& AInfoHash, const std::string& AHost, uint16_t APort,
                    Net::TIPVersion AIPVersion);
  void OnPeerConnect(const IConnectionPtr& AConnection);
  // The encryption handshake of an incoming peer as the policy allows, for the torrents we have: the one it
  // named, empty for a plaintext peer.
  Basic::TUniString AcceptEncryption(const IConnectionPtr& AConnection, TEncryptionPolicy APolicy) const;
  // Takes the port the listener is bound to as the one every transfer and tracker gives out.
  void AdoptListenPort();
  bool Refused(const std::string& AAddress);
};

}  // namespace Bittorrent
