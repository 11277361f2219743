#include "Bittorrent.Seeding.h"

#include "Basic.Path.h"
#include "Basic.Sha1.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unordered_set>


#include "Bittorrent.Counter.h"
#include "Bittorrent.Extensions.h"
#include "Bittorrent.Fast.h"
#include "Bittorrent.FileSystem.h"
#include "Bittorrent.MagnetLink.h"
#include "Bittorrent.Messages.h"
#include "Bittorrent.Peer.h"
#include "Bittorrent.Seeding.Blame.h"
#include "Bittorrent.Seeding.Choker.h"
#include "Bittorrent.Seeding.Comments.h"
#include "Bittorrent.Seeding.Metadata.h"
#include "Bittorrent.Seeding.Pex.h"
#include "Bittorrent.Seeding.Requests.h"
#include "Bittorrent.Seeding.Uploads.h"
#include "Bittorrent.Seeding.Writer.h"
#include "Bittorrent.Tracker.DHT.h"
#include "Bittorrent.Tracker.h"
#include "Common.Log.h"
#include "Common.ThreadPool.h"
#include "Net.Resolver.h"
#include "Proxy.h"

namespace Bittorrent {

namespace {

using Basic::WithDelimiter;
using Common::SecondsBetween;
using Common::TTimePoint;

constexpr int32_t MaxRequestedBlock = 128 * 1024;

bool Has(const IPeerPtr& APeer, TPeerFlag AFlag) { return (APeer->GetFlags() & AFlag) != 0; }

// An upload request dropped unserved: a peer of the Fast extension is told (others expect no answer).
void RejectDropped(const IPeerPtr& APeer, int32_t APiece, int32_t AOffset, int32_t ASize) {
  APeer->SendRejectRequest(APiece, AOffset, ASize);
}

// The counts of ASum carried into a sum of ALength entries.
TBitSum ResizedBitSum(const TBitSum& ASum, int32_t ALength) {
  TBitSum result(ALength);
  for (int32_t i = 0; i < std::min(ALength, ASum.Len()); ++i)
    for (int32_t n = ASum[i]; n > 0; --n) result.Inc(i);
  return result;
}

}  // namespace

namespace {

// Whether the folder holds files of the torrent alone, each no longer than the torrent's: its data, put
// there by the user or left by a download whose entry is gone, which the check then takes up. Any other
// file, a link, or a file longer than the torrent's, is someone else's.
bool HoldsOnlyTorrentFiles(const std::string& APath, const IMetaFile& AMetafile) {
  std::map<std::string, uint64_t> sizes;
  for (const IFileItemPtr& file : AMetafile.Files()) sizes[file->FilePath()] = file->FileSize();
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(APath, error))) return false;
  const std::filesystem::path root(APath);
  for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::filesystem::file_status status = it->symlink_status(error);
    if (std::filesystem::is_directory(status)) continue;
    if (!std::filesystem::is_regular_file(status)) return false;
    const auto known = sizes.find(it->path().lexically_relative(root).generic_string());
    if (known == sizes.end() || it->file_size(error) > known->second) return false;
  }
  return !error;
}

}  // namespace

bool IsPlainName(const std::string& AName) {
  return !AName.empty() && AName != "." && AName != ".." && AName.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string TorrentFolderName(const IMetaFilePtr& AMetafile) {
  std::string name;
  if (AMetafile->FilesCount() == 1 && AMetafile->Files()[0]->FilePath() == AMetafile->Name()) {
    name = std::filesystem::path(AMetafile->Name()).stem().string();
  } else {
    for (char c : AMetafile->Name())
      if (c != '/' && c != '\\' && c != '\0') name += c;
  }
  if (!IsPlainName(name)) name = AMetafile->InfoHash().ToHexString();
  return name;
}

// ---------------------------------------------------------------------------------------------------------
// Folder claims

std::string TFolderClaims::Claim(const std::string& ABase, const std::string& AName, const TOwnData& AOwnData) {
  std::lock_guard lock(FLock);
  const std::string base = WithDelimiter(ABase);
  std::string name = AName;
  for (int32_t n = 2; AOwnData; ++n) {
    std::error_code error;
    const bool onDisk = std::filesystem::exists(std::filesystem::symlink_status(base + name, error));
    if (!FClaimed.contains(base + name) && (!onDisk || AOwnData(base + name))) break;
    name = AName + " (" + std::to_string(n) + ")";
  }
  FClaimed.insert(base + name);
  return name;
}

void TFolderClaims::Release(const std::string& ABase, const std::string& AName) {
  std::lock_guard lock(FLock);
  if (auto it = FClaimed.find(WithDelimiter(ABase) + AName); it != FClaimed.end()) FClaimed.erase(it);
}

bool TFolderClaims::GetFresh() const {
  std::lock_guard lock(FLock);
  return FFresh;
}

void TFolderClaims::SetFresh(bool AValue) {
  std::lock_guard lock(FLock);
  FFresh = AValue;
}

// ---------------------------------------------------------------------------------------------------------
// Construction

TSeeding::TSeeding(const std::string& ADownloadPath, Common::TThreadPool& AThreadPool, const Basic::TUniString& AInfoHash,
                   TEngineSettingsSourcePtr ASettings, TFolderClaimsPtr AFolders, IConnectionFactoryPtr AConnections)
    : FLastRequest(Common::Now()),
      FLastCacheClear(Common::Now()),
      FInfoHash(AInfoHash),
      FBasePath(ADownloadPath),
      FDownloadPath(ADownloadPath),
      FFolders(std::move(AFolders)),
      FConnections(std::move(AConnections)),
      FSettings(std::move(ASettings)),
      FThreadPool(AThreadPool),
      FStates{ssActive, ssDownloading} {
  ZT_ASSERT(FFolders && FConnections && FSettings);
  auto counter = std::make_shared<TSpeedCounter>();
  FCounter = counter;
  FCounterAccess = counter;
  FSpeedThrottler = counter;
}

std::shared_ptr<TSeeding> TSeeding::Create(const std::string& ADownloadPath, Common::TThreadPool& AThreadPool,
                                           const Basic::TUniString& AInfoHash, TEngineSettingsSourcePtr ASettings,
                                           TFolderClaimsPtr AFolders, IConnectionFactoryPtr AConnections) {
  return std::shared_ptr<TSeeding>(new TSeeding(ADownloadPath, AThreadPool, AInfoHash, std::move(ASettings),
                                                std::move(AFolders), std::move(AConnections)));
}

std::shared_ptr<TSeeding> TSeeding::Create(const std::string& ADownloadPath, Common::TThreadPool& AThreadPool,
                                           const IMetaFilePtr& AMetafile, const TBitField& ABitField,
                                           TSeedingStates AStates, const std::vector<ICommentPtr>& AComments,
                                           TEngineSettingsSourcePtr ASettings, TFolderClaimsPtr AFolders,
                                           IConnectionFactoryPtr AConnections, const std::string& AFolderName) {
  ZT_ASSERT(AMetafile);
  auto seeding = Create(ADownloadPath, AThreadPool, AMetafile->InfoHash(), std::move(ASettings), std::move(AFolders),
                        std::move(AConnections));
  TLock lock(seeding->FLock);
  seeding->FFolderName = AFolderName;
  seeding->InitMetadata(AMetafile, false);
  seeding->FStates += AStates;
  seeding->FBitField.CopyFrom(ABitField);
  seeding->TakeComments(AComments);
  seeding->UpdateStates(false);
  return seeding;
}

TSeeding::~TSeeding() {
  TLock lock(FLock);
  if (FMetafile && !FDeleted) FFolders->Release(FBasePath, FFolderName);
  FStates = {};
  RemoveTrackers();
  for (const IPeerPtr& peer : FPeers) {
    ClearPeerCallbacks(peer);
    peer->Disconnect();
  }
  FPeers.clear();
  FEndGame.Clear();
  FPiecesBuf.clear();
}

// ---------------------------------------------------------------------------------------------------------
// Getters

Common::TTimePoint TSeeding::GetLastRequest() const {
  TLock lock(FLock);
  return FLastRequest;
}

std::vector<IPeerPtr> TSeeding::GetPeers() const {
  TLock lock(FLock);
  return FPeers;
}

int32_t TSeeding::GetPeersCount() const {
  TLock lock(FLock);
  return static_cast<int32_t>(FPeers.size());
}

TSeedingActivity TSeeding::GetActivity() const {
  TLock lock(FLock);
  return {FStates, static_cast<int32_t>(FPeers.size())};
}

TUploadBacklog TSeeding::GetUploadBacklog() const {
  TLock lock(FLock);
  TUploadBacklog backlog{.Requests = FUploadQueue.Count()};
  for (const IPeerPtr& peer : FPeers) {
    backlog.MostRequestsOfAPeer = std::max(backlog.MostRequestsOfAPeer, FUploadQueue.CountOf(peer));
    backlog.MostQueuedBytesOfAPeer = std::max(backlog.MostQueuedBytesOfAPeer, peer->GetSendQueueBytes());
    backlog.MostHeldBytesOfAPeer = std::max(backlog.MostHeldBytesOfAPeer, peer->GetHeldBufferBytes());
  }
  return backlog;
}

int32_t TSeeding::GetSeedersCount() const {
  TLock lock(FLock);
  if (!FMetafile) return 0;
  const TBitField missing = GetMissingPieces();
  return static_cast<int32_t>(std::count_if(FPeers.begin(), FPeers.end(), [&](const IPeerPtr& APeer) {
    TBitField have = APeer->GetBitfield();
    return have.CheckedCount() >= FMetafile->PiecesCount() || (have & missing).CheckedCount() > 0;
  }));
}

int32_t TSeeding::GetLeechersCount() const {
  TLock lock(FLock);
  if (!FMetafile) return 0;
  return static_cast<int32_t>(std::count_if(FPeers.begin(), FPeers.end(), [&](const IPeerPtr& APeer) {
    return APeer->GetBitfield().CheckedCount() < FMetafile->PiecesCount();
  }));
}

std::vector<ICommentPtr> TSeeding::GetComments() const {
  TLock lock(FLock);
  return FComments.List();
}

int32_t TSeeding::GetCommentsCount() const {
  TLock lock(FLock);
  return static_cast<int32_t>(FComments.List().size());
}

std::vector<ITrackerPtr> TSeeding::GetTrackers() const {
  TLock lock(FLock);
  return FTrackers;
}

int32_t TSeeding::GetTrackersCount() const {
  TLock lock(FLock);
  return static_cast<int32_t>(FTrackers.size());
}

// The copy gets a buffer of its own. One that shared the transfer's would be read on the caller's thread
// while the transfer, seeing by the buffer's use count alone that nobody else holds it any more, writes it
// in place: the count tells the transfer that the copy is gone, but not that its reads are over.
TBitField TSeeding::GetBitField() const {
  TLock lock(FLock);
  TBitField copy(FBitField.Len());
  copy.CopyFrom(FBitField);
  return copy;
}

TBitField TSeeding::PresentAndWanted() const { return FBitField & FPiecesLoadMap; }

TBitField TSeeding::GetMissingPieces() const {
  TLock lock(FLock);
  return ~PresentAndWanted();
}

// The pieces still to fetch: wanted and not present.
TBitField TSeeding::MissingWanted() const { return ~FBitField & FPiecesLoadMap; }

bool TSeeding::AllWantedPresent() const { return PresentAndWanted().CheckedCount() == FPiecesLoadMap.CheckedCount(); }

TBitSum TSeeding::GetPeersHave() const {
  TLock lock(FLock);
  return FPeersHave;
}

std::vector<ISeedingItemPtr> TSeeding::GetItems() const {
  TLock lock(FLock);
  return FItems;
}

int32_t TSeeding::GetItemsCount() const {
  TLock lock(FLock);
  return static_cast<int32_t>(FItems.size());
}

IMetaFilePtr TSeeding::GetMetafile() const {
  TLock lock(FLock);
  return FMetafile;
}

IFileSystemPtr TSeeding::GetFileSystem() const {
  TLock lock(FLock);
  return FFileSystem;
}

bool TSeeding::GetAnyFileExists() const {
  TLock lock(FLock);
  ApplyCreatedFiles();
  return FFileSystemMap.CheckedCount() != 0;
}

TSeedingStates TSeeding::GetStates() const {
  TLock lock(FLock);
  return FStates;
}

uint64_t TSeeding::GetOverageCount() const {
  TLock lock(FLock);
  return FOverageCount;
}

int32_t TSeeding::GetHashErrorCount() const {
  TLock lock(FLock);
  return FHashErrorCount;
}

double TSeeding::GetPercentComplete() const {
  TLock lock(FLock);
  if (!FMetafile || FBitField.Len() == 0) return 0;
  ZT_ASSERT(FBitField.Len() == FPiecesLoadMap.Len());
  if (FPiecesLoadMap.CheckedCount() == 0) return 100;
  return PresentAndWanted().CheckedCount() * 100.0 / FPiecesLoadMap.CheckedCount();
}

uint64_t TSeeding::GetDownloadedSize() const {
  TLock lock(FLock);
  if (!FMetafile) return 0;
  uint64_t size = 0;
  for (int32_t index : PresentAndWanted().CheckedIndexes()) size += static_cast<uint64_t>(FMetafile->PieceSize(index));
  return size;
}

// Summed over the wanted pieces, so that a torrent with a short last piece reports exactly what it wants.
uint64_t TSeeding::GetWantedSize() const {
  TLock lock(FLock);
  if (!FMetafile || FPiecesLoadMap.CheckedCount() == 0) return 0;
  uint64_t size = 0;
  for (int32_t index : FPiecesLoadMap.CheckedIndexes()) size += static_cast<uint64_t>(FMetafile->PieceSize(index));
  return size;
}

// A tracker asks nothing between its sweeps (ITracker::Sync): taking the values before each sweep acts on a
// change as soon as it can matter.
void TSeeding::ApplySettings(const ITrackerPtr& ATracker, const TEngineSettings& ASettings) const {
  ATracker->SetAnnouncePort(ASettings.ListenPort);
  if (auto web = std::dynamic_pointer_cast<IWebTracker>(ATracker)) web->SetProxy(ASettings.Proxy);
}

std::string TSeeding::GetDownloadPath() const {
  TLock lock(FLock);
  return FDownloadPath;
}

std::string TSeeding::GetFolderName() const {
  TLock lock(FLock);
  return FMetafile ? FFolderName : std::string();
}

#define ZT_SEEDING_CALLBACK(AName)                                                  \
  TSeeding::T##AName TSeeding::Get##AName() const {                                 \
    TLock lock(FLock);                                                              \
    return F##AName;                                                                \
  }                                                                                 \
  void TSeeding::Set##AName(T##AName AValue) {                                      \
    TLock lock(FLock);                                                              \
    F##AName = std::move(AValue);                                                   \
  }
