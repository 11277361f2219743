#pragma once
// The interface of a torrent transfer, as the engine hands it out: what the application reads, sets and
// is told of. The transfer itself (Bittorrent.Seeding.h) and its parts stay inside the engine.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Basic.UniString.h"
#include "Bittorrent.Bitfield.h"
#include "Bittorrent.Comment.h"
#include "Bittorrent.MetaFile.h"
#include "Bittorrent.SeedingItem.h"
#include "Bittorrent.h"
#include "Common.BusyObj.h"
#include "Common.TimeUtils.h"
#include "Net.h"

namespace Bittorrent {

class IPeer;
using IPeerPtr = std::shared_ptr<IPeer>;
class ITracker;
using ITrackerPtr = std::shared_ptr<ITracker>;
class IFileSystem;
using IFileSystemPtr = std::shared_ptr<IFileSystem>;
class ISpeedCounter;
using ISpeedCounterPtr = std::shared_ptr<ISpeedCounter>;
class ISpeedCounterThrottler;
using ISpeedCounterThrottlerPtr = std::shared_ptr<ISpeedCounterThrottler>;

class ISeeding;
using ISeedingPtr = std::shared_ptr<ISeeding>;

// A web seed of a transfer as the application shows it.
struct TWebSeedState {
  enum TStatus {
    wsIdle,      // nothing to fetch from it now
    wsFetching,  // a request is running
    wsWaiting,   // failed; tried again after a pause
    wsDropped,   // failed too often: not used again by this transfer
    wsBanned     // sent data that failed its hash check: not used again by this transfer
  };
  TWebSeedSource Source;
  TStatus Status = wsIdle;
  std::string LastError;  // the last failure, as one line; empty when none
  uint64_t Downloaded = 0;  // bytes of pieces it delivered
};

// The folder below the download folder that holds a torrent's files: the name of a multi-file torrent,
// the stem of a single file's name, or the info hash when the name gives nothing usable.
std::string TorrentFolderName(const IMetaFilePtr& AMetafile);
// Whether AName can name a folder one level below another: not empty, ".", "..", nor holding a delimiter.
bool IsPlainName(const std::string& AName);

// What a transfer holds for its uploads at one instant: the blocks asked of it and not served yet, of its
// peers' send queues the longest, in bytes, and the most bytes of whole pieces that one peer's queued blocks
// keep in memory.
struct TUploadBacklog {
  size_t Requests = 0;
  size_t MostRequestsOfAPeer = 0;
  size_t MostQueuedBytesOfAPeer = 0;
  size_t MostHeldBytesOfAPeer = 0;
};

// A transfer's states and its number of peers (dialling, in the handshake or connected) at one instant.
struct TSeedingActivity {
  TSeedingStates States;
  int32_t Peers = 0;
};

// Callbacks and locks: OnPieceCompleted, OnStateChanged, OnMetadataLoaded, OnReceiveComment,
// OnCommentsUpdate, OnUpdate and OnChangeFilePriority run with the transfer's lock held, on whichever
// thread changed the transfer: the engine loop (which also holds the engine's lock), a peer's sync task, a
// writer job, or the caller of Start, Pause, Resume, Stop, Delete, Require, AddComment or a file's
// SetPriority. A handler must not wait for another thread that may take either lock; it should only note
// or queue its work. OnDelete alone runs without the transfer's lock.
class ISeeding : public virtual Common::IBusy {
public:
  // Comments kept per torrent: the newest.
  static constexpr size_t MaxComments = 500;

  using TOnMetadataLoaded = std::function<void(ISeeding& ASeeding, const IMetaFilePtr& AMetafile)>;
  using TOnReceiveComment = std::function<void(ISeeding& ASeeding, const ICommentPtr& AComment)>;
  using TOnCommentsUpdate = std::function<void(ISeeding& ASeeding)>;
  using TOnPieceCompleted = std::function<void(ISeeding& ASeeding, int32_t APiece)>;
  using TOnStateChanged = std::function<void(ISeeding& ASeeding, TSeedingStates AStates)>;
  using TOnUpdate = std::function<void(ISeeding& ASeeding)>;
  using TOnChangeFilePriority = std::function<void(ISeeding& ASeeding, const ISeedingItemPtr& AItem)>;
  using TOnDelete = std::function<void(ISeeding& ASeeding)>;

