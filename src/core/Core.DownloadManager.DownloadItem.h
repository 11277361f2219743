#pragma once
// One download as the pages see it: figures cached by a refresh that runs off the UI thread, every engine
// command run in order on a serial queue of its own, the download's files and its comments.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Bittorrent.ISeeding.h"
#include "Bittorrent.h"
#include "Core.DownloadManager.DownloadItem.Comment.h"
#include "Core.DownloadManager.FileItem.h"

namespace Common { class TThreadPool; }

namespace Core {

class IDownload;
using IDownloadPtr = std::shared_ptr<IDownload>;

class IDownload {
public:
  using TOnMetadataLoaded = std::function<bool(const IDownloadPtr& ADownload)>;
  using TOnUpdateComment = std::function<void(const IDownloadPtr& ADownload, const ICommentPtr& AComment)>;
  using TOnRefresh = std::function<void(const IDownloadPtr& ADownload)>;

  virtual ~IDownload() = default;
  virtual Basic::TUniString InfoHash() const = 0;
  virtual float PercentComplete() const = 0;
  virtual std::string DownloadPath() const = 0;
  // Whether the torrent's own folder name was taken (by another download, or by files that are not the
  // torrent's) when the download began, so that its files went to a free name ("film (2)"): the window
  // says where they are.
  virtual bool FolderRenamed() const = 0;
  // Live, not cached.
  virtual Bittorrent::TSeedingStates States() const = 0;
  virtual uint64_t BytesComplete() const = 0;
  virtual uint64_t BytesEstimate() const = 0;
  virtual uint64_t BytesTotal() const = 0;
  // Live, bytes per second.
  virtual float DownloadSpeed() const = 0;
  virtual float UploadSpeed() const = 0;
  // Seconds until complete at the present speed; 0 when nothing arrives.
  virtual uint64_t TimeLeft() const = 0;
  // "∞" when nothing arrives.
  virtual std::string TimeLeftText() const = 0;
  virtual int32_t SeedersCount() const = 0;
  virtual int32_t LeechersCount() const = 0;
  // Why the engine stopped the download (a disk error, with the system's reason) while its states hold
  // ssError; as of the last refresh.
  virtual std::string LastError() const = 0;
  // One entry per file of the torrent; none until its metadata is known.
  virtual std::vector<IFilePtr> Files() = 0;
  // Where the user stopped watching each file (by its place in Files).
  virtual TPlayPositionsPtr PlayPositions() const = 0;
  virtual int32_t FilesCount() = 0;
  virtual bool DirectoryExists() const = 0;
  virtual std::string Name() const = 0;
  // The bencoded info dictionary; empty without metadata.
  virtual Basic::TUniString Metadata() const = 0;
  // The average stars of the comments, 0 without comments.
  virtual float Rate() const = 0;
  // Newest first.
  virtual std::vector<ICommentPtr> Comments() const = 0;
  virtual int32_t CommentsCount() const = 0;
  // The download's own limits in bytes per second, 0 unlimited.
  virtual int32_t GetDownloadSpeedLimit() const = 0;
  virtual void SetDownloadSpeedLimit(int32_t AValue) = 0;
  virtual int32_t GetUploadSpeedLimit() const = 0;
  virtual void SetUploadSpeedLimit(int32_t AValue) = 0;
  virtual TOnMetadataLoaded GetOnMetadataLoaded() const = 0;
  virtual void SetOnMetadataLoaded(TOnMetadataLoaded AValue) = 0;
  virtual TOnUpdateComment GetOnUpdateComment() const = 0;
  virtual void SetOnUpdateComment(TOnUpdateComment AValue) = 0;
  // The commands below return at once; their work runs in order on the download's queue.
  virtual void RefreshStat(TOnRefresh AOnRefresh = nullptr) = 0;
  virtual void Resume() = 0;
  virtual void Pause() = 0;
  virtual void Stop() = 0;
  virtual void Delete(bool AWithFiles) = 0;
  // A rate above 5 fails inside the queued task.
  virtual void LeaveComment(const std::string& AComment, int32_t ARate) = 0;
};

// The serial queue that runs a download's work: one lane of the download manager's pool per download.
class TDownloadQueue {
public:
  TDownloadQueue(Common::TThreadPool& APool, int32_t AConveyer) : FPool(APool), FConveyer(AConveyer) {}
  // Runs AProc after everything queued before it, ADelayMSec from now; never on the caller's thread.
  void Exec(std::function<void()> AProc, int64_t ADelayMSec = 0);

private:
  Common::TThreadPool& FPool;
  int32_t FConveyer;
};

class TDownload : public IDownload, public std::enable_shared_from_this<TDownload> {
public:
  TDownload(Common::TThreadPool& AThreadPool, int32_t AConveyer, std::string ADownloadName,
            Bittorrent::ISeedingPtr ASeeding);