ZT_SEEDING_CALLBACK(OnMetadataLoaded)
ZT_SEEDING_CALLBACK(OnReceiveComment)
ZT_SEEDING_CALLBACK(OnCommentsUpdate)
ZT_SEEDING_CALLBACK(OnPieceCompleted)
ZT_SEEDING_CALLBACK(OnStateChanged)
ZT_SEEDING_CALLBACK(OnUpdate)
ZT_SEEDING_CALLBACK(OnChangeFilePriority)
ZT_SEEDING_CALLBACK(OnDelete)
#undef ZT_SEEDING_CALLBACK

// ---------------------------------------------------------------------------------------------------------
// States

// New states may change the engine's placing (a download that completed, failed or got its metadata), which
// its next pass decides.
void TSeeding::NotifyStateChanged() {
  if (FStates != FLoggedStates) {
    FLoggedStates = FStates;
    ZT_LOG(Engine, Info, "transfer ", FInfoHash.ToHexString(), " is now ", SeedingStateText(FStates));
    WakeEngine();
  }
  if (FOnStateChanged) FOnStateChanged(*this, FStates);
}

void TSeeding::WakeEngine() {
  if (FOnWakeEngine) FOnWakeEngine();
}

void TSeeding::NotifyUpdate() {
  if (FOnUpdate) FOnUpdate(*this);
}

// A download waiting for a place stays inactive whatever calls in: only the engine gives it a place, and
// is asked for its decision at once.
void TSeeding::Activate() {
  TLock lock(FLock);
  FLastRequest = Common::Now();
  FStopped = false;
  if (FPlaced || !WantsPayload())
    FStates += TSeedingStates{ssActive};
  else
    WakeEngine();
  NotifyUpdate();
}

bool TSeeding::WantsPayload() const {
  return FStates.Contains(ssHaveMetadata) && FStates.Contains(ssDownloading) && !FStates.Contains(ssPaused) && !FStopped;
}

// A download without metadata fetches it whatever the limit; one with metadata moves payload only with a place.
bool TSeeding::Loads() const {
  return FStates.Contains(ssDownloading) && !FStates.Contains(ssPaused) && !FStopped &&
         (FPlaced || !FStates.Contains(ssHaveMetadata));
}

bool TSeeding::WantsPlace() const {
  TLock lock(FLock);
  return WantsPayload() && !FStates.Contains(ssCompleted) && !FStates.Contains(ssError);
}

// Taking the place also makes a download that some other path made active (a priority change, a check
// that ended, a recovery) wait again. A waiting download lets its peers go, as a paused one does: what they
// were still sending would go on arriving for seconds after the cancels, and it would hold their upload
// slots for nothing. Its known peers are dialled again when it gets a place.
void TSeeding::SetPlaced(bool AValue) {
  TLock lock(FLock);
  const bool changed = FPlaced != AValue;
  FPlaced = AValue;
  if (!WantsPayload()) return;
  if (AValue && changed) {
    Activate();
    Rejoin();
    NotifyStateChanged();
  } else if (!AValue && FStates.Contains(ssActive)) {
    FStates -= TSeedingStates{ssActive};
    RemoveAllPeers();
    FDownloadQueue.Clear();
    FEndGame.Clear();
    NotifyStateChanged();
  }
}

void TSeeding::SetSelectedFiles(std::vector<std::pair<int32_t, int32_t>> ARanges) {
  TLock lock(FLock);
  FSelectedFiles = std::move(ARanges);
}

void TSeeding::SetOnWakeEngine(std::function<void()> AValue) {
  TLock lock(FLock);
  FOnWakeEngine = std::move(AValue);
}

// The trackers' next sweep comes at the next sync, and each announces whatever its interval says; the
// known peers are admitted as a tracker's would be (black-listed, banned and connected ones are not).
void TSeeding::Rejoin() {
  for (const ITrackerPtr& tracker : FTrackers) tracker->Reannounce();
  FLastTrackersSync = {};
  for (const TSwarm::TKnownPeer& peer : FSwarm.Known()) {
    try {
      AddPeer(peer.Host, peer.Port, peer.IPVersion);
    } catch (const std::exception& error) {
      // An address that no longer resolves is skipped.
      ZT_LOG(Peer, Debug, "known peer ", peer.Host, ":", peer.Port, " of ", FInfoHash.ToHexString(), " skipped: ", error.what());
    }
  }
}

void TSeeding::RememberPeer(const std::string& AHost, uint16_t APort, Net::TIPVersion AIPVersion) {
  FSwarm.Remember(AHost, APort, AIPVersion, Common::Now());
}

std::vector<std::string> TSeeding::GetKnownPeers() const {
  TLock lock(FLock);
  return FSwarm.KnownKeys();
}

void TSeeding::UpdateStates(bool AForce) {
  TLock lock(FLock);
  if (AllWantedPresent()) {
    MarkCompleted();
  } else if (AForce) {
    FStates = FStates - TSeedingStates{ssCompleted} + TSeedingStates{ssActive, ssDownloading};
    NotifyStateChanged();
  }
}

// A complete transfer stays active while peers that called it are connected, as its passes keep it: they
// carry what is queued for those peers (the greeting of one that called during the check, the check's last
// haves), which a leecher waits for before it says anything.
void TSeeding::MarkCompleted() {
  FStates = FStates - TSeedingStates{ssDownloading} + TSeedingStates{ssCompleted};
  if (!HoldsIncomingPeer()) FStates -= TSeedingStates{ssActive};
  NotifyStateChanged();
}

bool TSeeding::HoldsIncomingPeer() const {
  return std::any_of(FPeers.begin(), FPeers.end(), [](const IPeerPtr& APeer) {
    return APeer->GetConnectionType() == TConnectionType::ctIncoming;
  });
}

std::string TSeeding::GetLastError() const {
  TLock lock(FLock);
  return FLastError;
}

// The other states stay: the metadata is still known (a peer's metadata is never taken a second time), and
// the user's pause or the completion still holds once the error is cleared.
void TSeeding::SetError(const std::string& AReason) {
  ZT_LOG(Engine, Warning, "transfer ", FInfoHash.ToHexString(), " stops: ", AReason);
  FLastError = AReason;
  FStates = FStates - TSeedingStates{ssActive, ssChecking} + TSeedingStates{ssError};
  RemoveAllPeers();
  NotifyStateChanged();
}

void TSeeding::Touch() {
  TLock lock(FLock);
  const bool idle = !FStates.Contains(ssActive);
  Activate();
  if (idle && FStates.Contains(ssActive)) Rejoin();
}

// A disk error stopped the transfer: Start and Resume try again from the pieces that are present.
void TSeeding::RecoverFromError() {
  ++FRecoveries;
  FProbeFolder = true;
  FStates = FMetafile ? TSeedingStates{ssHaveMetadata, ssDownloading} : TSeedingStates{ssDownloading};
  UpdateStates(false);  // with every wanted piece present it seeds again
  NotifyStateChanged();
  Activate();
}

