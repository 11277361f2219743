#pragma once
// The check of the data a transfer finds in its folder when it starts: each piece is read back and hashed.
// One pool job does it outside the transfer's lock, piece after piece, and hands each result to the transfer
// as it comes: the check goes at the pace of the disk rather than of the transfer's passes, and peers are
// served meanwhile. Part of a transfer: everything but Check is called under its lock.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace Bittorrent {

class IFileSystem;
using IFileSystemPtr = std::shared_ptr<IFileSystem>;

class TPieceChecker {
public:
  // A piece to check, with the storage of the time.
  struct TCheck {
    int32_t Piece;
    IFileSystemPtr FileSystem;
  };

  // A check of APieces pieces on AFileSystem, from the first; a transfer checks once.
  void Begin(int32_t APieces, IFileSystemPtr AFileSystem);
  bool Begun() const { return FPieces > 0; }
  // True when a job is to start: pieces are left and no job runs.
  bool StartJob();
  // For the job: the next piece, under way from now on; none when all are taken or AGoOn is false (the job
  // ends, and a later StartJob goes on from there).
  std::optional<TCheck> Next(bool AGoOn);
  // Whether the piece's data is on the disk and matches its hash. Outside the lock.
  static bool Check(const TCheck& ACheck);
  // The piece's result is taken.
  void Finish();
  // Every piece is checked.
  bool Done() const { return FNext >= FPieces && !FUnderWay; }
  // Waits for the piece under way. ALock holds the transfer's lock, which the wait releases meanwhile.
  void Wait(std::unique_lock<std::recursive_mutex>& ALock);

private:
  int32_t FPieces = 0;
  int32_t FNext = 0;
  IFileSystemPtr FFileSystem;
  bool FRunning = false;
  bool FUnderWay = false;
  std::condition_variable_any FDone;
};

}  // namespace Bittorrent