  Basic::TUniString InfoHash() const override;
  float PercentComplete() const override { return FPercentComplete; }
  std::string DownloadPath() const override;
  bool FolderRenamed() const override;
  Bittorrent::TSeedingStates States() const override;
  uint64_t BytesComplete() const override { return FBytesComplete; }
  uint64_t BytesEstimate() const override { return FBytesEstimate; }
  uint64_t BytesTotal() const override { return FBytesTotal; }
  float DownloadSpeed() const override;
  float UploadSpeed() const override;
  uint64_t TimeLeft() const override;
  std::string TimeLeftText() const override;
  int32_t SeedersCount() const override { return FSeedersCount; }
  int32_t LeechersCount() const override { return FLeechersCount; }
  std::string LastError() const override;
  std::vector<IFilePtr> Files() override;
  TPlayPositionsPtr PlayPositions() const override { return FPlayPositions; }
  // The positions read from the entry, before the files are first listed.
  void SetPlayPositions(TPlayPositionsPtr AValue) { FPlayPositions = std::move(AValue); }
  int32_t FilesCount() override;
  bool DirectoryExists() const override { return FDirectoryExists; }
  std::string Name() const override;
  Basic::TUniString Metadata() const override;
  float Rate() const override { return FRate; }
  std::vector<ICommentPtr> Comments() const override;
  int32_t CommentsCount() const override;
  int32_t GetDownloadSpeedLimit() const override;
  void SetDownloadSpeedLimit(int32_t AValue) override;
  int32_t GetUploadSpeedLimit() const override;
  void SetUploadSpeedLimit(int32_t AValue) override;
  TOnMetadataLoaded GetOnMetadataLoaded() const override;
  void SetOnMetadataLoaded(TOnMetadataLoaded AValue) override;
  TOnUpdateComment GetOnUpdateComment() const override;
  void SetOnUpdateComment(TOnUpdateComment AValue) override;
  void RefreshStat(TOnRefresh AOnRefresh = nullptr) override;
  void Resume() override;
  void Pause() override;
  void Stop() override;
  void Delete(bool AWithFiles) override;
  void LeaveComment(const std::string& AComment, int32_t ARate) override;

  // Reads the cached figures afresh from the engine, on the caller's thread.
  void UpdateFigures();
  // Ends when the queued removal from the engine (and of the data, when asked) has run; valid after Delete.
  std::shared_future<void> Deleted() const { return FDeleted; }
  // Hooks the download to its seeding's metadata and comment news; called once, after creation.
  void Attach();
  // The engine calls none of the functions that the download and its entry gave it once this returns.
  void Detach();
  const Bittorrent::ISeedingPtr& Seeding() const { return FSeeding; }
  TDownloadQueue& Queue() { return FQueue; }
  // Sets the priorities of the files, in file order, when there is one per file; values outside the
  // known priorities are left at the default.
  void SetPriorities(const std::string& APriorities);
  // Whether a reader plays one of the files (the download then runs whatever the user or the limit said).
  bool Playing() const { return FPlaying > 0; }
  // Called after the user changed one of the download's speed limits, so that the limits are kept.
  void SetOnLimitsChanged(std::function<void()> AValue);

private:
  Bittorrent::ISeedingPtr FSeeding;
  std::atomic<float> FPercentComplete{0};
  std::atomic<uint64_t> FBytesComplete{0};
  std::atomic<uint64_t> FBytesEstimate{0};
  std::atomic<uint64_t> FBytesTotal{0};
  std::atomic<int32_t> FSeedersCount{0};
  std::atomic<int32_t> FLeechersCount{0};
  std::atomic<float> FRate{0};
  std::atomic<bool> FDirectoryExists{false};
  TDownloadQueue FQueue;
  mutable std::mutex FLock;  // the file list, the name, the last error, the comments and the callbacks
  std::vector<IFilePtr> FFiles;
  TPlayPositionsPtr FPlayPositions = std::make_shared<TPlayPositions>();
  std::string FDownloadName;
  std::string FLastError;
  TOnMetadataLoaded FOnMetadataLoaded;
  TOnUpdateComment FOnUpdateComment;
  std::function<void()> FOnLimitsChanged;
  std::vector<ICommentPtr> FComments;
  std::atomic<int32_t> FPlaying{0};
  std::shared_future<void> FDeleted;
  // Set while playback made the download run, so that the end of playback can restore the user's pause.
  bool FResumedForPlayback = false;

  void AddComment(const Bittorrent::ICommentPtr& AComment);
  void OnMetadata(const std::string& AName);
  void OnPlaying(bool APlaying);
  void NotifyLimitsChanged() const;
  IFilePtr Sibling(const IFile& AFile, int ADirection) const;
};

using TDownloadPtr = std::shared_ptr<TDownload>;

}  // namespace Core