void TSeeding::Start() {
  TLock lock(FLock);
  if (FStates.Contains(ssError)) return RecoverFromError();
  if (FStates.Contains(ssDownloading) || FBitField.ToUniString() == FPiecesLoadMap.ToUniString()) return;
  FProbeFolder = true;
  FStates = FStates - TSeedingStates{ssDownloading, ssPaused} + TSeedingStates{ssDownloading};
  NotifyStateChanged();
  Activate();
}

void TSeeding::Pause() {
  TLock lock(FLock);
  if (FStates.Contains(ssCompleted) && !FStates.Contains(ssPaused)) return PauseSeeding();
  if (!FStates.Contains(ssDownloading)) return;
  FStates += TSeedingStates{ssPaused};
  FCounterAccess->ResetPeriod();  // the speed of the traffic before the pause is no longer this transfer's
  NotifyStateChanged();
  for (const IPeerPtr& peer : FPeers) FDownloadQueue.RemovePeer(peer);
  FDownloadQueue.Clear();
  FWebSeeds.AbortAll();
  NotifyUpdate();
}

// A complete transfer that seeds no more: its peers go, and none is taken until it resumes.
void TSeeding::PauseSeeding() {
  FStates = FStates - TSeedingStates{ssActive} + TSeedingStates{ssPaused};
  RemoveAllPeers();
  FCounterAccess->ResetPeriod();
  NotifyStateChanged();
  NotifyUpdate();
}

void TSeeding::Resume() {
  TLock lock(FLock);
  if (FStates.Contains(ssError)) return RecoverFromError();
  if (FStates.Contains(ssCompleted) && FStates.Contains(ssPaused)) {
    FStates -= TSeedingStates{ssPaused};
    NotifyStateChanged();
    return;
  }
  if (!FStates.Contains(ssDownloading)) return;
  FStates -= TSeedingStates{ssPaused};
  FStopped = false;
  // A paused download holds no place: until the engine gives it one, it waits.
  if (!FPlaced && WantsPayload()) FStates -= TSeedingStates{ssActive};
  NotifyStateChanged();
  Activate();
  if (FStates.Contains(ssActive)) Rejoin();
}

void TSeeding::Stop() {
  TLock lock(FLock);
  if (!FStates.Contains(ssDownloading)) return;
  FStopped = true;
  FStates -= TSeedingStates{ssActive, ssPaused};
  FCounterAccess->ResetPeriod();
  NotifyStateChanged();
  for (const IPeerPtr& peer : FPeers) {
    FDownloadQueue.RemovePeer(peer);
    FUploadQueue.RemovePeer(peer);
  }
  FDownloadQueue.Clear();
  FUploadQueue.Clear();
  FWebSeeds.AbortAll();
  FSwarm.ClearBlackList();
  FEndGame.Clear();
  FPiecesBuf.clear();
  FBlame.ForgetAll();
  NotifyUpdate();
}

void TSeeding::Deactivate() {
  TLock lock(FLock);
  FStates -= TSeedingStates{ssActive};
  NotifyStateChanged();
  NotifyUpdate();
}

// OnDelete is called outside the transfer's lock: the engine takes its own lock there, and its lock comes
// before a transfer's. Pieces waiting for a writer are dropped, and the writes and the piece of the check
// under way are waited for before the files go, so that nothing of the download is written after it. A
// deletion that fails is said on stderr; the transfer is deleted all the same.
void TSeeding::Delete(bool ADeleteFiles) {
  TOnDelete onDelete;
  IFileSystemPtr fileSystem;
  {
    std::unique_lock lock(FLock);
    Stop();
    FDeleted = true;
    FStates = {};
    RemoveTrackers();
    RemoveAllPeers();
    FPieceCache.Clear();
    FPiecesBuf.clear();
    FWriter.DropAndWait(lock);
    FChecker.Wait(lock);
    if (FMetafile) FFolders->Release(FBasePath, FFolderName);
    fileSystem = FFileSystem;
    NotifyStateChanged();
    onDelete = FOnDelete;
  }
  if (ADeleteFiles && fileSystem) {
    try {
      fileSystem->DeleteFiles();
    } catch (const std::exception& e) {
      ZT_LOG(Storage, Warning, "the files of ", FInfoHash.ToHexString(), " are not all deleted: ", e.what());
    }
  }
  if (onDelete) onDelete(*this);
}

// ---------------------------------------------------------------------------------------------------------
// Metadata

void TSeeding::InitMetadata(const IMetaFilePtr& AMetafile, bool ANotify) {
  TLock lock(FLock);
  ZT_ASSERT(AMetafile);
  ZT_ASSERT_MSG(AMetafile->FilesCount() > 0, "Torrent lists no file");
  FMetafile = AMetafile;
  if (PrivateTorrent()) RemoveDHTTrackers();
  FMetadata.SetKnown(*AMetafile);
  // A folder name from outside (a saved download's) that would lead out of the base folder is not taken.
  const bool own = IsPlainName(FFolderName);
  TFolderClaims::TOwnData ownData;
  if (!own && FFolders->GetFresh())
    ownData = [AMetafile](const std::string& APath) { return HoldsOnlyTorrentFiles(APath, *AMetafile); };
  FFolderName = FFolders->Claim(FBasePath, own ? FFolderName : TorrentFolderName(AMetafile), ownData);
  FDownloadPath = WithDelimiter(FBasePath) + FFolderName;
  FProbeFolder = true;
  FFileSystemMap = TBitField(static_cast<int32_t>(DataFiles(*AMetafile).size()));
  CreateItems();
  FPiecePicker = std::make_shared<TRequestFirstPicker>(FItems);
  auto fileSystem = std::make_shared<TFileSystem>(AMetafile, FDownloadPath);
  std::weak_ptr<TSeeding> weak = weak_from_this();
  fileSystem->SetOnCreateFile([weak](IFileSystem&, const IFileItem& AFile, const std::string&) {
    if (auto self = weak.lock()) self->OnCreateFile(AFile);
  });
  FFileSystem = fileSystem;
  FPieceCache.Clear();
  FBitField = TBitField(AMetafile->PiecesCount());
  FVerified = TBitField(AMetafile->PiecesCount());
  FLost.clear();
  FPiecesLoadMap = ~FBitField;
  // The peers' pieces are counted anew at the torrent's size: a have all that came before the size was known
  // becomes a full bitfield only now.
  FPeersHave = TBitSum(AMetafile->PiecesCount());
  for (const IPeerPtr& peer : FPeers) {
    peer->SetPiecesCount(AMetafile->PiecesCount());
    if (const TBitField have = peer->GetBitfield(); have.Len() == AMetafile->PiecesCount()) FPeersHave = FPeersHave + have;
  }
  auto sendCancel = [](int32_t APiece, int32_t AOffset, int32_t ASize, const IPeerPtr& APeer) {
    APeer->SendCancel(APiece, AOffset, ASize);
  };
  FDownloadQueue = TDownloadPieceQueue(sendCancel, sendCancel);
  FStates = TSeedingStates{ssHaveMetadata};
  FLastRequest = Common::Now();
  // The files the link left out are never fetched; the change reaches the application as the user's would.
  if (!FSelectedFiles.empty())
    for (size_t i = 0; i < FItems.size(); ++i)
      if (!FileSelected(FSelectedFiles, static_cast<int32_t>(i))) FItems[i]->SetPriority(fpSkip);
  FSelectedFiles.clear();
  for (const TWebSeedSource& source : AMetafile->WebSeeds()) FWebSeeds.Add(source);
  ZT_LOG(Engine, Info, "transfer ", FInfoHash.ToHexString(), " has its metadata: ", FMetafile->PiecesCount(), " pieces");
  if (ANotify && FOnMetadataLoaded) FOnMetadataLoaded(*this, FMetafile);
}

void TSeeding::CreateItems() {
  std::weak_ptr<TSeeding> weak = weak_from_this();
  auto locked = [weak]() { return weak.lock(); };
  FItems.clear();
  const auto downloadPath = std::make_shared<const std::string>(FDownloadPath);
  auto handlers = std::make_shared<TSeedingItem::THandlers>();
  handlers->GetBitField = [locked](const std::function<void(const TBitField&)>& AUse) {
    auto self = locked();
    if (!self) return AUse(TBitField());
    TLock lock(self->FLock);
    AUse(self->FBitField);
  };
  handlers->GetFileExists = [locked](const ISeedingItem& AItem, const std::function<void(bool)>& AUse) {
    auto self = locked();
    bool exists = false;
    if (self) {
      TLock lock(self->FLock);
      self->ApplyCreatedFiles();
      const int32_t index = self->ItemIndex(*static_cast<const TSeedingItem&>(AItem).GetFileItem());
      if (index >= 0 && self->FItems[static_cast<size_t>(index)].get() == &AItem)
        exists = self->FFileSystemMap.Bits(index);
    }
    AUse(exists);
  };
  handlers->GetStates = [locked](const ISeedingItem&) {
    auto self = locked();
    return self ? self->GetStates() : TSeedingStates{};
  };
  handlers->Require = [locked](const ISeedingItem& AItem, int64_t AOffset, int64_t ALength) {
    auto self = locked();
    return self && self->Require(AItem, AOffset, ALength);
  };
  handlers->PriorityChange = [locked](const ISeedingItem& AItem, TFilePriority) {
    auto self = locked();
    if (!self) return;
    ISeedingItemPtr changed;
    TOnChangeFilePriority notify;
    {
      TLock lock(self->FLock);
      self->RecomputeLoadMap();
      self->UpdateStates(true);
      for (const ISeedingItemPtr& listed : self->FItems)
        if (listed.get() == &AItem) changed = listed;
      notify = self->FOnChangeFilePriority;
    }
    if (notify && changed) notify(*self, changed);
  };
  handlers->Read = [locked](const ISeedingItem&, int32_t AFirst, int32_t ALast) {
    auto self = locked();
    return self ? self->ReadPieces(AFirst, ALast) : std::vector<IPiecePtr>();
  };
  handlers->Release = [locked](const ISeedingItem& AItem, int64_t AOffset, int64_t ALength) {
    if (auto self = locked()) self->Release(AItem, AOffset, ALength);
  };
  int32_t position = 0;
  // Pad files are storage's alone: no item stands for them, so they are neither listed nor counted.
  for (const IFileItemPtr& file : DataFiles(*FMetafile)) {
    auto item = std::make_shared<TSeedingItem>(downloadPath, file, FMetafile->PieceLength(), handlers);
    FItems.push_back(item);
    std::error_code error;
    FFileSystemMap.SetBits(position++, std::filesystem::is_regular_file(item->GetFullPath(), error));
  }
}

