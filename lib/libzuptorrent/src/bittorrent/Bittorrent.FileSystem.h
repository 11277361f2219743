#pragma once
// Storage of one torrent's pieces in its files below the download folder: reading a piece back, checking it
// against its SHA-1 hash, writing a verified piece across every file it spans, keeping recently used files
// open, and deleting the download folder. Existing files are opened for reading only until a piece is
// written to them, so complete data on read-only storage is checked and served.
//
// Pad files are never opened: their bytes read as zeros, and a piece is written only when its pad bytes are
// zeros.
//
// Paths from the metainfo are untrusted. Every component below the download folder is opened with
// openat(..., O_NOFOLLOW) from the folder before it, so neither "..", an absolute path nor a symbolic link
// planted inside the folder can lead a read or a write outside it; such a file is an error.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Basic.UniString.h"
#include "Bittorrent.MetaFile.h"
#include "Bittorrent.Piece.h"
#include "Bittorrent.h"
#include "Common.TimeUtils.h"

namespace Bittorrent {

class IFileSystem;

using TFileSystemOnChange = std::function<void(IFileSystem& AFileSystem)>;
// The file the storage created, and its full path.
using TFileSystemOnCreateFile =
    std::function<void(IFileSystem& AFileSystem, const IFileItem& AFile, const std::string& AFullPath)>;

class IFileSystem {
public:
  virtual ~IFileSystem() = default;
  virtual std::string DownloadFolder() const = 0;
  virtual void SetDownloadFolder(const std::string& AValue) = 0;
  // The piece's bytes from disk as a complete piece; missing files are created (existing ones are only read).
  virtual IPiecePtr ReadPiece(int32_t AIndex) = 0;
  virtual TFileSystemOnChange OnChange() const = 0;
  virtual void SetOnChange(TFileSystemOnChange AValue) = 0;
  virtual TFileSystemOnCreateFile OnCreateFile() const = 0;
  virtual void SetOnCreateFile(TFileSystemOnCreateFile AValue) = 0;
  // Closes the cached files: all of them with AForce, else those not used for ten seconds or more.
  virtual void ClearCache(bool AForce) = 0;
  virtual bool CheckPiece(const IPiecePtr& APiece) = 0;
  virtual bool CheckPieceAt(int32_t AIndex) = 0;
  // Writes a piece whose hash matches; EFileSystemCheckException otherwise, EFileSystemWriteException when a
  // file cannot be opened or written.
  virtual void WritePiece(const IPiecePtr& APiece) = 0;
  // Closes every file and deletes the download folder with everything in it.
  virtual void DeleteFiles() = 0;
};

using IFileSystemPtr = std::shared_ptr<IFileSystem>;

class TFileSystem : public IFileSystem {
public:
  using TClockFunc = std::function<Common::TTimePoint()>;

  // AClock stands in for the engine clock in tests. No file is touched here.
  TFileSystem(IMetaFilePtr AMetaFile, std::string ADownloadFolder, TClockFunc AClock = Common::Now);
  ~TFileSystem() override;
  TFileSystem(const TFileSystem&) = delete;
  TFileSystem& operator=(const TFileSystem&) = delete;

  std::string DownloadFolder() const override;
  void SetDownloadFolder(const std::string& AValue) override;
  IPiecePtr ReadPiece(int32_t AIndex) override;
  TFileSystemOnChange OnChange() const override;
  void SetOnChange(TFileSystemOnChange AValue) override;
  TFileSystemOnCreateFile OnCreateFile() const override;
  void SetOnCreateFile(TFileSystemOnCreateFile AValue) override;
  void ClearCache(bool AForce) override;
  bool CheckPiece(const IPiecePtr& APiece) override;
  bool CheckPieceAt(int32_t AIndex) override;
  void WritePiece(const IPiecePtr& APiece) override;
  void DeleteFiles() override;

  // The most files a storage keeps open at once.
  static constexpr size_t MaxOpenFiles = 128;
  // The number of files held open.
  int32_t CachedFilesCount() const;

  // An open file descriptor, closed with its owner.
  class TFileHandle {
  public:
    explicit TFileHandle(int AFd = -1) : FFd(AFd) {}
    ~TFileHandle();
    TFileHandle(TFileHandle&& AOther) noexcept : FFd(AOther.Release()) {}
    TFileHandle& operator=(TFileHandle&& AOther) noexcept;
    int Fd() const { return FFd; }
    int Release() {
      const int fd = FFd;
      FFd = -1;
      return fd;
    }

  private:
    int FFd;
  };

  struct TFilePoolPair {
    TFileHandle Stream;
    Common::TTimePoint LastRequest;
    bool Writable = false;
  };

private:
  // One file's share of a piece: FCount bytes at FPosition of the file, at FOffset of the piece.
  struct TSpan {
    IFileItemPtr FFile;
    uint64_t FPosition;
    int32_t FOffset;
    int32_t FCount;
  };

  IMetaFilePtr FMetaFile;
  std::string FDownloadFolder;
  TClockFunc FClock;
  std::map<std::string, TFilePoolPair> FFileCache;
  mutable std::recursive_mutex FLock;
  TFileSystemOnChange FOnChange;
  TFileSystemOnCreateFile FOnCreateFile;

  std::string FullPath(const IFileItem& AFile) const;
  // The cached descriptor of AFile, opening (and creating) the file first when needed; AWrite asks for a
  // descriptor that may write, replacing a cached read-only one.
  int OpenFile(const IFileItem& AFile, bool AWrite);
  // A file created here is open for writing; an existing one only with AWrite.
  TFileHandle OpenBelowDownloadFolder(const IFileItem& AFile, bool AWrite, bool& ACreated);
  // The parts of piece AIndex in each file holding its bytes, in order. A file that only touches the piece
  // (ends where it starts) is left out, so a pass never opens or creates it; an empty file lying in the piece
  // (or, for the last piece, after it) gets a part of 0 bytes, which creates it with the piece.
  std::vector<TSpan> Spans(int32_t AIndex) const;
  // Reads exactly ACount bytes at APosition, or fails with "Unexpected buffer size" when the file is shorter.
  void ReadExactly(int AFd, uint64_t APosition, uint8_t* ABuffer, int32_t ACount, const std::string& APath);
};

}  // namespace Bittorrent
