#pragma once
// The application's list of downloads: adds torrents from metainfo files and magnet links, wraps every
// engine transfer in a download item, keeps a group of small files per download so that the list survives
// a restart, restores the list at start, deletes downloads with or without their data, and passes global
// speed limits, proxy settings and speed figures between the application and the engine.
//
// The engine reports progress from its own threads while it holds its locks, so its callbacks here only
// mark what changed and queue the work on the download's serial queue: no handler waits for a lock of the
// manager or for the UI thread while the engine waits for them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Basic.Exceptions.h"
#include "Bittorrent.h"
#include "Common.ThreadPool.h"
#include "Core.DownloadManager.DownloadItem.h"

namespace Net { enum class TIPVersion : uint8_t; }

namespace Core {

class EDownloadManager : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

class EInvalidMagnet : public EDownloadManager {
public:
  using EDownloadManager::EDownloadManager;
};

// The "comments" file: each comment as "{[stars]|[text]|[date]}", joined with "|"; "{", "}", "[" and "]" in
// the text become "&qb1", "&qb2", "&sb1" and "&sb2"; the date is "yyyy-mm-dd hh:nn:ss" in local time.
std::string CommentsToText(const std::vector<Bittorrent::ICommentPtr>& AComments);
// An entry that cannot be read (wrong structure, stars outside 0 to 5, a date that does not parse) is
// dropped; the others are kept.
std::vector<Bittorrent::ICommentPtr> CommentsFromText(const std::string& AText);

class IDownloadManager {
public:
  using TOnComplete = std::function<void(IDownloadManager& AManager, const IDownloadPtr& ADownload)>;

  virtual ~IDownloadManager() = default;
  virtual double UploadSpeed() const = 0;
  virtual double DownloadSpeed() const = 0;
  virtual double TotalDownloaded() const = 0;
  virtual double TotalUploaded() const = 0;
  virtual int32_t GetDownloadSpeedLimit() const = 0;
  virtual void SetDownloadSpeedLimit(int32_t AValue) = 0;
  virtual int32_t GetUploadSpeedLimit() const = 0;
  virtual void SetUploadSpeedLimit(int32_t AValue) = 0;
  virtual TOnComplete GetOnComplete() const = 0;
  virtual void SetOnComplete(TOnComplete AValue) = 0;
  // The downloads whose state set meets AStates; an empty set gives all. In list order.
  virtual std::vector<IDownloadPtr> GetDownloads(Bittorrent::TSeedingStates AStates = {}) const = 0;
  virtual void Refresh() = 0;
  virtual IDownloadPtr AddMagnet(const std::string& ALink, const std::string& AFolder) = 0;
  virtual IDownloadPtr AddTorrent(const std::string& AFileName, const std::string& AFolder) = 0;
  virtual IDownloadPtr Find(const Basic::TUniString& AInfoHash) const = 0;
  virtual bool Delete(const IDownloadPtr& ADownload, bool ADeleteFiles) = 0;
  virtual bool Delete(const Basic::TUniString& AInfoHash, bool ADeleteFiles) = 0;
  virtual void SetProxy(uint8_t AType, bool AP2PProxy, const std::string& AHost, uint16_t APort,
                        Net::TIPVersion AIPVersion, const std::string& AUserName, const std::string& APassword) = 0;
};

using IDownloadManagerPtr = std::shared_ptr<IDownloadManager>;

class TDownloadManager : public IDownloadManager, public std::enable_shared_from_this<TDownloadManager> {
public:
  // Create it with Create: the restored downloads' callbacks hold the manager weakly. A saved download
  // without a full folder is restored into AFallbackFolder when given, else left out. Adding a download
  // into a folder that is not a full path raises EDownloadManager.
  static std::shared_ptr<TDownloadManager> Create(const std::string& ATorrentsPath,
                                                  const Bittorrent::IBittorrentPtr& ABittorrent,
                                                  const std::string& AFallbackFolder = {});
  // Writes what the downloads have not yet written (the newest bitfields among them) before it goes.
  ~TDownloadManager() override;

  double UploadSpeed() const override;
  double DownloadSpeed() const override;
  double TotalDownloaded() const override;
  double TotalUploaded() const override;
  int32_t GetDownloadSpeedLimit() const override;
  void SetDownloadSpeedLimit(int32_t AValue) override;
  int32_t GetUploadSpeedLimit() const override;
  void SetUploadSpeedLimit(int32_t AValue) override;
  TOnComplete GetOnComplete() const override;
  void SetOnComplete(TOnComplete AValue) override;
  std::vector<IDownloadPtr> GetDownloads(Bittorrent::TSeedingStates AStates = {}) const override;
  void Refresh() override;
  IDownloadPtr AddMagnet(const std::string& ALink, const std::string& AFolder) override;
  IDownloadPtr AddTorrent(const std::string& AFileName, const std::string& AFolder) override;
  IDownloadPtr Find(const Basic::TUniString& AInfoHash) const override;
  bool Delete(const IDownloadPtr& ADownload, bool ADeleteFiles) override;
  bool Delete(const Basic::TUniString& AInfoHash, bool ADeleteFiles) override;
  void SetProxy(uint8_t AType, bool AP2PProxy, const std::string& AHost, uint16_t APort, Net::TIPVersion AIPVersion,
                const std::string& AUserName, const std::string& APassword) override;

  // How long a completed piece may wait before the bitfield that records it is written.
  static constexpr int64_t BitFieldWriteDelayMSec = 1000;

private:
  class TEntry;
  using TEntryPtr = std::shared_ptr<TEntry>;

  TDownloadManager(const std::string& ATorrentsPath, const Bittorrent::IBittorrentPtr& ABittorrent,
                   const std::string& AFallbackFolder);

  std::vector<TEntryPtr> FDownloads;
  mutable std::recursive_mutex FLock;
  std::string FTorrentsPath;
  std::string FFallbackFolder;
  std::unique_ptr<Common::TThreadPool> FThreads;
  TOnComplete FOnComplete;
  mutable std::mutex FOnCompleteLock;
  Bittorrent::IBittorrentPtr FBittorrent;
  static constexpr int32_t RefreshConveyer = 0;  // the downloads' own queues count from 1
  int32_t FNextConveyer = 1;
  int64_t FLastAdded = 0;  // the latest AddedKey given or restored
  std::atomic<bool> FRefreshQueued{false};
  // Deletions still running on their download's queue: adding the torrent again waits for them, so that
  // it never gets the transfer on its way out of the engine.
  std::map<Basic::TUniString, std::shared_future<void>> FDeleting;

  void Restore();
  void RestoreEntries();
  int64_t AddedKey();
  void RestoreEntry(const std::string& AFileName, const std::string& AExtension);
  TEntryPtr CreateDownloadItem(const std::string& ADisplayName, const Bittorrent::ISeedingPtr& ASeeding,
                               const std::string& APriorities, const std::string& APlayPositions = {});
  TEntryPtr FindEntry(const Basic::TUniString& AInfoHash) const;
  void WaitForDeletion(const Basic::TUniString& AInfoHash);
  std::string EntryPath(const Basic::TUniString& AInfoHash, const char* AExtension) const;
  void NotifyComplete(const IDownloadPtr& ADownload);
};

}  // namespace Core