// A piece is wanted when it holds a byte of a file that is not skipped. Counting each file's own bytes
// (not the piece after its end) keeps a skipped neighbour from unwanting a shared piece and keeps the first
// piece of a skipped file from being fetched for the file before it.
void TSeeding::RecomputeLoadMap() {
  if (!FMetafile) return;
  TBitField wanted(FMetafile->PiecesCount());
  const int64_t pieceLength = FMetafile->PieceLength();
  for (const ISeedingItemPtr& item : FItems) {
    if (item->GetPriority() == fpSkip || item->GetFileSize() == 0) continue;
    auto* seedingItem = static_cast<TSeedingItem*>(item.get());
    const int64_t offset = static_cast<int64_t>(seedingItem->GetFileItem()->FileOffset());
    const int32_t first = static_cast<int32_t>(offset / pieceLength);
    const int32_t last = std::min(static_cast<int32_t>((offset + static_cast<int64_t>(item->GetFileSize()) - 1) / pieceLength),
                                  FMetafile->PiecesCount() - 1);
    for (int32_t piece = first; piece <= last; ++piece) wanted.SetBits(piece, true);
  }
  FPiecesLoadMap = wanted;
}

// The storage reports a created file while it holds its own lock, possibly on a writing job: the file is
// only noted here and taken into FFileSystemMap under the transfer's lock later, so the two locks are never
// taken in the opposite order.
void TSeeding::OnCreateFile(const IFileItem& AFile) {
  std::lock_guard lock(FCreatedLock);
  FCreatedFiles.push_back(&AFile);
}

void TSeeding::ApplyCreatedFiles() const {
  std::vector<const IFileItem*> created;
  {
    std::lock_guard lock(FCreatedLock);
    created.swap(FCreatedFiles);
  }
  for (const IFileItem* file : created)
    if (const int32_t index = ItemIndex(*file); index >= 0) FFileSystemMap.SetBits(index, true);
}

// The items follow the torrent's byte stream, so their offsets never decrease; only empty files share an
// offset with their neighbours, and those few are told apart by identity.
int32_t TSeeding::ItemIndex(const IFileItem& AFile) const {
  const auto offsetOf = [](const ISeedingItemPtr& AItem) {
    return static_cast<const TSeedingItem&>(*AItem).GetFileItem()->FileOffset();
  };
  auto it = std::partition_point(FItems.begin(), FItems.end(),
                                 [&](const ISeedingItemPtr& AItem) { return offsetOf(AItem) < AFile.FileOffset(); });
  for (; it != FItems.end() && offsetOf(*it) == AFile.FileOffset(); ++it)
    if (static_cast<const TSeedingItem&>(**it).GetFileItem().get() == &AFile) return static_cast<int32_t>(it - FItems.begin());
  return -1;
}

bool TSeeding::Require(const ISeedingItem& AItem, int64_t AOffset, int64_t ALength) {
  TLock lock(FLock);
  auto picker = std::dynamic_pointer_cast<IRequestFirstPicker>(FPiecePicker);
  if (!picker || !FMetafile || AItem.GetPriority() == fpSkip || AItem.IsLoaded(AOffset, ALength)) return false;
  // Pieces that are present already would only be fetched a second time.
  Scheduler().PruneRequired();
  const std::vector<int32_t> range = MissingPieces(AItem, AOffset, ALength);
  // The newest range goes first: a seek must not wait behind the rest of the chunk before it. The player
  // asks for its range again and again while it waits; when that range heads the queue already, nothing
  // changes, as that must cost nothing.
  if (!FRequired.PutFirst(range)) return false;
  YieldToRequired(range);
  return true;
}

void TSeeding::Release(const ISeedingItem& AItem, int64_t AOffset, int64_t ALength) {
  TLock lock(FLock);
  if (!FMetafile || FRequired.List().empty()) return;
  const std::vector<int32_t> range = MissingPieces(AItem, AOffset, ALength);
  FRequired.Prune([&range](int32_t APiece) { return std::binary_search(range.begin(), range.end(), APiece); });
}

// The wanted pieces, in order, that hold bytes of the item's range and are not present yet.
std::vector<int32_t> TSeeding::MissingPieces(const ISeedingItem& AItem, int64_t AOffset, int64_t ALength) const {
  const auto* item = dynamic_cast<const TSeedingItem*>(&AItem);
  ZT_ASSERT(item);
  const int64_t start = static_cast<int64_t>(item->GetFileItem()->FileOffset()) + AOffset;
  const int64_t pieceLength = FMetafile->PieceLength();
  const int32_t first = static_cast<int32_t>(start / pieceLength);
  const int32_t last = std::min(static_cast<int32_t>((start + std::max<int64_t>(ALength, 1) - 1) / pieceLength),
                                FMetafile->PiecesCount() - 1);
  std::vector<int32_t> range;
  for (int32_t piece = first; piece <= last; ++piece)
    if (!FBitField.Bits(piece) && FPiecesLoadMap.Bits(piece)) range.push_back(piece);
  return range;
}

// ---------------------------------------------------------------------------------------------------------
// Comments

void TSeeding::AddComment(TRate ARate, const std::u16string& AText) {
  TLock lock(FLock);
  ZT_ASSERT(ARate <= MaxRate);
  TakeComments({std::make_shared<TComment>(ARate, AText)});
}

void TSeeding::TakeComments(std::vector<ICommentPtr> AComments) {
  ReportComments(FComments.Take(std::move(AComments)));
}

void TSeeding::ReportComments(const std::vector<ICommentPtr>& AAdded) {
  for (const ICommentPtr& comment : AAdded)
    if (FOnReceiveComment) FOnReceiveComment(*this, comment);
  if (!AAdded.empty() && FOnCommentsUpdate) FOnCommentsUpdate(*this);
}

// ---------------------------------------------------------------------------------------------------------
// Swarm

void TSeeding::AddPeer(const std::string& AHost, uint16_t APort, Net::TIPVersion AIPVersion) {
  DialPeer(AHost, APort, AIPVersion, false);
}

void TSeeding::DialPeer(const std::string& AHost, uint16_t APort, Net::TIPVersion AIPVersion, bool ARendezvous) {
  TLock lock(FLock);
  if (!TSwarm::RoomToDial(FPeers)) return;
  // A v4-mapped address is the IPv4 peer it carries, dialled, shown and black-listed as such.
  const Net::TSocketAddress resolved = Net::ResolveOne(AHost, APort, AIPVersion).Unmapped();
  const std::string address = resolved.Host();
  const Net::TIPVersion version = resolved.IPVersion();
  const TEngineSettingsPtr settings = Settings();
  if (TSwarm::Ourselves(resolved, settings->ListenPort, settings->BindAddress)) return;
  // A seed dials nobody, except the peer of a rendezvous, which cannot dial it.
  const bool seedingPaused = FStates.Contains(ssCompleted) && FStates.Contains(ssPaused);
  const bool wanted = (FStates.Contains(ssDownloading) || !FStates.Contains(ssHaveMetadata) || (ARendezvous && !seedingPaused)) &&
                      !FStates.Contains(ssError);
  if (!wanted || BlackListed(address) || FBlame.IsBanned(TPeer::HashCodeOf(address, APort)) ||
      TSwarm::Connected(FPeers, address, APort))
    return;
  RememberPeer(address, APort, version);
  auto peer = std::make_shared<TPeer>(
      FThreadPool,
      FConnections->CreateOutgoing({address, APort, version, settings->P2PProxy ? settings->Proxy : Proxy::IProxyPtr(),
                                    settings->BindAddress, FInfoHash}),
      FInfoHash, settings->ClientID);
  if (FMetafile) peer->SetPiecesCount(FMetafile->PiecesCount());
  // A rendezvous dials at once: its peer dials us in the same moment.
  if (!ARendezvous) peer->SetDialTurn([connections = FConnections] { return connections->TakeDialTurn(); });
  FCounterAccess->AddChildCounter(peer->GetCounter());
  ApplyPeerCallbacks(peer);
  FPeers.push_back(peer);
  Activate();
  NotifyStateChanged();
  if (ARendezvous) WakeEngine();
}

// An incoming peer gets the same greeting as one we dialled: without our extension handshake it could
// neither fetch the metadata from us nor exchange comments.
void TSeeding::AddPeer(const IPeerPtr& APeer) {
  TLock lock(FLock);
  const bool seedingPaused = FStates.Contains(ssCompleted) && FStates.Contains(ssPaused);
  if (seedingPaused || FBlame.IsBanned(APeer->GetHashCode()) || BlackListed(APeer->GetHost()) ||
      !TSwarm::RoomToAccept(FPeers)) {
    APeer->Disconnect();
    return;
  }
  if (FMetafile) APeer->SetPiecesCount(FMetafile->PiecesCount());
  FCounterAccess->AddChildCounter(APeer->GetCounter());
  ApplyPeerCallbacks(APeer);
  FPeers.push_back(APeer);
  SendGreeting(APeer);
}

void TSeeding::AddTracker(const ITrackerPtr& ATracker) {
  TLock lock(FLock);
  if (PrivateTorrent() && std::dynamic_pointer_cast<IDHTTracker>(ATracker)) return;
  if (std::find(FTrackers.begin(), FTrackers.end(), ATracker) == FTrackers.end()) FTrackers.push_back(ATracker);
  ApplySettings(ATracker, *Settings());
  FLastTrackersSync = {};  // a tracker added later (the DHT's, once it is ready) is swept at the next sync
  std::weak_ptr<TSeeding> weak = weak_from_this();
  ATracker->SetOnResponsePeerInfo([weak](const std::string& AHost, uint16_t APort) {
    if (auto self = weak.lock()) self->AddPeer(AHost, APort, Net::NumericIPVersion(AHost).value_or(Net::TIPVersion::IPv4));
  });
}

bool TSeeding::PrivateTorrent() const { return FMetafile && FMetafile->PrivateTorrent(); }

// A private torrent finds its peers through its own trackers only: a DHT tracker added while only the
// magnet link was known goes as soon as the metadata shows the torrent private.
void TSeeding::RemoveDHTTrackers() {
  std::erase_if(FTrackers, [](const ITrackerPtr& ATracker) {
    if (!std::dynamic_pointer_cast<IDHTTracker>(ATracker)) return false;
    ATracker->SetOnResponsePeerInfo(nullptr);
    return true;
  });
}

void TSeeding::RemoveTrackers() {
  for (auto it = FTrackers.rbegin(); it != FTrackers.rend(); ++it) (*it)->SetOnResponsePeerInfo(nullptr);
  FTrackers.clear();
}

bool TSeeding::BlackListed(const std::string& AAddress) {
  return FSwarm.BlackListed(AAddress, Common::Now(), Settings()->PeerBlackListMinutes);
}

void TSeeding::CancelPeerRequests(const IPeerPtr& APeer) {
  FDownloadQueue.RemovePeer(APeer);
  FUploadQueue.RemovePeer(APeer);
}