  virtual Common::TTimePoint GetLastRequest() const = 0;
  // Lists are returned as copies taken under the transfer's lock.
  virtual std::vector<IPeerPtr> GetPeers() const = 0;
  virtual int32_t GetPeersCount() const = 0;
  // The states and the number of peers, read together under one lock: the engine loop asks every
  // transfer it passes for both.
  virtual TSeedingActivity GetActivity() const = 0;
  virtual TUploadBacklog GetUploadBacklog() const = 0;
  // Peers that have every piece, or a piece that we miss or do not want.
  virtual int32_t GetSeedersCount() const = 0;
  // Peers that miss a piece.
  virtual int32_t GetLeechersCount() const = 0;
  virtual std::vector<ICommentPtr> GetComments() const = 0;
  virtual int32_t GetCommentsCount() const = 0;
  virtual std::vector<ITrackerPtr> GetTrackers() const = 0;
  virtual int32_t GetTrackersCount() const = 0;
  virtual Basic::TUniString GetInfoHash() const = 0;
  virtual TBitField GetBitField() const = 0;
  // Pieces missing or not wanted.
  virtual TBitField GetMissingPieces() const = 0;
  virtual TBitSum GetPeersHave() const = 0;
  virtual std::vector<ISeedingItemPtr> GetItems() const = 0;
  virtual int32_t GetItemsCount() const = 0;
  virtual IMetaFilePtr GetMetafile() const = 0;
  virtual IFileSystemPtr GetFileSystem() const = 0;
  virtual bool GetAnyFileExists() const = 0;
  virtual TSeedingStates GetStates() const = 0;
  virtual uint64_t GetOverageCount() const = 0;
  virtual int32_t GetHashErrorCount() const = 0;
  // Why the transfer last stopped on an error, as one line naming the path and the reason ("Cannot open
  // file /data/a.bin: No space left on device"); empty when it never did.
  virtual std::string GetLastError() const = 0;
  // Present wanted pieces over wanted pieces, 0 to 100.
  virtual double GetPercentComplete() const = 0;
  virtual uint64_t GetDownloadedSize() const = 0;
  virtual uint64_t GetWantedSize() const = 0;
  virtual ISpeedCounterPtr GetCounter() const = 0;
  virtual ISpeedCounterThrottlerPtr GetSpeedThrottler() const = 0;
  // The folder that holds the torrent's files: the base folder it was given joined with its folder name once
  // the metadata is known, the base folder before.
  virtual std::string GetDownloadPath() const = 0;
  // The name of the folder below the base folder; empty until the metadata is known. It differs from the
  // torrent's own (TorrentFolderName) when that was taken.
  virtual std::string GetFolderName() const = 0;

  virtual TOnMetadataLoaded GetOnMetadataLoaded() const = 0;
  virtual void SetOnMetadataLoaded(TOnMetadataLoaded AValue) = 0;
  virtual TOnReceiveComment GetOnReceiveComment() const = 0;
  virtual void SetOnReceiveComment(TOnReceiveComment AValue) = 0;
  virtual TOnCommentsUpdate GetOnCommentsUpdate() const = 0;
  virtual void SetOnCommentsUpdate(TOnCommentsUpdate AValue) = 0;
  virtual TOnPieceCompleted GetOnPieceCompleted() const = 0;
  virtual void SetOnPieceCompleted(TOnPieceCompleted AValue) = 0;
  virtual TOnStateChanged GetOnStateChanged() const = 0;
  virtual void SetOnStateChanged(TOnStateChanged AValue) = 0;
  virtual TOnUpdate GetOnUpdate() const = 0;
  virtual void SetOnUpdate(TOnUpdate AValue) = 0;
  virtual TOnChangeFilePriority GetOnChangeFilePriority() const = 0;
  virtual void SetOnChangeFilePriority(TOnChangeFilePriority AValue) = 0;
  virtual TOnDelete GetOnDelete() const = 0;
  virtual void SetOnDelete(TOnDelete AValue) = 0;

