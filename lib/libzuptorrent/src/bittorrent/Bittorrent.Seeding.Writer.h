#pragma once
// Complete pieces on their way to the disk. A piece is queued under the transfer's lock and verified and
// written by at most MaxWriters pool jobs outside it: the peer that delivered it goes on reading, and the
// next piece can be verified on another core meanwhile. A pool thread per waiting piece would only compete
// for the cores with the peers' reading and each other, and the writes queue up on the storage anyway. The
// bytes queued and under way bound what waits in memory. Part of a transfer: everything but Write is
// called under its lock.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Bittorrent.Piece.h"

namespace Bittorrent {

class IPeer;
class IFileSystem;
using IFileSystemPtr = std::shared_ptr<IFileSystem>;

class TPieceWriter {
public:
  // While this much waits for the disk, no new requests go out.
  static constexpr size_t MaxBytes = 32 * 1024 * 1024;
  static constexpr int32_t MaxWriters = 2;
  static constexpr size_t BatchBytes = 256 * 1024;

  enum TResult { wrWritten, wrCorrupted, wrFailed };
  // A complete piece, with the peer that completed it and the storage of the time.
  struct TWrite {
    IPiecePtr Piece;
    std::weak_ptr<IPeer> Peer;
    IFileSystemPtr FileSystem;
    uint32_t Recoveries = 0;  // the transfer's recoveries from a disk error when it was queued
  };

  // Queues the piece; true when a writer job is to start now. A job starts once BatchBytes wait, or at once
  // for an urgent piece (one a player waits for, the last ones); smaller pieces wait for the next job or
  // for Flush, so that a download of small pieces does not wake a pool thread for each.
  bool Queue(TWrite AWrite, bool AUrgent);
  // True when a writer job is to start for the pieces that wait while none runs (at the transfer's pass).
  bool Flush();
  // For a writer job: the next write, under way from now on; none when the queue is empty (the job ends).
  std::optional<TWrite> Next();
  // Verifies and writes the piece; AError gets the storage's message for wrFailed. Outside the lock.
  static TResult Write(const TWrite& AWrite, std::string& AError);
  // The write is over, whatever its result.
  void Finish(const TWrite& AWrite);
  bool IsWriting(int32_t APiece) const { return FWriting.contains(APiece); }
  bool Idle() const { return FWriting.empty(); }
  bool Full() const { return FBytes >= MaxBytes; }
  // Drops the queued writes and waits for those under way. ALock holds the transfer's lock, which the wait
  // releases meanwhile.
  void DropAndWait(std::unique_lock<std::recursive_mutex>& ALock);

private:
  std::set<int32_t> FWriting;  // pieces queued or under way
  size_t FBytes = 0;
  size_t FWaiting = 0;  // bytes of FQueue
  std::deque<TWrite> FQueue;
  int32_t FWriters = 0;
  int32_t FUnderWay = 0;  // taken from FQueue and not yet finished
  std::condition_variable_any FDone;

  bool StartWriter(bool AUrgent);
};

}  // namespace Bittorrent