// Everything the transfer keeps about a peer, except its connection.
void TSeeding::ForgetPeer(const IPeerPtr& APeer) {
  FCounterAccess->RemoveChildCounter(APeer->GetCounter());
  ClearPeerCallbacks(APeer);
  FEndGame.ForgetPeer(APeer);
  FDelivery.erase(APeer->GetHashCode());
  FUploadPace.erase(APeer->GetHashCode());
  FPex.ForgetPeer(APeer->GetHashCode());
  FHolepunch.ForgetPeer(APeer->GetHashCode());
  FComments.ForgetPeer(APeer->GetHashCode());
  FGreeted.erase(APeer);
  std::erase(FPeers, APeer);
}

void TSeeding::RemovePeer(const IPeerPtr& APeer) {
  TLock lock(FLock);
  if (std::find(FPeers.begin(), FPeers.end(), APeer) == FPeers.end()) return;
  const TBitField have = APeer->GetBitfield();
  if (have.Len() > 0) FPeersHave = FPeersHave - have;
  CancelPeerRequests(APeer);
  ForgetPeer(APeer);
}

void TSeeding::RemoveAllPeers() {
  TLock lock(FLock);
  const std::vector<IPeerPtr> peers = FPeers;
  for (auto it = peers.rbegin(); it != peers.rend(); ++it) {
    const IPeerPtr& peer = *it;
    peer->Disconnect();  // also one still dialling or in its handshake
    CancelPeerRequests(peer);
    ForgetPeer(peer);
  }
}

// Our extension handshake, DHT port and pieces. Without metadata no bitfield goes out: its length would
// not match the torrent's piece count; a peer that speaks the Fast extension, which wants our pieces
// announced, is told we have none. It also learns the pieces of its allowed-fast set that we have.
void TSeeding::SendGreeting(const IPeerPtr& APeer) {
  const uint16_t port = Settings()->ListenPort;
  APeer->SendExtension(std::make_shared<TExtensionHandshake>(ClientVersion, port, FMetadata.GetSize()));
  APeer->SendPort(port);
  FGreeted.insert(APeer);
  if (!FStates.Contains(ssHaveMetadata)) {
    if (APeer->GetSupportsFast()) APeer->SendBitfield(TBitField());
    return;
  }
  APeer->SendBitfield(FBitField);
  if (!APeer->GetSupportsFast()) return;
  for (int32_t piece : AllowedFastOf(APeer))
    if (FBitField.Bits(piece)) APeer->SendAllowedFast(piece);
}

std::vector<int32_t> TSeeding::AllowedFastOf(const IPeerPtr& APeer) const {
  if (!APeer->GetSupportsFast()) return {};
  return AllowedFastSet(APeer->GetHost(), FInfoHash, FBitField.Len(), AllowedFastCount);
}

bool TSeeding::AllowedFast(const IPeerPtr& APeer, int32_t APiece) const {
  const std::vector<int32_t> set = AllowedFastOf(APeer);
  return std::find(set.begin(), set.end(), APiece) != set.end();
}

void TSeeding::AnnouncePiece(int32_t AIndex) {
  for (const IPeerPtr& peer : FPeers)
    if (FGreeted.contains(peer)) peer->SendHave(AIndex);
}

void TSeeding::ApplyPeerCallbacks(const IPeerPtr& APeer) {
  std::weak_ptr<TSeeding> weakSelf = weak_from_this();
  std::weak_ptr<IPeer> weakPeer = APeer;
  // Each handler runs on the peer's sync task under the transfer's lock; neither side keeps the other alive.
  auto bind = [weakSelf, weakPeer](auto AHandler) {
    return [weakSelf, weakPeer, AHandler](auto&&, auto&&... AArgs) {
      auto self = weakSelf.lock();
      auto peer = weakPeer.lock();
      if (!self || !peer) return;
      TLock lock(self->FLock);
      AHandler(*self, peer, AArgs...);
    };
  };
  APeer->SetOnConnect(bind([](TSeeding& S, const IPeerPtr& P, const IHandshakeMessagePtr& H) { S.OnPeerConnect(P, H); }));
  APeer->SetOnDisconnect(bind([](TSeeding& S, const IPeerPtr& P) { S.RemovePeer(P); }));
  APeer->SetOnException(bind([](TSeeding& S, const IPeerPtr& P, const std::exception& E) { S.OnPeerException(P, E); }));
  APeer->SetOnBitfield(bind([](TSeeding& S, const IPeerPtr& P, const Basic::TUniString&, const TBitField& B) {
    S.OnPeerBitfield(P, B);
  }));
  APeer->SetOnRequestPiece(bind([](TSeeding& S, const IPeerPtr& P, int32_t APiece, int32_t AOffset, int32_t ASize) {
    S.OnPeerRequest(P, APiece, AOffset, ASize);
  }));
  APeer->SetOnSendDrained(bind([](TSeeding& S, const IPeerPtr& P) { S.OnPeerSendDrained(P); }));
  APeer->SetOnHave(bind([](TSeeding& S, const IPeerPtr&, int32_t APiece) { S.OnPeerHave(APiece); }));
  // Under the Fast extension a cancelled block that has not gone out yet is answered with a reject.
  APeer->SetOnCancel(bind([](TSeeding& S, const IPeerPtr& P, int32_t APiece, int32_t AOffset) {
    S.FUploadQueue.CancelBlock(P, APiece, AOffset, RejectDropped);
  }));
  APeer->SetOnReject(bind([](TSeeding& S, const IPeerPtr& P, int32_t APiece, int32_t AOffset, int32_t ASize) {
    S.OnPeerReject(P, APiece, AOffset, ASize);
  }));
  APeer->SetOnPiece(bind([](TSeeding& S, const IPeerPtr& P, int32_t APiece, int32_t AOffset, const Basic::TUniString& ABlock) {
    S.OnPeerPiece(P, APiece, AOffset, ABlock);
  }));
  // A choke drops every request outstanding with the peer, end-game ones included, so that they are asked
  // again after the next unchoke. Under the Fast extension they stay: the peer rejects or serves each.
  APeer->SetOnChoke(bind([](TSeeding& S, const IPeerPtr& P) {
    if (P->GetSupportsFast()) return;
    S.FDownloadQueue.RemovePeer(P);
    S.FEndGame.ForgetPeer(P);
  }));
  APeer->SetOnInterest(bind([](TSeeding& S, const IPeerPtr& P) { S.OnPeerInterest(P); }));
  APeer->SetOnExtendedMessage(bind([](TSeeding& S, const IPeerPtr& P, const IExtensionPtr& E) {
    S.OnPeerExtendedMessage(P, E);
  }));
}

void TSeeding::ClearPeerCallbacks(const IPeerPtr& APeer) {
  APeer->SetOnConnect(nullptr);
  APeer->SetOnDisconnect(nullptr);
  APeer->SetOnException(nullptr);
  APeer->SetOnBitfield(nullptr);
  APeer->SetOnRequestPiece(nullptr);
  APeer->SetOnSendDrained(nullptr);
  APeer->SetOnHave(nullptr);
  APeer->SetOnCancel(nullptr);
  APeer->SetOnReject(nullptr);
  APeer->SetOnPiece(nullptr);
  APeer->SetOnChoke(nullptr);
  APeer->SetOnInterest(nullptr);
  APeer->SetOnExtendedMessage(nullptr);
}

void TSeeding::OnPeerConnect(const IPeerPtr& APeer, const IHandshakeMessagePtr&) {
  ZT_ASSERT(APeer);
  SendGreeting(APeer);
}

// A peer that is merely lost (see TSwarm::Lost) is welcome back; any other is black-listed. Either way its
// connection is closed: the peer object may outlive the transfer's hold on it, and with it a socket that
// nobody reads.
void TSeeding::OnPeerException(const IPeerPtr& APeer, const std::exception& AError) {
  APeer->Disconnect();
  RemovePeer(APeer);
  // A peer we could not reach may be behind a firewall or NAT that a rendezvous through the peer that told
  // us of it gets us past; meanwhile it is not to blame, and its own dial must find it welcome.
  const bool unreached = dynamic_cast<const Net::ESocketError*>(&AError) &&
                         APeer->GetConnectionType() == ctOutgoing && !APeer->GetConnectionEstablished();
  if (unreached && FHolepunch.AskRendezvous({APeer->GetHost(), APeer->GetPort()}, FPeers)) {
    ZT_LOG(Peer, Debug, "peer ", APeer->GetHost(), ":", APeer->GetPort(), " of ", FInfoHash.ToHexString(),
           " not reached: ", AError.what());
    return;
  }
  if (TSwarm::Lost(AError, APeer->GetConnected())) {
    ZT_LOG(Peer, Debug, "peer ", APeer->GetHost(), ":", APeer->GetPort(), " of ", FInfoHash.ToHexString(), " lost: ", AError.what());
    return;
  }
  ZT_LOG(Peer, Info, "peer ", APeer->GetHost(), ":", APeer->GetPort(), " of ", FInfoHash.ToHexString(),
         " black-listed: ", AError.what());
  FSwarm.BlackList(APeer->GetHost(), Common::Now());
}

void TSeeding::OnPeerBitfield(const IPeerPtr& APeer, const TBitField& ABitField) {
  if (FMetafile && ABitField.Len() < FMetafile->PiecesCount())
    throw EBitFieldException(Basic::Format("Bitfield of %d bits for %d pieces", ABitField.Len(), FMetafile->PiecesCount()));
  (void)APeer;
  FPeersHave = FPeersHave + ABitField;
}

void TSeeding::OnPeerHave(int32_t APiece) {
  if (FPeersHave.Len() <= APiece) FPeersHave = ResizedBitSum(FPeersHave, APiece + 1);
  FPeersHave.Inc(APiece);
}

void TSeeding::OnPeerInterest(const IPeerPtr& APeer) {
  if (TChoker::UnchokeOnInterest(FStates.Contains(ssCompleted), (~APeer->GetBitfield() & FBitField).CheckedCount() > 0))
    APeer->SendUnchoke();
}

void TSeeding::OnPeerExtendedMessage(const IPeerPtr& APeer, const IExtensionPtr& AExtension) {
  if (std::dynamic_pointer_cast<IExtensionHandshake>(AExtension))
    HandleExtensionHandshake(APeer, AExtension);
  else if (std::dynamic_pointer_cast<IExtensionMetadata>(AExtension))
    HandleExtensionMetadata(APeer, AExtension);
  else if (std::dynamic_pointer_cast<IExtensionComment>(AExtension))
    ReportComments(FComments.Handle(APeer, dynamic_cast<const IExtensionComment&>(*AExtension)));
  else if (std::dynamic_pointer_cast<IExtensionPex>(AExtension))
    HandleExtensionPex(APeer, AExtension);
  else if (std::dynamic_pointer_cast<IExtensionHolepunch>(AExtension))
    HandleExtensionHolepunch(APeer, AExtension);
}

