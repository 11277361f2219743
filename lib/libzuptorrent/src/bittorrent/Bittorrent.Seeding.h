#pragma once
// A torrent transfer: everything the engine does for one torrent. It owns the torrent's peers, trackers,
// files (seeding items), storage, piece picker, request and upload queues and comments; it keeps the state
// set, runs the periodic sync that drives peers, choking, announces and file checking, admits and
// black-lists peers, and fetches the info dictionary of a torrent added from a magnet link. The decisions
// themselves live in parts of their own (Bittorrent.Seeding.*.h); the transfer holds their state and calls
// them.
//
// The lock rule: one recursive lock per transfer (FLock) guards every field of the transfer and of its
// parts, which take no lock of their own and are called only with it held. Peer callbacks, the engine loop's
// sync, the writer jobs and the public methods take it first. A writer job takes its piece under it, then
// verifies and writes the piece without it. Inside it the transfer may take a
// peer's or the storage's locks, never the engine's: the order is engine, transfer, peer, storage.
// FCreatedLock is innermost and guards only the list of files the storage reported created; the engine's
// settings snapshot and the folder claims have innermost locks of their own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Basic.UniString.h"
#include "Bittorrent.Bitfield.h"
#include "Bittorrent.Comment.h"
#include "Bittorrent.EngineSettings.h"
#include "Bittorrent.Holepunch.h"
#include "Bittorrent.ISeeding.h"
#include "Bittorrent.MetaFile.h"
#include "Bittorrent.Piece.h"
#include "Bittorrent.PiecePicker.h"
#include "Bittorrent.Seeding.Blame.h"
#include "Bittorrent.Seeding.Checker.h"
#include "Bittorrent.Seeding.Choker.h"
#include "Bittorrent.Seeding.Comments.h"
#include "Bittorrent.Seeding.Metadata.h"
#include "Bittorrent.Seeding.Pex.h"
#include "Bittorrent.Seeding.Requests.h"
#include "Bittorrent.Seeding.Scheduler.h"
#include "Bittorrent.Seeding.Swarm.h"
#include "Bittorrent.Seeding.Uploads.h"
#include "Bittorrent.Seeding.Writer.h"
#include "Bittorrent.SeedingItem.h"
#include "Bittorrent.WebSeed.h"
#include "Bittorrent.h"
#include "Common.BusyObj.h"
#include "Common.TimeUtils.h"
#include "Net.h"

namespace Common { class TThreadPool; }

