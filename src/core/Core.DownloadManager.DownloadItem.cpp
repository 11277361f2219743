/*
 * Wraps one engine seeding for the pages and keeps two kinds of state: atomic figures that a
 * queued refresh rewrites, and a file list, name, last error, comments and callbacks guarded by
 * FLock. Engine commands are queued on the download's own lane of the pool, so they run in call
 * order and off the caller's thread. Each queued task holds a strong reference, so the download
 * outlives its queued work. Engine callbacks and file callbacks hold only weak references, so
 * neither the engine nor a file keeps the download alive. Attach must follow creation under a
 * shared_ptr, and Delete detaches before it queues the removal.
 */
#include "Core.DownloadManager.DownloadItem.h"

#include <algorithm>

#include "Basic.Exceptions.h"
#include "Bittorrent.Comment.h"
#include "Bittorrent.Counter.h"
#include "Bittorrent.MetaFile.h"
#include "Bittorrent.ISeeding.h"
#include "Common.ThreadPool.h"
#include "Common.TimeUtils.h"

namespace Core {

void TDownloadQueue::Exec(std::function<void()> AProc, int64_t ADelayMSec) {
  // A failure ends that task only: a command the engine refuses must not stop the queue.
  FPool.Schedule(FConveyer, ADelayMSec, [proc = std::move(AProc)] { proc(); return false; },
                 [](const std::exception&) {});
}

TDownload::TDownload(Common::TThreadPool& AThreadPool, int32_t AConveyer, std::string ADownloadName,
                     Bittorrent::ISeedingPtr ASeeding)
    : FSeeding(std::move(ASeeding)), FQueue(AThreadPool, AConveyer), FDownloadName(std::move(ADownloadName)) {
  // Every method below dereferences FSeeding without checking it.
  ZT_ASSERT(FSeeding);
}

namespace {

// A strict ordering, newest first; equal dates compare false both ways, so a comment never counts
// as newer than one with the same date.
bool Newer(const ICommentPtr& A, const ICommentPtr& B) { return A->Date() > B->Date(); }

ICommentPtr ToComment(const Bittorrent::ICommentPtr& AComment) {
  // Takes a snapshot, so later changes inside the engine's comment do not show in the list.
  return std::make_shared<TComment>(AComment->GetRate(), Basic::Utf16ToUtf8(AComment->GetText()), AComment->GetTimeStamp());
}

}  // namespace

// The restored comments are sorted once, not placed one at a time.
void TDownload::Attach() {
  {
    std::lock_guard lock(FLock);
    for (const Bittorrent::ICommentPtr& comment : FSeeding->GetComments()) FComments.push_back(ToComment(comment));
    // The stable sort keeps the engine's order among comments with the same date.
    std::stable_sort(FComments.begin(), FComments.end(), Newer);
  }
  // weak_from_this needs the download to be owned by a shared_ptr already; the pointer is locked
  // twice because the download may be gone between queueing the task and running it.
  std::weak_ptr<TDownload> self = weak_from_this();
  // The engine calls these with its locks held: they only queue.
  FSeeding->SetOnReceiveComment([self](Bittorrent::ISeeding&, const Bittorrent::ICommentPtr& AComment) {
    if (auto download = self.lock()) download->FQueue.Exec([self, AComment] {
      if (auto download = self.lock()) download->AddComment(AComment);
    });
  });
  FSeeding->SetOnMetadataLoaded([self](Bittorrent::ISeeding&, const Bittorrent::IMetaFilePtr& AMetafile) {
    // The name is copied now, so the task does not keep the metafile alive.
    if (auto download = self.lock()) download->FQueue.Exec([self, name = AMetafile->Name()] {
      if (auto download = self.lock()) download->OnMetadata(name);
    });
  });
}

Basic::TUniString TDownload::InfoHash() const { return FSeeding->GetInfoHash(); }
std::string TDownload::DownloadPath() const { return FSeeding->GetDownloadPath(); }

bool TDownload::FolderRenamed() const {
  const Bittorrent::IMetaFilePtr metafile = FSeeding->GetMetafile();
  // False while there is no metadata, since there is no torrent name to compare with.
  return metafile && FSeeding->GetFolderName() != Bittorrent::TorrentFolderName(metafile);
}
Bittorrent::TSeedingStates TDownload::States() const { return FSeeding->GetStates(); }
float TDownload::DownloadSpeed() const { return FSeeding->GetCounter()->GetDownloadSpeed(); }
float TDownload::UploadSpeed() const { return FSeeding->GetCounter()->GetUploadSpeed(); }

uint64_t TDownload::TimeLeft() const {
  const float speed = DownloadSpeed();
  // The estimate comes from the last refresh, but the speed is live; for example, 10,000,000 bytes
  // left at 250,000 bytes per second gives 40 seconds.
  return speed > 0 ? static_cast<uint64_t>(static_cast<double>(FBytesEstimate) / speed) : 0;
}

std::string TDownload::TimeLeftText() const {
  return DownloadSpeed() > 0 ? Common::FormatTimeLeft(TimeLeft()) : "∞";
}

std::vector<IFilePtr> TDownload::Files() {
  std::lock_guard lock(FLock);
  // Without metadata GetItems is empty, so the list stays empty and a later call tries again. Each
  // file gets its place (0, 1, 2…) as its index into the shared play positions.
  if (FFiles.empty()) {
    std::weak_ptr<TDownload> self = weak_from_this();
    for (const Bittorrent::ISeedingItemPtr& item : FSeeding->GetItems())
      FFiles.push_back(std::make_shared<TFile>(
          item, [self](const IFile& AFile) { auto d = self.lock(); return d ? d->Sibling(AFile, 1) : nullptr; },
          [self](const IFile& AFile) { auto d = self.lock(); return d ? d->Sibling(AFile, -1) : nullptr; },
          [self](bool APlaying) { if (auto d = self.lock()) d->OnPlaying(APlaying); }, FPlayPositions, FFiles.size()));
  }
  return FFiles;
}

int32_t TDownload::FilesCount() { return static_cast<int32_t>(Files().size()); }

IFilePtr TDownload::Sibling(const IFile& AFile, int ADirection) const {
  std::lock_guard lock(FLock);
  // Looks a file up by address, not by value; with three files, direction +1 from the third gives
  // index 3 and so nullptr.
  auto it = std::find_if(FFiles.begin(), FFiles.end(), [&AFile](const IFilePtr& AEntry) { return AEntry.get() == &AFile; });
  if (it == FFiles.end()) return nullptr;
  const auto index = (it - FFiles.begin()) + ADirection;
  return index >= 0 && index < static_cast<ptrdiff_t>(FFiles.size()) ? FFiles[static_cast<size_t>(index)] : nullptr;
}

std::string TDownload::Name() const {
  std::lock_guard lock(FLock);
  return FDownloadName;
}

Basic::TUniString TDownload::Metadata() const {
  const Bittorrent::IMetaFilePtr metafile = FSeeding->GetMetafile();
  return metafile ? metafile->Metadata() : Basic::TUniString();
}

std::vector<ICommentPtr> TDownload::Comments() const {
  std::lock_guard lock(FLock);
  return FComments;
}

int32_t TDownload::CommentsCount() const {
  std::lock_guard lock(FLock);
  return static_cast<int32_t>(FComments.size());
}

int32_t TDownload::GetDownloadSpeedLimit() const { return FSeeding->GetSpeedThrottler()->GetRecvBytesPerSec(); }
int32_t TDownload::GetUploadSpeedLimit() const { return FSeeding->GetSpeedThrottler()->GetSendBytesPerSec(); }

void TDownload::SetDownloadSpeedLimit(int32_t AValue) {
  FSeeding->GetSpeedThrottler()->SetRecvBytesPerSec(AValue);
  NotifyLimitsChanged();
}

void TDownload::SetUploadSpeedLimit(int32_t AValue) {
  FSeeding->GetSpeedThrottler()->SetSendBytesPerSec(AValue);
  NotifyLimitsChanged();
}

void TDownload::SetOnLimitsChanged(std::function<void()> AValue) {
  std::lock_guard lock(FLock);
  FOnLimitsChanged = std::move(AValue);
}

void TDownload::NotifyLimitsChanged() const {
  // The callback is copied under the lock and called outside it, so it can call back into the
  // download without deadlocking on the non-recursive mutex.
  std::function<void()> notify;
  {
    std::lock_guard lock(FLock);
    notify = FOnLimitsChanged;
  }
  if (notify) notify();
}

IDownload::TOnMetadataLoaded TDownload::GetOnMetadataLoaded() const {
  std::lock_guard lock(FLock);
  return FOnMetadataLoaded;
}

void TDownload::SetOnMetadataLoaded(TOnMetadataLoaded AValue) {
  std::lock_guard lock(FLock);
  FOnMetadataLoaded = std::move(AValue);
}

IDownload::TOnUpdateComment TDownload::GetOnUpdateComment() const {
  std::lock_guard lock(FLock);
  return FOnUpdateComment;
}

void TDownload::SetOnUpdateComment(TOnUpdateComment AValue) {
  std::lock_guard lock(FLock);
  FOnUpdateComment = std::move(AValue);
}

void TDownload::RefreshStat(TOnRefresh AOnRefresh) {
  // The refresh callback runs on the queue's thread, after the figures are written.
  FQueue.Exec([self = shared_from_this(), AOnRefresh] {
    self->UpdateFigures();
    if (AOnRefresh) AOnRefresh(self);
  });
}

void TDownload::UpdateFigures() {
  // Each figure is stored on its own, so a reader can see new and old figures mixed for a moment.
  FPercentComplete = static_cast<float>(FSeeding->GetPercentComplete());
  const uint64_t present = FSeeding->GetDownloadedSize();
  const uint64_t wanted = FSeeding->GetWantedSize();
  FBytesComplete = present;
  FBytesTotal = wanted;
  // Clamped rather than wrapped: 120 bytes present of 100 wanted gives 0.
  FBytesEstimate = wanted > present ? wanted - present : 0;
  FSeedersCount = FSeeding->GetSeedersCount();
  FLeechersCount = FSeeding->GetLeechersCount();
  const std::vector<Bittorrent::ICommentPtr> comments = FSeeding->GetComments();
  int64_t stars = 0;
  for (const Bittorrent::ICommentPtr& comment : comments) stars += comment->GetRate();
  // Comments rated 5, 4 and 3 give 12 / 3 = 4.0.
  FRate = comments.empty() ? 0.0f : static_cast<float>(stars) / static_cast<float>(comments.size());
  FDirectoryExists = FSeeding->GetAnyFileExists();
  // The error text is kept only while ssError holds, so it clears once the error state ends.
  std::string error = FSeeding->GetStates().Contains(Bittorrent::ssError) ? FSeeding->GetLastError() : std::string();
  std::lock_guard lock(FLock);
  FLastError = std::move(error);
}

std::string TDownload::LastError() const {
  std::lock_guard lock(FLock);
  return FLastError;
}

void TDownload::Resume() {
  FQueue.Exec([self = shared_from_this()] {
    // An explicit resume clears the flag, so the end of playback does not pause the download
    // again.
    self->FResumedForPlayback = false;
    self->FSeeding->Resume();
  });
}

void TDownload::Pause() {
  FQueue.Exec([self = shared_from_this()] {
    // A download that plays keeps running; the pause takes effect when playback ends.
    if (self->Playing()) {
      // The flag makes the end-of-playback task in OnPlaying carry out this pause.
      self->FResumedForPlayback = true;
      return;
    }
    self->FSeeding->Pause();
  });
}

void TDownload::Stop() {
  FQueue.Exec([self = shared_from_this()] { self->FSeeding->Stop(); });
}

void TDownload::Detach() {
  SetOnLimitsChanged(nullptr);
  FPlayPositions->SetOnChanged(nullptr);
  FSeeding->SetOnPieceCompleted(nullptr);
  FSeeding->SetOnStateChanged(nullptr);
  FSeeding->SetOnMetadataLoaded(nullptr);
  FSeeding->SetOnChangeFilePriority(nullptr);
  FSeeding->SetOnCommentsUpdate(nullptr);
  FSeeding->SetOnReceiveComment(nullptr);
}

void TDownload::Delete(bool AWithFiles) {
  Detach();
  // The promise is kept when the task ends, even when the engine fails it or the queue never runs it.
  struct TKeep {
    std::promise<void> Promise;
    // The value is set when the last copy is destroyed: after the task ran, or when the queue
    // drops the task unrun.
    ~TKeep() { Promise.set_value(); }
  };
  auto keep = std::make_shared<TKeep>();
  // Set before queueing, so Deleted is valid as soon as Delete returns.
  FDeleted = keep->Promise.get_future().share();
  FQueue.Exec([self = shared_from_this(), AWithFiles, keep] {
    self->FSeeding->Delete(AWithFiles);
  });
}

void TDownload::LeaveComment(const std::string& AComment, int32_t ARate) {
  FQueue.Exec([self = shared_from_this(), AComment, ARate] {
    const Bittorrent::TRate rate = Bittorrent::RateFromWire(ARate);
    // Text that is not valid UTF-8 goes out as an empty comment; a failing rate ends only this
    // task, because Exec swallows it.
    self->FSeeding->AddComment(rate, Basic::Utf8ToUtf16(AComment).value_or(std::u16string()));
  });
}

void TDownload::SetPriorities(const std::string& APriorities) {
  const std::vector<Bittorrent::ISeedingItemPtr> items = FSeeding->GetItems();
  // A string of the wrong length changes nothing; one byte per file, in item order.
  if (APriorities.size() != items.size()) return;
  for (size_t i = 0; i < items.size(); ++i) {
    Bittorrent::TFilePriority priority = Bittorrent::fpNormal;
    // The cast keeps bytes above 127 from turning negative before they are mapped.
    Bittorrent::FilePriorityFromWire(static_cast<uint8_t>(APriorities[i]), priority);
    items[i]->SetPriority(priority);
  }
}

// The list keeps no more than the transfer does: the oldest goes first.
void TDownload::AddComment(const Bittorrent::ICommentPtr& AComment) {
  const ICommentPtr comment = ToComment(AComment);
  TOnUpdateComment onUpdate;
  {
    std::lock_guard lock(FLock);
    // A full list drops a comment older than all its entries (its place equals MaxComments); one
    // that fits is inserted and the oldest is trimmed.
    const auto at = std::upper_bound(FComments.begin(), FComments.end(), comment, Newer);
    if (static_cast<size_t>(at - FComments.begin()) >= Bittorrent::ISeeding::MaxComments) return;
    FComments.insert(at, comment);
    if (FComments.size() > Bittorrent::ISeeding::MaxComments) FComments.resize(Bittorrent::ISeeding::MaxComments);
    onUpdate = FOnUpdateComment;
  }
  // Called outside the lock, and only when the comment was kept.
  if (onUpdate) onUpdate(shared_from_this(), comment);
}

void TDownload::OnMetadata(const std::string& AName) {
  TOnMetadataLoaded onLoaded;
  {
    std::lock_guard lock(FLock);
    FDownloadName = AName;
    onLoaded = FOnMetadataLoaded;
  }
  // The seeding is started only when the callback returns true.
  if (onLoaded && onLoaded(shared_from_this())) FSeeding->Start();
}

// The first reader resumes a paused download and marks it streamed, so that the engine runs it over the
// downloads limit; the last one ends that and pauses it again when playback was what resumed it.
void TDownload::OnPlaying(bool APlaying) {
  // Only the 0→1 and 1→0 transitions queue work; each task checks Playing again, because a reader
  // that opens and closes quickly can leave the count changed by the time the task runs.
  const int32_t readers = APlaying ? ++FPlaying : --FPlaying;
  if (APlaying && readers == 1) {
    FQueue.Exec([self = shared_from_this()] {
      if (!self->Playing()) return;
      self->FSeeding->SetStreaming(true);
      // A download that was already running is not flagged, so the end of playback leaves it
      // running.
      if (!self->FSeeding->GetStates().Contains(Bittorrent::ssPaused)) return;
      self->FResumedForPlayback = true;
      self->FSeeding->Resume();
    });
  } else if (!APlaying && readers == 0) {
    FQueue.Exec([self = shared_from_this()] {
      if (self->Playing()) return;
      self->FSeeding->SetStreaming(false);
      if (!self->FResumedForPlayback) return;
      self->FResumedForPlayback = false;
      self->FSeeding->Pause();
    });
  }
}

}  // namespace Core