// ---------------------------------------------------------------------------------------------------------
// ut_pex

void TSeeding::HandleExtensionPex(const IPeerPtr& APeer, const IExtensionPtr& AExtension) {
  const auto& message = dynamic_cast<const IExtensionPex&>(*AExtension);
  for (const TPexPeer& peer : TPeerExchange::Admitted(message, APeer, FStates.Contains(ssCompleted))) {
    if (peer.Flags & PexFlagUtp) FConnections->NotePrefersUtp(peer.Host, peer.Port);
    FHolepunch.NoteIntroduced(APeer, {peer.Host, peer.Port});
    AddPeer(peer.Host, peer.Port, Net::NumericIPVersion(peer.Host).value_or(Net::TIPVersion::IPv4));
  }
}

// ---------------------------------------------------------------------------------------------------------
// ut_holepunch

void TSeeding::HandleExtensionHolepunch(const IPeerPtr& APeer, const IExtensionPtr& AExtension) {
  const auto& message = dynamic_cast<const IExtensionHolepunch&>(*AExtension);
  const auto target = FHolepunch.Handle(APeer, message, FPeers, Common::Now());
  if (!target) return;
  // The other side dials us at the same moment: each side's datagrams open its own way for the other's.
  FConnections->NotePrefersUtp(target->Host, target->Port);
  DialPeer(target->Host, target->Port, Net::NumericIPVersion(target->Host).value_or(Net::TIPVersion::IPv4), true);
}

// ---------------------------------------------------------------------------------------------------------
// ut_metadata

void TSeeding::HandleExtensionHandshake(const IPeerPtr& APeer, const IExtensionPtr& AExtension) {
  auto handshake = std::dynamic_pointer_cast<IExtensionHandshake>(AExtension);
  FDelivery[APeer->GetHashCode()].RequestQueueSize = handshake->GetRequestQueueSize();
  FHolepunch.NoteListenPort(APeer, handshake->GetPort());
  // A peer that dialled us says where it listens: the address to dial once the connection is gone.
  if (APeer->GetConnectionType() == ctIncoming)
    RememberPeer(APeer->GetHost(), handshake->GetPort(),
                 Net::NumericIPVersion(APeer->GetHost()).value_or(Net::TIPVersion::IPv4));
  FMetadata.OnHandshake(APeer, *handshake, FMetafile);
}

void TSeeding::HandleExtensionMetadata(const IPeerPtr& APeer, const IExtensionPtr& AExtension) {
  const auto& message = dynamic_cast<const IExtensionMetadata&>(*AExtension);
  if (const IMetaFilePtr metafile = FMetadata.Handle(APeer, message, FMetafile, FInfoHash)) {
    InitMetadata(metafile, true);
    NotifyStateChanged();
  }
}

// ---------------------------------------------------------------------------------------------------------
// Sync

void TSeeding::DoSync() {
  TLock lock(FLock);
  ApplyCreatedFiles();
  const bool failed = FStates.Contains(ssError);
  // Checking existing data; never while pieces of our own are on their way to disk.
  if (FProbeFolder && FStates.Contains(ssHaveMetadata) && !FStates.Contains(ssChecking) &&
      !FStates.Contains(ssCompleted) && !failed && !FChecker.Begun() && FBitField.Len() > 0 && FWriter.Idle() &&
      FPiecesBuf.empty()) {
    FProbeFolder = false;
    std::error_code error;
    if (FBitField.CheckedCount() == 0 && std::filesystem::is_directory(FDownloadPath, error) &&
        !std::filesystem::is_empty(FDownloadPath, error)) {
      FStates += TSeedingStates{ssChecking};
      FChecker.Begin(FMetafile->PiecesCount(), FFileSystem);
    }
  }
  if (FStates.Contains(ssChecking) && !FStates.Contains(ssPaused) && FChecker.StartJob()) RepeatOnPool(&TSeeding::CheckNextPiece);

  const TTimePoint now = Common::Now();
  const bool weLoad = Loads() && !failed;

  if (SecondsBetween(now, FLastTrackersSync) >= 10) {
    const std::vector<ITrackerPtr> trackers = FTrackers;
    const TEngineSettingsPtr settings = Settings();
    for (const ITrackerPtr& tracker : trackers) {
      if (tracker->IsBusy()) continue;
      ApplySettings(tracker, *settings);
      tracker->SetAllowRetrack(weLoad);
      if (auto stat = std::dynamic_pointer_cast<IStatTracker>(tracker)) {
        const int64_t downloaded = static_cast<int64_t>(GetDownloadedSize());
        stat->SetBytesUploaded(static_cast<int64_t>(FCounter->GetTotalUploaded()));
        stat->SetBytesDownloaded(downloaded);
        stat->SetBytesLeft(FMetafile ? std::max<int64_t>(0, static_cast<int64_t>(GetWantedSize()) - downloaded) : 0);
        stat->SetBytesCorrupt(FMetafile ? static_cast<int64_t>(FMetafile->PieceLength()) * FHashErrorCount : 0);
      }
      tracker->Sync();
    }
    FLastTrackersSync = now;
  }

  if (FFileSystem && SecondsBetween(now, FLastCacheClear) >= 5) {
    const bool idle = FStates.Contains(ssCompleted) && !FStates.Contains(ssActive);
    FFileSystem->ClearCache(idle);
    if (idle) FPieceCache.Clear();
    FLastCacheClear = now;
  }

  FPex.Sweep(FPeers, FBitField.Len(), now);
  StartWebSeeds(now);

  if (FWriter.Flush()) RepeatOnPool(&TSeeding::WriteNextPiece);
  if (!FStates.Contains(ssActive)) return;
  FDownloadQueue.Timeout(now);
  FEndGame.Expire(now);
  SyncPeers(now, weLoad);
}

TChokeView TSeeding::ChokeView(const IPeerPtr& APeer, bool AWeLoad, TTimePoint ANow) const {
  return {.WeLoad = AWeLoad,
          .WeChoke = Has(APeer, pfWeChoke),
          .TheyInterested = Has(APeer, pfTheyInterested),
          .PayloadMoved = APeer->GetPayloadSent() > 0 || APeer->GetPayloadRecv() > 0,
          .Rate = APeer->GetRate(),
          .SecondsSinceUnchoke = SecondsBetween(ANow, APeer->GetLastUnchokedTime())};
}

