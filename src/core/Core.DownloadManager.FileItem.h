#pragma once
// One file of a download as a seekable, readable stream that may still be incomplete: what the player
// reads. Reads of present bytes go to the disk; Require asks the engine for the missing ones first.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Bittorrent.h"
#include "Bittorrent.SeedingItem.h"
#include "Core.DownloadManager.PlayPositions.h"

namespace Core {

class IFile;
using IFilePtr = std::shared_ptr<IFile>;

class IFile {
public:
  virtual ~IFile() = default;
  virtual Bittorrent::TFilePriority GetPriority() const = 0;
  virtual void SetPriority(Bittorrent::TFilePriority APriority) = 0;
  virtual std::string GetFullPath() const = 0;
  // The folder of the file inside the torrent, without a trailing delimiter.
  virtual std::string GetFolder() const = 0;
  virtual uint64_t GetFileSize() const = 0;
  virtual int64_t GetPosition() const = 0;
  virtual double GetPercentComplete() const = 0;
  virtual bool GetIsExists() const = 0;
  // The neighbouring files of the same download in file order; none past either end.
  virtual IFilePtr GetNextSibling() const = 0;
  virtual IFilePtr GetPrevSibling() const = 0;
  virtual bool IsLoaded(int64_t AOffset, int64_t ALength) const = 0;
  virtual bool IsLoaded(int64_t ALength) const = 0;
  // Puts the pieces of the range ahead of all others; true when a piece was newly queued.
  virtual bool Require(int64_t AOffset, int64_t ALength) = 0;
  virtual bool Require(int64_t ALength) = 0;
  // Copies present bytes of the range; returns the number copied.
  virtual int32_t Read(void* ABuffer, int64_t AOffset, int32_t ACount) = 0;
  virtual int32_t Read(void* ABuffer, int32_t ACount) = 0;
  // A position beyond the file's length is an assertion failure.
  virtual void Seek(int64_t APosition) = 0;
  // While at least one reader plays the file, its download runs: it is resumed when paused and kept
  // active whatever the downloads limit says. Every true needs its false.
  virtual void SetPlaying(bool APlaying) = 0;
  // Where the user stopped watching the file, as its download keeps it (nothing when it keeps none).
  virtual std::optional<TPlayPosition> GetPlayPosition() const = 0;
  virtual void SetPlayPosition(const TPlayPosition& APosition) = 0;
};

class TDownload;

class TFile : public IFile {
public:
  using TSiblingFunc = std::function<IFilePtr(const IFile&)>;

  TFile(Bittorrent::ISeedingItemPtr ASeedingItem, TSiblingFunc AOnGetNextSibling, TSiblingFunc AOnGetPrevSibling,
        std::function<void(bool)> AOnPlaying, TPlayPositionsPtr APositions = nullptr, size_t AIndex = 0);

  Bittorrent::TFilePriority GetPriority() const override;
  void SetPriority(Bittorrent::TFilePriority APriority) override;
  std::string GetFullPath() const override;
  std::string GetFolder() const override;
  uint64_t GetFileSize() const override;
  int64_t GetPosition() const override { return FOffset; }
  double GetPercentComplete() const override;
  bool GetIsExists() const override;
  IFilePtr GetNextSibling() const override;
  IFilePtr GetPrevSibling() const override;
  bool IsLoaded(int64_t AOffset, int64_t ALength) const override;
  bool IsLoaded(int64_t ALength) const override { return IsLoaded(FOffset, ALength); }
  bool Require(int64_t AOffset, int64_t ALength) override;
  bool Require(int64_t ALength) override { return Require(FOffset, ALength); }
  int32_t Read(void* ABuffer, int64_t AOffset, int32_t ACount) override;
  int32_t Read(void* ABuffer, int32_t ACount) override;
  void Seek(int64_t APosition) override;
  void SetPlaying(bool APlaying) override;
  std::optional<TPlayPosition> GetPlayPosition() const override;
  void SetPlayPosition(const TPlayPosition& APosition) override;

private:
  TSiblingFunc FOnGetNextSibling;
  TSiblingFunc FOnGetPrevSibling;
  Bittorrent::ISeedingItemPtr FSeedingItem;
  std::atomic<int64_t> FOffset{0};
  std::function<void(bool)> FOnPlaying;
  TPlayPositionsPtr FPositions;
  size_t FIndex;
};

}  // namespace Core