namespace Bittorrent {

class ISpeedCounterAccess;
using ISpeedCounterAccessPtr = std::shared_ptr<ISpeedCounterAccess>;
class IExtension;
using IExtensionPtr = std::shared_ptr<IExtension>;
class IHandshakeMessage;
using IHandshakeMessagePtr = std::shared_ptr<IHandshakeMessage>;
class IConnectionFactory;
using IConnectionFactoryPtr = std::shared_ptr<IConnectionFactory>;

// The folders that the engine's transfers write into, so that no two of them share one. A transfer claims its
// folder when its metadata is known and releases it when it goes. Its own mutex is innermost: any thread may
// ask, under any lock.
class TFolderClaims {
public:
  // Whether a folder found on the disk holds nothing but the torrent's own data.
  using TOwnData = std::function<bool(const std::string& APath)>;
  // Without AOwnData, AName itself (a transfer that resumes in its own folder, or a caller that hands the
  // engine data it placed there). With it, the first of AName, "AName (2)", "AName (3)"… that no transfer
  // claims and that names nothing on the disk below ABase, or a folder that AOwnData accepts: a new
  // download never writes among files that are not the torrent's.
  std::string Claim(const std::string& ABase, const std::string& AName, const TOwnData& AOwnData);
  void Release(const std::string& ABase, const std::string& AName);
  // New transfers take fresh folders (see Claim).
  bool GetFresh() const;
  void SetFresh(bool AValue);

private:
  mutable std::mutex FLock;
  std::multiset<std::string> FClaimed;  // full paths
  bool FFresh = false;
};

using TFolderClaimsPtr = std::shared_ptr<TFolderClaims>;

class TSeeding : public Common::TBusy,
                 public ISeeding,
                 public IWebSeedHost,
                 public std::enable_shared_from_this<TSeeding> {
public:
  // The bounds on its peers and the rejoin's times are its swarm's (TSwarm).
  static constexpr size_t PieceCacheBytes = 16 * 1024 * 1024;
  static constexpr const char16_t* ClientVersion = u"ZUP-Torrent";

  // A torrent without metadata (from a magnet link): [ssActive, ssDownloading].
  // ASettings: the engine's settings, read at each use (our peer id, port, bind address, proxy, black-list
  // time); AFolders: where the transfer claims its folder once the metadata is known; AConnections: what
  // makes the connections to the peers it dials.
  static std::shared_ptr<TSeeding> Create(const std::string& ADownloadPath, Common::TThreadPool& AThreadPool,
                                          const Basic::TUniString& AInfoHash, TEngineSettingsSourcePtr ASettings,
                                          TFolderClaimsPtr AFolders, IConnectionFactoryPtr AConnections);
  // A torrent with metadata, its saved pieces, states and comments. AFolderName: the folder it owns already
  // (a restored download's); empty: as AFolders chooses for a new one.
  static std::shared_ptr<TSeeding> Create(const std::string& ADownloadPath, Common::TThreadPool& AThreadPool,
                                          const IMetaFilePtr& AMetafile, const TBitField& ABitField,
                                          TSeedingStates AStates, const std::vector<ICommentPtr>& AComments,
                                          TEngineSettingsSourcePtr ASettings, TFolderClaimsPtr AFolders,
                                          IConnectionFactoryPtr AConnections, const std::string& AFolderName);
  ~TSeeding() override;

  Common::TTimePoint GetLastRequest() const override;
  std::vector<IPeerPtr> GetPeers() const override;
  int32_t GetPeersCount() const override;
  TSeedingActivity GetActivity() const override;
  TUploadBacklog GetUploadBacklog() const override;
  int32_t GetSeedersCount() const override;
  int32_t GetLeechersCount() const override;
  std::vector<ICommentPtr> GetComments() const override;
  int32_t GetCommentsCount() const override;
  std::vector<ITrackerPtr> GetTrackers() const override;
  int32_t GetTrackersCount() const override;
  Basic::TUniString GetInfoHash() const override { return FInfoHash; }
  TBitField GetBitField() const override;
  TBitField GetMissingPieces() const override;
  TBitSum GetPeersHave() const override;
  std::vector<ISeedingItemPtr> GetItems() const override;
  int32_t GetItemsCount() const override;
  IMetaFilePtr GetMetafile() const override;
  IFileSystemPtr GetFileSystem() const override;
  bool GetAnyFileExists() const override;
  TSeedingStates GetStates() const override;
  uint64_t GetOverageCount() const override;
  int32_t GetHashErrorCount() const override;
  std::string GetLastError() const override;
  double GetPercentComplete() const override;
  uint64_t GetDownloadedSize() const override;
  uint64_t GetWantedSize() const override;
  ISpeedCounterPtr GetCounter() const override { return FCounter; }
  ISpeedCounterThrottlerPtr GetSpeedThrottler() const override { return FSpeedThrottler; }
  std::string GetDownloadPath() const override;
  std::string GetFolderName() const override;

  TOnMetadataLoaded GetOnMetadataLoaded() const override;
  void SetOnMetadataLoaded(TOnMetadataLoaded AValue) override;
  TOnReceiveComment GetOnReceiveComment() const override;
  void SetOnReceiveComment(TOnReceiveComment AValue) override;
  TOnCommentsUpdate GetOnCommentsUpdate() const override;
  void SetOnCommentsUpdate(TOnCommentsUpdate AValue) override;
  TOnPieceCompleted GetOnPieceCompleted() const override;
  void SetOnPieceCompleted(TOnPieceCompleted AValue) override;
  TOnStateChanged GetOnStateChanged() const override;
  void SetOnStateChanged(TOnStateChanged AValue) override;
  TOnUpdate GetOnUpdate() const override;
  void SetOnUpdate(TOnUpdate AValue) override;
  TOnChangeFilePriority GetOnChangeFilePriority() const override;
  void SetOnChangeFilePriority(TOnChangeFilePriority AValue) override;
  TOnDelete GetOnDelete() const override;
  void SetOnDelete(TOnDelete AValue) override;

  void AddPeer(const std::string& AHost, uint16_t APort, Net::TIPVersion AIPVersion) override;
  void AddPeer(const IPeerPtr& APeer) override;
  void AddTracker(const ITrackerPtr& ATracker) override;
  void RemovePeer(const IPeerPtr& APeer) override;
  void Touch() override;
  void Start() override;
  void Pause() override;
  void Resume() override;
  void Stop() override;
  void Delete(bool ADeleteFiles) override;
  void Deactivate() override;
  bool GetStreaming() const override { return FStreaming; }
  void SetStreaming(bool AValue) override { FStreaming = AValue; }
  bool WantsPlace() const override;
  void SetPlaced(bool AValue) override;
  void SetOnWakeEngine(std::function<void()> AValue) override;
  void SetSelectedFiles(std::vector<std::pair<int32_t, int32_t>> ARanges) override;
  // The addresses remembered for dialling again, "[host]:port".
  std::vector<std::string> GetKnownPeers() const;
  bool Require(const ISeedingItem& AItem, int64_t AOffset, int64_t ALength) override;
  // The web seeds' requests end, and none starts again: the engine is going.
  void CloseWebSeeds();
  void Release(const ISeedingItem& AItem, int64_t AOffset, int64_t ALength) override;
  void AddComment(TRate ARate, const std::u16string& AText) override;
  void AddWebSeed(const TWebSeedSource& ASource) override;
  std::vector<TWebSeedState> GetWebSeeds() const override;
  bool OnWebSeedPiece(const TWebSeedJob& AJob, int32_t APiece, const Basic::TUniString& AData) override;
  std::optional<TWebSeedJob> OnWebSeedRunEnd(const TWebSeedJob& AJob, const TWebSeedOutcome& AOutcome) override;

protected:
  void DoSync() override;

private:
  using TLock = std::lock_guard<std::recursive_mutex>;
  using TTimePoint = Common::TTimePoint;

  TTimePoint FLastRequest;
  TTimePoint FLastCacheClear;
  TSwarm FSwarm;
  mutable std::recursive_mutex FLock;
  IMetaFilePtr FMetafile;
  TMetadataExchange FMetadata;
  Basic::TUniString FInfoHash;
  IFileSystemPtr FFileSystem;
  TPieceChecker FChecker;
  // Whether the folder may hold data of ours to check: looked at once after the events that can make it so
  // (the metadata known, a start), not at every pass, which would cost a file-system call per transfer
  // and pass.
  bool FProbeFolder = true;
  const std::string FBasePath;
  std::string FDownloadPath;
  TFolderClaimsPtr FFolders;
  std::string FFolderName;  // claimed in FFolders once the metadata is known
  const IConnectionFactoryPtr FConnections;
  const TEngineSettingsSourcePtr FSettings;
  ISpeedCounterPtr FCounter;
  ISpeedCounterAccessPtr FCounterAccess;
  ISpeedCounterThrottlerPtr FSpeedThrottler;
  TEndGame FEndGame;
  TDownloadPieceQueue FDownloadQueue;
  TUploadPieceQueue FUploadQueue;
  TPieceCache FPieceCache{PieceCacheBytes};
  IPiecePickerPtr FPiecePicker;
  Common::TThreadPool& FThreadPool;
  std::vector<IPeerPtr> FPeers;
  // The peers our greeting (with the bitfield of its moment, once there is metadata) has gone to: each
  // later piece reaches them as a have, and only them, as a have may not come before the bitfield.
  std::unordered_set<IPeerPtr> FGreeted;
  std::unordered_map<int32_t, TPeerDelivery> FDelivery;  // by peer hash code
  std::unordered_map<int32_t, TUploadPace> FUploadPace;  // by peer hash code
  TPeerExchange FPex;
  THolepunch FHolepunch;
  TCommentExchange FComments;
  std::vector<ITrackerPtr> FTrackers;
  TTimePoint FLastTrackersSync{};
  std::map<int32_t, IPiecePtr> FPiecesBuf;
  mutable std::mutex FCreatedLock;  // innermost: guards FCreatedFiles only
  mutable std::vector<const IFileItem*> FCreatedFiles;  // identities only, found among the items by offset
  uint32_t FRecoveries = 0;  // recoveries from a disk error so far
  TPieceWriter FWriter;
  bool FDeleted = false;
  TBlame FBlame;
  TRequiredPieces FRequired;
  TWebSeeds FWebSeeds;
  std::atomic<bool> FStreaming{false};
  // Whether the engine lets the transfer move payload (see SetPlaced).
  bool FPlaced = true;
  // Stopped by Stop: takes no place until Resume, Touch or an admitted peer activates it again.
  bool FStopped = false;
  std::function<void()> FOnWakeEngine;
  std::vector<std::pair<int32_t, int32_t>> FSelectedFiles;  // see SetSelectedFiles
  TSeedingStates FStates;
  TSeedingStates FLoggedStates;  // the states the log last named
  TBitField FBitField;
  TBitSum FPeersHave;
  std::vector<ISeedingItemPtr> FItems;
  TBitField FPiecesLoadMap;
  // Pieces read back or written and found whole in this session. A present piece that is not is verified
  // before its first upload: its file may have changed on the disk since it was saved.
  TBitField FVerified;
  std::set<int32_t> FLost;  // present pieces that failed that check: peers may still ask for them
  mutable TBitField FFileSystemMap;  // brought up to date by ApplyCreatedFiles, also from getters
  TOnMetadataLoaded FOnMetadataLoaded;
  TOnReceiveComment FOnReceiveComment;
  TOnCommentsUpdate FOnCommentsUpdate;
  TOnPieceCompleted FOnPieceCompleted;
  TOnStateChanged FOnStateChanged;
  TOnUpdate FOnUpdate;
  TOnChangeFilePriority FOnChangeFilePriority;
  TOnDelete FOnDelete;
  uint64_t FOverageCount = 0;
  int32_t FHashErrorCount = 0;
  std::string FLastError;

  TSeeding(const std::string& ADownloadPath, Common::TThreadPool& AThreadPool, const Basic::TUniString& AInfoHash,
           TEngineSettingsSourcePtr ASettings, TFolderClaimsPtr AFolders, IConnectionFactoryPtr AConnections);

  // The engine's settings of the moment.
  TEngineSettingsPtr Settings() const { return FSettings->Get(); }
  // Gives a tracker the engine's port and proxy of the moment.
  void ApplySettings(const ITrackerPtr& ATracker, const TEngineSettings& ASettings) const;

  void NotifyStateChanged();
  void NotifyUpdate();
  void WakeEngine();
  void Activate();
  void UpdateStates(bool AForce);
  void MarkCompleted();
  bool HoldsIncomingPeer() const;
  // Wants payload now: has metadata, downloads, and is neither paused nor stopped.
  bool WantsPayload() const;
  // May request payload (or the metadata) now, its place given.
  bool Loads() const;
  // Brings the swarm back: every tracker announces at the next sweep and the known peers are dialled.
  void Rejoin();
  // Remembers the address of a peer we dialled (from trackers, the DHT, peer exchange, the user) or the
  // listen port of one that dialled us: a swarm lost during a pause or a quiet spell is dialled again from
  // there.
  void RememberPeer(const std::string& AHost, uint16_t APort, Net::TIPVersion AIPVersion);
  // Dials a peer as AddPeer does; ARendezvous: the peer of a holepunch connect, dialled in any state but an
  // error or a paused seed's.
  void DialPeer(const std::string& AHost, uint16_t APort, Net::TIPVersion AIPVersion, bool ARendezvous);
  void RemoveAllPeers();
  void RemoveTrackers();
  void RemoveDHTTrackers();
  // The metadata is known and marks the torrent private.
  bool PrivateTorrent() const;
  void InitMetadata(const IMetaFilePtr& AMetafile, bool ANotify);
  void CreateItems();
  void RecomputeLoadMap();
  TBitField PresentAndWanted() const;
  TBitField MissingWanted() const;
  bool AllWantedPresent() const;
  // Stops the transfer on a storage failure, keeping its message.
  void SetError(const std::string& AReason);
  void RecoverFromError();
  void PauseSeeding();
  void ForgetPeer(const IPeerPtr& APeer);
  // Dials the peers a ut_pex message adds that TPeerExchange admits.
  void HandleExtensionPex(const IPeerPtr& APeer, const IExtensionPtr& AExtension);
  // Relays a rendezvous, or dials over uTP at once the peer a connect names.
  void HandleExtensionHolepunch(const IPeerPtr& APeer, const IExtensionPtr& AExtension);
  void CancelPeerRequests(const IPeerPtr& APeer);

  // Peers
  void ApplyPeerCallbacks(const IPeerPtr& APeer);
  void ClearPeerCallbacks(const IPeerPtr& APeer);
  void SendGreeting(const IPeerPtr& APeer);
  void AnnouncePiece(int32_t AIndex);
  void OnPeerConnect(const IPeerPtr& APeer, const IHandshakeMessagePtr& AHandshake);
  // Drops the peer; black-lists its address unless the connection was merely lost (closed or reset by
  // the remote side: a leecher that paused must be welcome back).
  void OnPeerException(const IPeerPtr& APeer, const std::exception& AError);
  bool BlackListed(const std::string& AAddress);
  // The request scheduler bound to this transfer's request parts and pieces; under the lock.
  TRequestScheduler Scheduler();
  void OnPeerBitfield(const IPeerPtr& APeer, const TBitField& ABitField);
  void OnPeerHave(int32_t APiece);
  void OnPeerInterest(const IPeerPtr& APeer);
  void OnPeerExtendedMessage(const IPeerPtr& APeer, const IExtensionPtr& AExtension);
  void SyncPeers(TTimePoint ANow, bool AWeLoad);
  TChokeView ChokeView(const IPeerPtr& APeer, bool AWeLoad, TTimePoint ANow) const;

  // Metadata and comments
  void HandleExtensionHandshake(const IPeerPtr& APeer, const IExtensionPtr& AExtension);
  void HandleExtensionMetadata(const IPeerPtr& APeer, const IExtensionPtr& AExtension);
  // Adds the comments that are new, keeps the newest MaxComments, and reports those added that stayed.
  void TakeComments(std::vector<ICommentPtr> AComments);
  void ReportComments(const std::vector<ICommentPtr>& AAdded);

  // Data path
  void FetchNext(const IPeerPtr& APeer);
  void RefillRequests(const IPeerPtr& APeer);
  // Every other request at the peers, queued or on the wire, gives way to the newest required range AHead.
  void YieldToRequired(const std::vector<int32_t>& AHead);
  // Whether the block at AOffset of APiece has arrived (the piece is still being assembled).
  bool HasBlock(int32_t APiece, int32_t AOffset) const;
  std::vector<int32_t> MissingPieces(const ISeedingItem& AItem, int64_t AOffset, int64_t ALength) const;
  // What the web seeds are told of the pieces; under the lock.
  TWebSeedView WebSeedView() const;
  // Starts the runs of the web seeds' free connections if the transfer loads; stops them if it does not.
  void StartWebSeeds(TTimePoint ANow);
  bool WebSeedsLoad() const;
  void OnPeerPiece(const IPeerPtr& APeer, int32_t APiece, int32_t AOffset, const Basic::TUniString& ABlock);
  // A pool job that runs AStep (a member taking the transfer's lock itself) while it returns true and the
  // transfer lives.
  void RepeatOnPool(bool (TSeeding::*AStep)());
  // The check of the data found in the folder runs on the pool, outside the lock (see TPieceChecker); a
  // paused transfer holds it. The next piece is checked; false when none is to be.
  bool CheckNextPiece();
  void OnPieceChecked(const TPieceChecker::TCheck& ACheck, bool APresent);
  void WriteInBackground(const IPeerPtr& APeer, const IPiecePtr& APiece);
  // Verifies and writes the next queued piece outside the transfer's lock; false when none was queued.
  bool WriteNextPiece();
  // AError: the storage's message for wrFailed.
  void OnPieceWritten(const TPieceWriter::TWrite& AWrite, TPieceWriter::TResult AResult, const std::string& AError);
  void BlameSenders(const IPiecePtr& APiece);
  // For a piece that passed: its senders earn its bytes towards their windows, and the suspects of its
  // earlier failures whose blocks differ from it are banned.
  void CreditSenders(const IPiecePtr& APiece);
  void Ban(int32_t APeerHash, const std::string& AReason);
  void OnPeerRequest(const IPeerPtr& APeer, int32_t APiece, int32_t AOffset, int32_t ASize);
  void OnPeerSendDrained(const IPeerPtr& APeer);
  void OnPeerReject(const IPeerPtr& APeer, int32_t APiece, int32_t AOffset, int32_t ASize);
  // The allowed-fast set of a peer that speaks the Fast extension (none for another), and whether it holds
  // APiece.
  std::vector<int32_t> AllowedFastOf(const IPeerPtr& APeer) const;
  bool AllowedFast(const IPeerPtr& APeer, int32_t APiece) const;
  // Serves the peer's upload entries; true when one was served.
  bool ServeUploads(const IPeerPtr& APeer, TTimePoint ANow);
  void SendBlock(const IPeerPtr& APeer, int32_t APiece, int32_t AOffset, int32_t ASize);
  // Whether a present piece holds its data; one that does not is missing from now on.
  bool VerifyPresentPiece(int32_t AIndex);
  IPiecePtr ReadPresentPiece(int32_t AIndex);
  std::vector<IPiecePtr> ReadPieces(int32_t AFirst, int32_t ALast);
  std::string ReadErrorReason(int32_t APiece, const std::exception& AError) const;
  void OnCreateFile(const IFileItem& AFile);
  // The index in FItems of the item of AFile (found by its offset, in logarithmic time), or -1.
  int32_t ItemIndex(const IFileItem& AFile) const;
  // Takes the files that the storage reported into FFileSystemMap; under the transfer's lock.
  void ApplyCreatedFiles() const;
};

}  // namespace Bittorrent
