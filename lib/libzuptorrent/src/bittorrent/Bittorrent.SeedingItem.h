#pragma once
// One file of a torrent as the transfer and the application see it: its priority, whether it exists,
// how much of it is present, whether a byte range is present, and reading a byte range while the torrent
// is still downloading. The item holds no transfer state: everything comes through handler functions that
// the transfer installs when it creates the items.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Bittorrent.h"

namespace Bittorrent {

class ISeedingItem {
public:
  virtual ~ISeedingItem() = default;
  // False for a skipped file; otherwise whether its file exists on disk.
  virtual bool GetIsExists() const = 0;
  virtual TFilePriority GetPriority() const = 0;
  // Also reports an unchanged value to the transfer.
  virtual void SetPriority(TFilePriority APriority) = 0;
  // The transfer's data folder, a '/', the file's path in the torrent.
  virtual std::string GetFullPath() const = 0;
  // The folder part of the file's path in the torrent, empty for a file at the top.
  virtual std::string GetFolder() const = 0;
  virtual uint64_t GetFileSize() const = 0;
  virtual int32_t GetFirstPiece() const = 0;
  // The piece holding the first byte after the file.
  virtual int32_t GetLastPiece() const = 0;
  virtual int32_t GetPieceSpan() const = 0;
  // 0 to 100, over the pieces that hold the file's bytes.
  virtual double GetPercentComplete() const = 0;
  // Whether every byte of the range is present; a range outside the file is an internal error.
  virtual bool IsLoaded(int64_t AOffset, int64_t ALength) const = 0;
  // Asks the transfer to fetch the range's pieces before all others; true when one was newly queued.
  virtual bool Require(int64_t AOffset, int64_t ALength) = 0;
  // Takes back a range that Require put first and that nobody waits for any more (its reader went away):
  // its missing pieces are fetched in the usual order again.
  virtual void Release(int64_t AOffset, int64_t ALength) = 0;
  // Copies up to ACount bytes from AOffset of the file; fewer (possibly 0) when a needed piece is not
  // present yet.
  virtual int32_t Read(void* ABuffer, int64_t AOffset, int32_t ACount) = 0;
};

using ISeedingItemPtr = std::shared_ptr<ISeedingItem>;

}  // namespace Bittorrent

// The implementation needs the piece and bitfield units, which in turn may include this header for the
// interface alone; it is declared after the interface so that either include order works.
#include "Bittorrent.Bitfield.h"
#include "Bittorrent.FileItem.h"
#include "Bittorrent.Piece.h"

namespace Bittorrent {

class TSeedingItem : public ISeedingItem {
public:
  // Calls its argument with the transfer's present-pieces bitfield, under the transfer's lock.
  using TOnGetBitField = std::function<void(const std::function<void(const TBitField&)>& AUse)>;
  using TOnGetFileExists = std::function<void(const ISeedingItem& AItem, const std::function<void(bool)>& AUse)>;
  using TOnGetStates = std::function<TSeedingStates(const ISeedingItem& AItem)>;
  using TOnRequire = std::function<bool(const ISeedingItem& AItem, int64_t AOffset, int64_t ALength)>;
  using TOnRelease = std::function<void(const ISeedingItem& AItem, int64_t AOffset, int64_t ALength)>;
  using TOnPriorityChange = std::function<void(const ISeedingItem& AItem, TFilePriority APriority)>;
  // The present pieces from AFirst to ALast, in order, stopping before the first missing one.
  using TOnRead = std::function<std::vector<IPiecePtr>(const ISeedingItem& AItem, int32_t AFirst, int32_t ALast)>;

  // The transfer's side of its items: one set shared by all of them, since a torrent may list 100,000 files.
  struct THandlers {
    TOnGetBitField GetBitField;  // must be given
    TOnGetFileExists GetFileExists;  // must be given
    TOnGetStates GetStates;
    TOnRequire Require;
    TOnPriorityChange PriorityChange;
    TOnRead Read;
    TOnRelease Release;
  };
  using THandlersPtr = std::shared_ptr<const THandlers>;

  // ADownloadPath is shared by the items of a transfer too.
  TSeedingItem(std::shared_ptr<const std::string> ADownloadPath, IFileItemPtr AFileItem, int32_t APieceLength,
               THandlersPtr AHandlers);
  bool GetIsExists() const override;
  TFilePriority GetPriority() const override { return FPriority; }
  void SetPriority(TFilePriority APriority) override;
  std::string GetFullPath() const override;
  std::string GetFolder() const override;
  uint64_t GetFileSize() const override { return FFileItem->FileSize(); }
  int32_t GetFirstPiece() const override { return FFileItem->FirstPiece(); }
  int32_t GetLastPiece() const override { return FFileItem->LastPiece(); }
  int32_t GetPieceSpan() const override { return FFileItem->PieceSpan(); }
  double GetPercentComplete() const override;
  bool IsLoaded(int64_t AOffset, int64_t ALength) const override;
  bool Require(int64_t AOffset, int64_t ALength) override;
  void Release(int64_t AOffset, int64_t ALength) override;
  int32_t Read(void* ABuffer, int64_t AOffset, int32_t ACount) override;

  const IFileItemPtr& GetFileItem() const { return FFileItem; }

private:
  std::atomic<TFilePriority> FPriority{fpNormal};
  std::shared_ptr<const std::string> FDownloadPath;
  IFileItemPtr FFileItem;
  int32_t FPieceLength;
  THandlersPtr FHandlers;

  void CheckRange(int64_t AOffset, int64_t ALength) const;
  // The torrent piece that holds byte AOffset of the file.
  int32_t PieceOf(int64_t AOffset) const;
};

}  // namespace Bittorrent
