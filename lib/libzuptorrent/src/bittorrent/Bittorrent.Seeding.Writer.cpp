/*
 * Tracks the complete pieces waiting for disk and the pool jobs that write them. Queue adds a
 * piece and its bytes, and says whether a job is to start. Each job takes pieces through Next
 * until it gets none, and Finish settles each piece. FWriters counts the running jobs and falls
 * only when Next finds the queue empty. FUnderWay counts the pieces taken and not yet finished,
 * which DropAndWait waits to reach zero.
 */
#include "Bittorrent.Seeding.Writer.h"

#include <exception>

#include "Bittorrent.FileSystem.h"

namespace Bittorrent {

bool TPieceWriter::Queue(TWrite AWrite, bool AUrgent) {
  const auto length = static_cast<size_t>(AWrite.Piece->PieceLength());
  FWriting.insert(AWrite.Piece->Index());
  FBytes += length;
  FWaiting += length;
  FQueue.push_back(std::move(AWrite));
  return StartWriter(AUrgent);
}

// Flush starts a job only when none is running: a running job takes the waiting pieces itself at
// its next call of Next.
bool TPieceWriter::Flush() { return FWriters == 0 && StartWriter(true); }

// A second job starts only once a batch waits beside the running one: the writer is behind.
bool TPieceWriter::StartWriter(bool AUrgent) {
  // For example, with BatchBytes at 256 KiB, one non-urgent 64 KiB piece starts no job, while the
  // fourth such piece brings FWaiting to 256 KiB and does.
  if (FQueue.empty() || FWriters >= MaxWriters || (!AUrgent && FWaiting < BatchBytes)) return false;
  ++FWriters;
  return true;
}

std::optional<TPieceWriter::TWrite> TPieceWriter::Next() {
  if (FQueue.empty()) {
    // The job ends here, so this is where the count that StartWriter raised falls.
    --FWriters;
    return std::nullopt;
  }
  TWrite next = std::move(FQueue.front());
  FQueue.pop_front();
  FWaiting -= static_cast<size_t>(next.Piece->PieceLength());
  ++FUnderWay;
  return next;
}

TPieceWriter::TResult TPieceWriter::Write(const TWrite& AWrite, std::string& AError) {
  try {
    AWrite.FileSystem->WritePiece(AWrite.Piece);
  } catch (const EFileSystemCheckException&) {
    // A piece that fails its check is reported as corrupted, not as a storage error, and carries
    // no message.
    return wrCorrupted;
  } catch (const std::exception& e) {
    AError = e.what();
    return wrFailed;
  }
  return wrWritten;
}

void TPieceWriter::Finish(const TWrite& AWrite) {
  FWriting.erase(AWrite.Piece->Index());
  FBytes -= static_cast<size_t>(AWrite.Piece->PieceLength());
  // Wakes DropAndWait once nothing taken from the queue is still being written.
  if (--FUnderWay == 0) FDone.notify_all();
}

void TPieceWriter::DropAndWait(std::unique_lock<std::recursive_mutex>& ALock) {
  FQueue.clear();
  FWaiting = 0;
  FDone.wait(ALock, [this] { return FUnderWay == 0; });
}

}  // namespace Bittorrent