// The per-peer part of the sync: requests, uploads, comments, choking, and going idle.
void TSeeding::SyncPeers(TTimePoint ANow, bool AWeLoad) {
  const bool haveMetadata = FStates.Contains(ssHaveMetadata);
  bool activity = false;
  TBitField missing;
  if (haveMetadata && AWeLoad) missing = MissingWanted();
  const bool endGame = AWeLoad && missing.CheckedCount() < TRequestPolicy::EndGamePieces;
  const std::vector<IPeerPtr> peers = FPeers;
  for (const IPeerPtr& peer : peers) {
    if (peer->IsBusy()) continue;
    if (std::find(FPeers.begin(), FPeers.end(), peer) == FPeers.end()) continue;  // dropped on the way
    try {
      if (peer->GetConnectionEstablished()) {
        if (haveMetadata) {
          FEndGame.SetActive(endGame);
          const TBitField have = peer->GetBitfield();
          if (AWeLoad && have.CheckedCount() > 0) {
            const bool interesting = FEndGame.IsActive() || (have & missing).CheckedCount() > 0;
            if (interesting) {
              if (Has(peer, pfWeInterested))
                FetchNext(peer);
              else
                peer->SendInterested();
            }
          }
          activity = ServeUploads(peer, ANow) || AWeLoad || activity;
        }
        FComments.Ask(peer, ANow);
      }
      if (AWeLoad || Has(peer, pfTheyInterested)) {
        const TChokeDecision decision = TChoker::Decide(ChokeView(peer, AWeLoad, ANow));
        if (decision == TChokeDecision::Choke) {
          // The requests we drop are rejected under the Fast extension; those of allowed pieces are served.
          const std::vector<int32_t> allowed = AllowedFastOf(peer);
          FUploadQueue.RemovePeer(
              peer, [&](int32_t APiece) { return std::find(allowed.begin(), allowed.end(), APiece) != allowed.end(); },
              RejectDropped);
          peer->SendChoke();
          peer->Sync();
          continue;
        }
        if (decision == TChokeDecision::Unchoke) peer->SendUnchoke();
        peer->Sync();
      } else if (peer->GetConnectionType() == TConnectionType::ctOutgoing) {
        // Its sync reports the disconnection, which removes it; the peers after it still get their pass.
        peer->Disconnect();
        peer->Sync();
      } else {
        // An incoming peer that is not interested yet must still be read, or its "interested" never arrives.
        peer->Sync();
      }
    } catch (const std::exception& e) {
      OnPeerException(peer, e);
    }
  }

  if (activity) {
    FLastRequest = ANow;
    FSwarm.ResetRedials();
    FStates += TSeedingStates{ssActive};
    NotifyUpdate();
  } else if (haveMetadata && AWeLoad) {
    // A download that found nobody for a while keeps looking rather than going idle, which would leave it
    // inactive until a tracker's next interval.
    if (SecondsBetween(ANow, FLastRequest) >= FSwarm.RejoinDelaySeconds(!FPeers.empty())) {
      if (FPeers.empty()) FSwarm.NoteRedial();
      FLastRequest = ANow;
      Rejoin();
    }
  } else if (haveMetadata) {
    if (SecondsBetween(ANow, FLastRequest) >= TSwarm::RejoinAfterSeconds || !HoldsIncomingPeer()) {
      FStates -= TSeedingStates{ssActive};
      RemoveAllPeers();
      FEndGame.Clear();
      FPeers.clear();
      NotifyStateChanged();
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Requests

TRequestScheduler TSeeding::Scheduler() {
  return TRequestScheduler(
      {.Queue = FDownloadQueue, .EndGame = FEndGame, .Required = FRequired, .Delivery = FDelivery, .Picker = FPiecePicker.get()},
      {.PiecesCount = FMetafile ? FMetafile->PiecesCount() : 0,
       .PieceSize = [this](int32_t APiece) { return FMetafile->PieceSize(APiece); },
       .Present = FBitField,
       .Wanted = FPiecesLoadMap,
       .PeersHave = FPeersHave,
       .Writing = [this](int32_t APiece) { return FWriter.IsWriting(APiece); },
       .Received = [this](int32_t APiece, int32_t AOffset) { return HasBlock(APiece, AOffset); },
       .WebSeedHolds = [this](int32_t APiece, TTimePoint ANow) { return FWebSeeds.Holds(APiece, ANow); }});
}

// Every peer gives way to the new range (TRequestScheduler::YieldTo) and is asked for it at once.
void TSeeding::YieldToRequired(const std::vector<int32_t>& AHead) {
  if (!Loads() || !FStates.Contains(ssActive)) return;
  FWebSeeds.YieldTo(AHead);
  StartWebSeeds(Common::Now());
  const std::unordered_set<int32_t> head(AHead.begin(), AHead.end());
  for (const IPeerPtr& peer : FPeers) {
    Scheduler().YieldTo(peer, head);
    if (peer->GetConnectionEstablished() && Has(peer, pfWeInterested)) FetchNext(peer);
  }
}

bool TSeeding::HasBlock(int32_t APiece, int32_t AOffset) const {
  const auto buffered = FPiecesBuf.find(APiece);
  return buffered != FPiecesBuf.end() && buffered->second->ContainsBlock(AOffset);
}

// Requests go out only while the transfer may move payload: blocks arrive on the peers' own tasks whatever
// the transfer's state, and each would otherwise ask for more. While the disk lags behind the network, no
// new requests either: the pieces waiting to be written stay bounded.
void TSeeding::FetchNext(const IPeerPtr& APeer) {
  TLock lock(FLock);
  if (!Loads() || !FStates.Contains(ssActive) || !FMetafile || !FPiecePicker || FWriter.Full()) return;
  Scheduler().Fetch(APeer, Common::Now());
}

void TSeeding::OnPeerReject(const IPeerPtr& APeer, int32_t APiece, int32_t AOffset, int32_t ASize) {
  ZT_LOG(Peer, Debug, "peer ", APeer->GetHost(), ":", APeer->GetPort(), " rejected block ", APiece, ":", AOffset);
  Scheduler().Rejected(APeer, APiece, AOffset, ASize);
}

void TSeeding::RefillRequests(const IPeerPtr& APeer) {
  if (!Loads() || !FStates.Contains(ssActive)) return;
  if (Scheduler().WantsRefill(APeer, Common::Now())) FetchNext(APeer);
}

void TSeeding::OnPeerPiece(const IPeerPtr& APeer, int32_t APiece, int32_t AOffset, const Basic::TUniString& ABlock) {
  TLock lock(FLock);
  if (FDeleted) return;
  if (!FMetafile || APiece < 0 || APiece >= FMetafile->PiecesCount())
    throw EProtocolWrongPiece(Basic::Format("Wrong piece (%d)", APiece));
  if (FBitField.Bits(APiece) || FWriter.IsWriting(APiece)) {
    FOverageCount += static_cast<uint64_t>(ABlock.Len());
    return;
  }
  auto buffered = FPiecesBuf.find(APiece);
  const bool fresh = buffered == FPiecesBuf.end() || !buffered->second->ContainsBlock(AOffset);
  if (buffered == FPiecesBuf.end())
    FPiecesBuf.emplace(APiece, std::make_shared<TPiece>(APiece, FMetafile->PieceSize(APiece), AOffset, ABlock));
  else if (fresh)
    buffered->second->AddBlock(AOffset, ABlock);
  if (fresh) FBlame.NoteBlock(APiece, AOffset, APeer->GetHashCode(), ABlock.Len());
  FDownloadQueue.Remove(APiece, AOffset, ABlock.Len());
  IPiecePtr piece = FPiecesBuf[APiece];
  if (piece->IsCompleted()) WriteInBackground(APeer, piece);
  RefillRequests(APeer);
}

void TSeeding::RepeatOnPool(bool (TSeeding::*AStep)()) {
  std::weak_ptr<TSeeding> weak = weak_from_this();
  FThreadPool.Exec([weak, AStep] {
    auto self = weak.lock();
    return self && ((*self).*AStep)();
  });
}

bool TSeeding::CheckNextPiece() {
  std::optional<TPieceChecker::TCheck> next;
  {
    TLock lock(FLock);
    next = FChecker.Next(FStates.Contains(ssChecking) && !FStates.Contains(ssPaused));
    if (!next) return false;
  }
  OnPieceChecked(*next, TPieceChecker::Check(*next));
  return true;
}

void TSeeding::OnPieceChecked(const TPieceChecker::TCheck& ACheck, bool APresent) {
  TLock lock(FLock);
  FChecker.Finish();
  // A transfer that failed, was deleted or was given other storage meanwhile takes no result.
  if (ACheck.FileSystem != FFileSystem || !FStates.Contains(ssChecking)) return;
  FBitField.SetBits(ACheck.Piece, APresent);
  FVerified.SetBits(ACheck.Piece, APresent);
  if (APresent) {
    // A peer that came during the check holds the bitfield of that moment.
    AnnouncePiece(ACheck.Piece);
    if (FOnPieceCompleted) FOnPieceCompleted(*this, ACheck.Piece);
  }
  if (!FChecker.Done()) return;
  FStates -= TSeedingStates{ssChecking};
  if (AllWantedPresent()) MarkCompleted();
  if (!FStates.Contains(ssCompleted)) {
    FStates = FStates - TSeedingStates{ssCompleted} + TSeedingStates{ssActive, ssDownloading};
    NotifyStateChanged();
  }
}

// A complete piece is verified and written on the pool, outside the transfer's lock (see TPieceWriter).
// A piece that a player waits for, or one of the last, is urgent; others may wait for a batch or the next pass.
void TSeeding::WriteInBackground(const IPeerPtr& APeer, const IPiecePtr& APiece) {
  const int32_t index = APiece->Index();
  FPiecesBuf.erase(index);
  const std::vector<int32_t>& required = FRequired.List();
  const bool urgent = FEndGame.IsActive() || FDownloadQueue.Count() == 0 ||
                      std::find(required.begin(), required.end(), index) != required.end();
  if (FWriter.Queue({APiece, APeer, FFileSystem, FRecoveries}, urgent)) RepeatOnPool(&TSeeding::WriteNextPiece);
}

bool TSeeding::WriteNextPiece() {
  std::optional<TPieceWriter::TWrite> next;
  {
    TLock lock(FLock);
    next = FWriter.Next();
    if (!next) return false;
  }
  std::string error;
  const TPieceWriter::TResult result = TPieceWriter::Write(*next, error);
  OnPieceWritten(*next, result, error);
  return true;
}

void TSeeding::OnPieceWritten(const TPieceWriter::TWrite& AWrite, TPieceWriter::TResult AResult,
                              const std::string& AError) {
  TLock lock(FLock);
  const IPiecePtr& piece = AWrite.Piece;
  const int32_t index = piece->Index();
  FWriter.Finish(AWrite);
  FWebSeeds.Checked(index, AResult != TPieceWriter::wrCorrupted);
  // A transfer deleted, failed or given other storage in the meantime takes no news of this piece. Nor does
  // one that recovered from a disk error meanwhile of a write that failed: that is the old error (a write
  // queued beside the one that failed, slower to fail), and the piece is simply fetched again.
  if (AWrite.FileSystem != FFileSystem || FStates.Empty() || FStates.Contains(ssError) ||
      (AResult == TPieceWriter::wrFailed && AWrite.Recoveries != FRecoveries))
    return;
  if (AResult == TPieceWriter::wrCorrupted) {
    ++FHashErrorCount;
    BlameSenders(piece);
    NotifyUpdate();
    return;
  }
  if (AResult == TPieceWriter::wrWritten) CreditSenders(piece);
  FBlame.Forget(index);
  if (AResult == TPieceWriter::wrFailed) {
    FPiecesBuf.clear();
    FBlame.ForgetAll();
    SetError(AError);
    return;
  }
  FBitField.SetBits(index, true);
  FVerified.SetBits(index, true);
  FLost.erase(index);
  const std::vector<TBlock> blocks = TPiece::ListBlocks(piece->PieceLength());
  AnnouncePiece(index);
  if (FEndGame.IsActive())
    for (const IPeerPtr& peer : FPeers)
      for (const TBlock& block : blocks) peer->SendCancel(index, block.Offset, block.Length);
  FEndGame.ForgetPiece(index);
  UpdateStates(false);
  if (FStates.Contains(ssCompleted)) {
    for (const IPeerPtr& peer : FPeers)
      if (Has(peer, pfWeInterested)) peer->SendNotInterested();
  } else if (const IPeerPtr peer = AWrite.Peer.lock();
             peer && std::find(FPeers.begin(), FPeers.end(), peer) != FPeers.end()) {
    // Only once a quarter of its window is free, as for an arriving block: with small pieces a full
    // planning pass per written piece would cost more than the piece itself.
    RefillRequests(peer);
  }
  if (FOnPieceCompleted) FOnPieceCompleted(*this, index);
  NotifyUpdate();
}

// ---------------------------------------------------------------------------------------------------------
// Web seeds

void TSeeding::AddWebSeed(const TWebSeedSource& ASource) {
  TLock lock(FLock);
  FWebSeeds.Add(ASource);
}

std::vector<TWebSeedState> TSeeding::GetWebSeeds() const {
  TLock lock(FLock);
  return FWebSeeds.States(Common::Now());
}

TWebSeedView TSeeding::WebSeedView() const {
  const TEngineSettingsPtr settings = Settings();
  return {.PiecesCount = FMetafile ? FMetafile->PiecesCount() : 0,
          .Required = &FRequired.List(),
          .Wanted = [this](int32_t APiece) { return FPiecesLoadMap.Bits(APiece) && !FBitField.Bits(APiece) && !FWriter.IsWriting(APiece); },
          .Started = [this](int32_t APiece) { return FPiecesBuf.contains(APiece); },
          .Proxy = settings->Proxy,
          .LocalAddress = settings->BindAddress,
          .Counter = FCounterAccess};
}

void TSeeding::CloseWebSeeds() {
  TLock lock(FLock);
  FWebSeeds.Close();
}

// Web seeds need no peer to call in or be found first: a download with a place fetches from them at once.
bool TSeeding::WebSeedsLoad() const {
  return FMetafile && !FDeleted && !FStates.Contains(ssError) && Loads();
}

void TSeeding::StartWebSeeds(TTimePoint ANow) {
  if (FWebSeeds.Empty()) return;
  if (!WebSeedsLoad()) return FWebSeeds.AbortAll();
  if (FWriter.Full()) return;
  const std::weak_ptr<IWebSeedHost> host = std::static_pointer_cast<IWebSeedHost>(shared_from_this());
  for (TWebSeedJob& job : FWebSeeds.Start(FMetafile, WebSeedView(), ANow)) StartWebSeedJob(FThreadPool, host, std::move(job));
}

// A piece from a web seed takes a peer's whole piece's way; blocks that peers sent of it are dropped (their
// senders are not blamed for a failure of the web seed's data).
bool TSeeding::OnWebSeedPiece(const TWebSeedJob& AJob, int32_t APiece, const Basic::TUniString& AData) {
  TLock lock(FLock);
  FWebSeeds.Delivered(AJob, APiece, static_cast<uint64_t>(AData.Len()), Common::Now());
  if (FMetafile != AJob.Metafile || !WebSeedsLoad()) return false;
  // Peers got there first: the rest of the run is likely theirs too, and the connection picks anew.
  if (FBitField.Bits(APiece) || FWriter.IsWriting(APiece)) {
    FOverageCount += static_cast<uint64_t>(AData.Len());
    return false;
  }
  FBlame.Forget(APiece);
  FWebSeeds.NoteWritten(APiece, AJob);
  // A web seed's piece is activity, as a peer's request is.
  FLastRequest = Common::Now();
  if (!FStates.Contains(ssActive)) {
    FStates += TSeedingStates{ssActive};
    NotifyStateChanged();
  }
  // No new run starts while the writer is full; one under way adds at most TWebSeeds::MaxRunBytes.
  WriteInBackground(nullptr, std::make_shared<TPiece>(APiece, FMetafile->PieceSize(APiece), 0, AData));
  return true;
}

std::optional<TWebSeedJob> TSeeding::OnWebSeedRunEnd(const TWebSeedJob& AJob, const TWebSeedOutcome& AOutcome) {
  TLock lock(FLock);
  const TTimePoint now = Common::Now();
  FWebSeeds.EndRun(AJob, AOutcome, now);
  NotifyUpdate();
  if (!WebSeedsLoad() || FWriter.Full()) return std::nullopt;
  return FWebSeeds.Next(AJob.Seed, AJob.Slot, FMetafile, WebSeedView(), now);
}

// ---------------------------------------------------------------------------------------------------------
// Hash failures

// A piece failed its hash check: its liars are banned (see TBlame), and the piece is asked for again at
// once, also in end game (where it would otherwise wait for its entries to expire).
void TSeeding::BlameSenders(const IPiecePtr& APiece) {
  FEndGame.ForgetPiece(APiece->Index());
  ZT_LOG(Peer, Info, "piece ", APiece->Index(), " of ", FInfoHash.ToHexString(), " failed its hash check");
  for (int32_t liar : FBlame.Blame(APiece))
    Ban(liar, Common::LogText("it alone sent piece ", APiece->Index(), ", which failed its hash check"));
}

void TSeeding::CreditSenders(const IPiecePtr& APiece) {
  const auto credit = [this](int32_t ASender, int32_t ALength) {
    if (const auto delivery = FDelivery.find(ASender); delivery != FDelivery.end())
      delivery->second.Verified += static_cast<uint64_t>(ALength);
  };
  for (int32_t liar : FBlame.Pass(APiece, credit))
    Ban(liar, Common::LogText("its blocks of piece ", APiece->Index(), " differ from the data that passed its hash check"));
}

// The address is black-listed too: a liar that calls in again comes from another port.
void TSeeding::Ban(int32_t APeerHash, const std::string& AReason) {
  FBlame.Ban(APeerHash);
  const std::vector<IPeerPtr> peers = FPeers;
  bool present = false;
  for (const IPeerPtr& peer : peers) {
    if (peer->GetHashCode() != APeerHash) continue;
    present = true;
    ZT_LOG(Peer, Warning, "peer ", peer->GetHost(), ":", peer->GetPort(), " of ", FInfoHash.ToHexString(),
           " banned: ", AReason);
    FSwarm.BlackList(peer->GetHost(), Common::Now());
    peer->Disconnect();
    RemovePeer(peer);
  }
  if (!present)
    ZT_LOG(Peer, Warning, "a peer of ", FInfoHash.ToHexString(), " that has left is banned: ", AReason);
}

// ---------------------------------------------------------------------------------------------------------
// Uploads

// A request that crosses our choke on the wire is ignored, as the protocol has it; a request for a piece we
// never announced, or of an impossible size, drops the peer. Under the Fast extension a request we do not
// serve is rejected (a piece of the peer's allowed-fast set is served while choked), and one for a piece we
// lack is rejected rather than held against the peer.
void TSeeding::OnPeerRequest(const IPeerPtr& APeer, int32_t APiece, int32_t AOffset, int32_t ASize) {
  TLock lock(FLock);
  const bool fast = APeer->GetSupportsFast();
  if (!FStates.Contains(ssHaveMetadata) && fast) return APeer->SendRejectRequest(APiece, AOffset, ASize);
  ZT_ASSERT_MSG(FStates.Contains(ssHaveMetadata), "Request without metadata");
  if (APiece < 0 || APiece >= FBitField.Len())
    throw EArgumentOutOfRangeException(Basic::Format("Index out of bounds (%d from %d)", APiece, FBitField.Len()));
  ZT_ASSERT_MSG(AOffset >= 0 && ASize > 0 && ASize <= MaxRequestedBlock, "Invalid request");
  const bool choked = Has(APeer, pfWeChoke) && !AllowedFast(APeer, APiece);
  // A lost piece was announced before it failed its check: the peer could not know.
  const bool lacking = !FBitField.Bits(APiece) && (fast || FLost.contains(APiece));
  const bool full = FUploadQueue.CountOf(APeer) >= static_cast<size_t>(TExtensionHandshake::OurRequestQueueSize);
  if (choked || lacking || full) return APeer->SendRejectRequest(APiece, AOffset, ASize);
  ZT_ASSERT_MSG(FBitField.Bits(APiece), "Request for a missing piece");
  if (!FUploadQueue.IsNew(APiece, AOffset, ASize, APeer)) return;
  FUploadQueue.Add(APiece, AOffset, ASize, APeer);
  // A peer that has taken everything it was sent is served at once, not at the next pass: its request is
  // answered within this read, and a fast peer never waits for the loop.
  if (APeer->GetSendQueueBytes() == 0) ServeUploads(APeer, Common::Now());
}

// A peer that has taken all it was sent gets its next blocks in the same sync, rather than at the next pass
// of the loop: a fast peer is never left idle between passes.
void TSeeding::OnPeerSendDrained(const IPeerPtr& APeer) {
  TLock lock(FLock);
  if (!FStates.Contains(ssHaveMetadata) || FUploadQueue.IsEmpty()) return;
  if (std::find(FPeers.begin(), FPeers.end(), APeer) == FPeers.end()) return;
  ServeUploads(APeer, Common::Now());
}

// A piece saved in an earlier session may have changed on the disk since (a file overwritten or damaged):
// found so, it is missing again, and a complete transfer downloads it anew.
// A file that cannot be read at all is a disk error, as for any read of a present piece.
bool TSeeding::VerifyPresentPiece(int32_t AIndex) {
  if (FFileSystem->CheckPieceAt(AIndex)) {
    FVerified.SetBits(AIndex, true);
    return true;
  }
  FBitField.SetBits(AIndex, false);
  FLost.insert(AIndex);
  UpdateStates(true);  // reports the states, and with them the saved pieces, as changed
  NotifyUpdate();
  return false;
}

IPiecePtr TSeeding::ReadPresentPiece(int32_t AIndex) {
  IPiecePtr piece = FFileSystem->ReadPiece(AIndex);
  ZT_ASSERT(piece && piece->IsCompleted());
  return piece;
}

// One call of the queue, then as many more as the peer's pace asks for (see TUploadPace). A send queue at the
// pace's ceiling waits until the peer has taken it down: a peer that does not read is not busy (its writes do
// not wait), and would otherwise get a serving at every pass; so it holds at most the ceiling and one serving.
bool TSeeding::ServeUploads(const IPeerPtr& APeer, TTimePoint ANow) {
  const auto sender = [this](const IPeerPtr& P, int32_t APiece, int32_t AOffset, int32_t ASize) {
    SendBlock(P, APiece, AOffset, ASize);
  };
  const size_t target = FUploadPace[APeer->GetHashCode()].Target(APeer->GetPayloadSent(), ANow);
  if (APeer->GetSendQueueBytes() >= TUploadPace::MaxTarget) return false;
  if (!FUploadQueue.Process(APeer, sender)) return false;
  while (APeer->GetSendQueueBytes() < target && FUploadQueue.Process(APeer, sender)) {
  }
  return true;
}

// A burst of blocks from one piece reads the piece from disk once, through the piece cache. A piece that
// failed its check on the way is not sent: the peer's request goes unanswered, as for a piece we lack.
void TSeeding::SendBlock(const IPeerPtr& APeer, int32_t APiece, int32_t AOffset, int32_t ASize) {
  IPiecePtr piece;
  try {
    ZT_ASSERT(FFileSystem);
    if (!FVerified.Bits(APiece) && !VerifyPresentPiece(APiece)) return;
    piece = FPieceCache.Get(APiece, [this](int32_t AIndex) { return ReadPresentPiece(AIndex); });
  } catch (const std::exception& e) {
    SetError(e.what());
    throw;
  }
  const Basic::TUniString data = piece->Data();
  ZT_ASSERT(static_cast<int64_t>(AOffset) + ASize <= data.Len());
  APeer->SendPiece(APiece, AOffset, data, AOffset, ASize);
}

// The pieces are read from storage outside the transfer's lock: a player's large read must not hold up the
// peers. Cached pieces are taken from the cache; the ones read here are not cached (a long read would only
// push out the pieces that uploads use).
std::vector<IPiecePtr> TSeeding::ReadPieces(int32_t AFirst, int32_t ALast) {
  IFileSystemPtr fileSystem;
  std::vector<std::pair<int32_t, IPiecePtr>> listed;
  {
    TLock lock(FLock);
    ZT_ASSERT(FMetafile && FFileSystem);
    ZT_ASSERT(AFirst >= 0);
    ZT_ASSERT(ALast < FMetafile->PiecesCount());
    fileSystem = FFileSystem;
    for (int32_t index = AFirst; index <= ALast && FBitField.Bits(index); ++index)
      listed.emplace_back(index, FPieceCache.Find(index));
  }
  std::vector<IPiecePtr> pieces;
  int32_t reading = -1;
  try {
    for (auto& [index, piece] : listed) {
      reading = index;
      if (!piece) piece = fileSystem->ReadPiece(index);
      ZT_ASSERT(piece && piece->IsCompleted());
      pieces.push_back(piece);
    }
  } catch (const std::exception& e) {
    // A piece the bitfield has that storage cannot give back (its file went or shrank): the transfer stops
    // with the reason, as a failed write stops it, and the reader gets the same reason.
    const std::string reason = ReadErrorReason(reading, e);
    {
      TLock lock(FLock);
      SetError(reason);
    }
    throw EFileSystemException(reason);
  }
  return pieces;
}

// Storage names the file when it cannot open or read it; a file shorter than the torrent says fails its
// check without a name, which the user needs.
std::string TSeeding::ReadErrorReason(int32_t APiece, const std::exception& AError) const {
  if (dynamic_cast<const EFileSystemException*>(&AError)) return AError.what();
  std::string files;
  for (const IFileItemPtr& file : FMetafile->FilesByPiece(APiece)) files += (files.empty() ? "" : ", ") + file->FilePath();
  return Basic::Format("Cannot read %s: %s", files.c_str(), AError.what());
}

}  // namespace Bittorrent