  // Admits an address from a tracker, the DHT or the engine (at most 50 outgoing peers).
  virtual void AddPeer(const std::string& AHost, uint16_t APort, Net::TIPVersion AIPVersion) = 0;
  // Admits an incoming peer whose handshake named this torrent; one beyond MaxPeers is disconnected.
  virtual void AddPeer(const IPeerPtr& APeer) = 0;
  virtual void AddTracker(const ITrackerPtr& ATracker) = 0;
  virtual void RemovePeer(const IPeerPtr& APeer) = 0;
  // Makes the transfer active; one that had gone idle also rejoins its swarm (see Resume).
  virtual void Touch() = 0;
  // Start and Resume also clear a disk error (ssError): the transfer goes on from the pieces present.
  virtual void Start() = 0;
  // A complete transfer pauses its seeding: it drops its peers and takes no new one until Resume.
  virtual void Pause() = 0;
  // Downloading goes on, and the swarm comes back at once: every tracker (the DHT's too) announces at its
  // next sweep, and the peers known from before that are not connected and not black-listed are dialled.
  // A download whose place the engine took away while it was paused waits for the engine's next pass.
  virtual void Resume() = 0;
  virtual void Stop() = 0;
  // Stops the transfer for good: pieces waiting to be written are dropped and the writes under way are
  // waited for, so nothing of it is written afterwards; with ADeleteFiles its folder goes too (a failure is
  // said on stderr). Not from one of the transfer's callbacks.
  virtual void Delete(bool ADeleteFiles) = 0;
  virtual void Deactivate() = 0;
  // A streamed transfer (a player waits for its pieces) runs whatever the downloads limit says.
  virtual bool GetStreaming() const = 0;
  virtual void SetStreaming(bool AValue) = 0;
  // Whether the transfer would move payload if it may: a download with metadata, neither paused nor stopped
  // nor complete. These share the engine's downloads limit.
  virtual bool WantsPlace() const = 0;
  // The engine's decision whether the transfer may move payload. One that wants a place and has none waits:
  // it shows inactive, requests nothing and lets its peers go; given a place, it rejoins its swarm at once.
  // True after creation, so that a transfer without an engine runs as it is.
  virtual void SetPlaced(bool AValue) = 0;
  // Called, under the transfer's lock, when the transfer wants a pass of the engine at once: for a decision
  // on its place (a resumed download, or any change of its states: one that completed, failed or got its
  // metadata), or for a peer it took between the engine's passes (a rendezvous). The handler must only queue.
  virtual void SetOnWakeEngine(std::function<void()> AValue) = 0;
  // For a transfer still without metadata: the only files to fetch, by index (a magnet link's "so"); once
  // the metadata arrives, every other file gets fpSkip. Empty: every file.
  virtual void SetSelectedFiles(std::vector<std::pair<int32_t, int32_t>> ARanges) = 0;
  // Puts the missing pieces of the item's byte range at the head of the picker, ahead of the ranges required
  // before, where they stay until present; true when the range went ahead. The range that heads the queue
  // already changes nothing.
  virtual bool Require(const ISeedingItem& AItem, int64_t AOffset, int64_t ALength) = 0;
  // Takes the missing pieces of the item's byte range out of the required ones.
  virtual void Release(const ISeedingItem& AItem, int64_t AOffset, int64_t ALength) = 0;
  virtual void AddComment(TRate ARate, const std::u16string& AText) = 0;
  // Adds a web seed (a magnet link's "ws"); an unusable address, one known already, or one beyond
  // MaxWebSeeds is ignored. Used once the metadata is known.
  virtual void AddWebSeed(const TWebSeedSource& ASource) = 0;
  virtual std::vector<TWebSeedState> GetWebSeeds() const = 0;
};

}  // namespace Bittorrent
