/*
 * Runs a one-pass check of the pieces on disk, one job at a time. The job calls Next, runs Check
 * outside the lock, then calls Finish. FNext only grows, so a job that stops early and a later one
 * go on from the same piece.
 */
#include "Bittorrent.Seeding.Checker.h"

#include <exception>

#include "Bittorrent.FileSystem.h"
#include "Common.Log.h"

namespace Bittorrent {

void TPieceChecker::Begin(int32_t APieces, IFileSystemPtr AFileSystem) {
  FPieces = APieces;
  FNext = 0;
  FFileSystem = std::move(AFileSystem);
}

bool TPieceChecker::StartJob() {
  if (FRunning || FNext >= FPieces) return false;
  FRunning = true;
  return true;
}

std::optional<TPieceChecker::TCheck> TPieceChecker::Next(bool AGoOn) {
  if (!AGoOn || FNext >= FPieces) {
    FRunning = false;
    return std::nullopt;
  }
  // This is set before the piece is handed out. Until Finish clears it, Done stays false and Wait
  // blocks, even once FNext is past the last piece.
  FUnderWay = true;
  return TCheck{FNext++, FFileSystem};
}

bool TPieceChecker::Check(const TCheck& ACheck) {
  try {
    return ACheck.FileSystem->CheckPieceAt(ACheck.Piece);
  } catch (const std::exception& error) {
    // A file shorter than the torrent says, or one that cannot be read, holds no valid piece there.
    ZT_LOG(Storage, Debug, "piece ", ACheck.Piece, " is not on the disk: ", error.what());
    return false;
  }
}

void TPieceChecker::Finish() {
  FUnderWay = false;
  FDone.notify_all();
}

void TPieceChecker::Wait(std::unique_lock<std::recursive_mutex>& ALock) {
  // condition_variable_any is needed because the lock is on a recursive_mutex.
  FDone.wait(ALock, [this] { return !FUnderWay; });
}

}  // namespace Bittorrent
