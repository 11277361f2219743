/*
 * Feeds a TVLCPlayer's input callbacks from a Core file whose bytes may not all be present yet.
 * Attach routes OnOpen, OnRead and OnSeek here, and SetFile and Play switch the file being
 * streamed. Reads are served from a cache that holds one chunk at a time. When the cache is used
 * up, a new chunk starts where the cached bytes end, and Read fills it slice by slice, asking the
 * file for missing bytes and waiting in short steps. FLock guards the file and cache state shared
 * by the caller's thread and libVLC's input thread, and FWake wakes a waiting read when the file
 * changes.
 */
#include "VLC.Stream.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace VLC {

TPlayerStream::~TPlayerStream() { SetFile(nullptr); }

void TPlayerStream::Attach(TVLCPlayer& APlayer) {
  APlayer.OnOpen = [this](TVLCPlayer&) { return Open(); };
  APlayer.OnRead = [this](TVLCPlayer&, void* ABuffer, int32_t ASize) { return Read(ABuffer, ASize); };
  APlayer.OnSeek = [this](TVLCPlayer&, int64_t AOffset) { Seek(AOffset); };
}

// ---------------------------------------------------------------------------------------------------------
// The file

void TPlayerStream::SetFile(const Core::IFilePtr& AFile) {
  Core::IFilePtr old;
  {
    std::lock_guard lock(FLock);
    // The file is swapped under the lock, but its flags and callbacks are touched only after the
    // lock is released.
    old = std::exchange(FFileItem, AFile);
    FPlaying = false;
    ResetCache(0);
    FLastError.clear();
    if (!AFile) {
      FCache.reset();  // up to 50 MiB that an idle player does not keep
      FCacheCapacity = 0;
    }
  }
  // Wakes a Read blocked in wait_for, so that it sees FFileItem changed and returns 0.
  FWake.notify_all();
  SetLoading(false);
  // Setting the same file again resets the cache but leaves its priority and playing flag as they
  // are.
  if (old == AFile) return;
  if (old) old->SetPlaying(false);
  if (AFile) {
    AFile->SetPriority(Bittorrent::fpImmediate);
    AFile->SetPlaying(true);
  }
}

Core::IFilePtr TPlayerStream::GetFile() const {
  std::lock_guard lock(FLock);
  return FFileItem;
}

void TPlayerStream::Play(TVLCPlayer& APlayer, const Core::IFilePtr& AFile) {
  // The read that libVLC's input thread may be waiting in ends first; only then can libVLC stop.
  SetFile(nullptr);
  // Stop(true) returns only once the media player is released, so no read of the old media can run
  // after the new file is set.
  APlayer.Stop(true);
  SetFile(AFile);
  if (AFile) APlayer.Start();
}

bool TPlayerStream::PlayNext(TVLCPlayer& APlayer) { return PlaySibling(APlayer, true); }
bool TPlayerStream::PlayPrev(TVLCPlayer& APlayer) { return PlaySibling(APlayer, false); }

bool TPlayerStream::PlaySibling(TVLCPlayer& APlayer, bool ANext) {
  const Core::IFilePtr current = GetFile();
  const Core::IFilePtr sibling = ANext ? NextPlayable(current) : PrevPlayable(current);
  if (!sibling) return false;
  // current cannot be null here: NextPlayable and PrevPlayable answer null for a null file, and
  // that case returned above. The file left behind drops back to normal priority.
  current->SetPriority(Bittorrent::fpNormal);
  Play(APlayer, sibling);
  return true;
}

bool TPlayerStream::IsPlayable(const Core::IFile& AFile) {
  return TVLCPlayer::IsSupportedExtension(std::filesystem::path(AFile.GetFullPath()).extension().string());
}

Core::IFilePtr TPlayerStream::NextPlayable(const Core::IFilePtr& AFile) {
  Core::IFilePtr file = AFile ? AFile->GetNextSibling() : nullptr;
  while (file && !IsPlayable(*file)) file = file->GetNextSibling();
  return file;
}

Core::IFilePtr TPlayerStream::PrevPlayable(const Core::IFilePtr& AFile) {
  Core::IFilePtr file = AFile ? AFile->GetPrevSibling() : nullptr;
  while (file && !IsPlayable(*file)) file = file->GetPrevSibling();
  return file;
}

// ---------------------------------------------------------------------------------------------------------
// The input callbacks

int64_t TPlayerStream::Open() {
  std::lock_guard lock(FLock);
  // libVLC reopens from offset 0; the answer is the file size, or 0 with no file.
  ResetCache(0);
  return FFileItem ? static_cast<int64_t>(FFileItem->GetFileSize()) : 0;
}

int32_t TPlayerStream::Read(void* ABuffer, int32_t ASize) {
  try {
    std::unique_lock lock(FLock);
    const Core::IFilePtr file = FFileItem;
    if (!file || ASize <= 0) return 0;
    if (!FLastError.empty()) return -1;  // the file failed: every later read fails too, until it changes
    // Bytes cached but not yet handed out go first, without touching the file.
    if (FReadPos < FCacheSize) return Take(ABuffer, ASize);
    if (FCachedFrom + FCacheSize >= FChunkEnd) StartChunk(*file);
    // StartChunk leaves FChunkEnd equal to the start when nothing of the file remains, so this
    // check still holds only at the end.
    if (FCachedFrom + FCacheSize >= FChunkEnd) return 0;  // the end of the file
    for (;;) {
      if (FFileItem != file) break;
      if (Fill(*file) > 0) {
        const int32_t taken = Take(ABuffer, ASize);
        lock.unlock();
        SetLoading(false);
        return taken;
      }
      const auto now = std::chrono::steady_clock::now();
      // Require is repeated only after RequireAgainAfter passes with no new bytes; Fill moves
      // FLastArrival forward on each arrival.
      if (!FRequired || now - FLastArrival >= RequireAgainAfter) {
        const int64_t from = FCachedFrom + FCacheSize;
        file->Require(from, FChunkEnd - from);
        FRequired = true;
        FLastArrival = now;
        ++FStats.Requires;
      }
      // OnLoading runs without the lock held, so a slow callback does not block Seek or SetFile.
      lock.unlock();
      SetLoading(true);
      lock.lock();
      if (FFileItem != file) break;
      // Returns early when FWake is notified, otherwise after WaitStep, and the loop tries Fill
      // again.
      FWake.wait_for(lock, WaitStep);
    }
    lock.unlock();
    SetLoading(false);
    return 0;
  } catch (const std::exception& error) {
    Fail(error.what());
  }
  SetLoading(false);
  return -1;
}

void TPlayerStream::Fail(const std::string& AReason) {
  Core::IFilePtr file;
  {
    std::lock_guard lock(FLock);
    // Only the first failure is kept and reported; later reads answer -1 until the file changes or
    // ClearError runs.
    if (!FLastError.empty()) return;
    FLastError = AReason.empty() ? std::string("read error") : AReason;
    file = FFileItem;
  }
  if (file && OnError) OnError(*file, AReason);
}

void TPlayerStream::Seek(int64_t AOffset) {
  std::lock_guard lock(FLock);
  if (!FFileItem) return;
  const int64_t offset = std::clamp<int64_t>(AOffset, 0, static_cast<int64_t>(FFileItem->GetFileSize()));
  // Inside the cached bytes only the read position moves; the engine is not asked.
  if (offset >= FCachedFrom && offset <= FCachedFrom + FCacheSize)
    FReadPos = offset - FCachedFrom;
  else
    ResetCache(offset);
}

// ---------------------------------------------------------------------------------------------------------
// The cache

void TPlayerStream::ResetCache(int64_t AOffset) {
  // The buffer and its capacity stay; only the positions and the request flag are reset.
  FCachedFrom = AOffset;
  FCacheSize = 0;
  FReadPos = 0;
  FChunkEnd = AOffset;
  FRequired = false;
}

// The next chunk starts where the cached bytes end: everything before it has been handed out.
void TPlayerStream::StartChunk(Core::IFile& AFile) {
  ZT_ASSERT_MSG(AFile.GetPriority() != Bittorrent::fpSkip, "The file is skipped");
  const int64_t from = FCachedFrom + FCacheSize;
  const int64_t rest = static_cast<int64_t>(AFile.GetFileSize()) - from;
  ResetCache(from);
  if (rest <= 0) return;
  const int64_t full = std::min(rest, FullChunk);
  // The full size is used only when all of it is already present; otherwise the smaller partial
  // chunk is used.
  const int64_t chunk = AFile.IsLoaded(from, full) ? full : std::min(rest, PartialChunk);
  FChunkEnd = from + chunk;
  // The buffer only grows, and it is released only when the file is cleared.
  if (FCacheCapacity < chunk) {
    FCache.reset();  // the old buffer goes before the new one is taken
    FCache = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(chunk));
    FCacheCapacity = chunk;
  }
  ++FStats.Refills;
  FStats.LastRefill = {from, chunk};
}

// Appends to the cache what is present of the chunk's next slice; returns the number of bytes added.
int64_t TPlayerStream::Fill(Core::IFile& AFile) {
  const int64_t from = FCachedFrom + FCacheSize;
  const auto count = static_cast<int32_t>(std::min(FChunkEnd - from, ReadSlice));
  // The file answers the bytes it has; 0 means none of this slice is present yet.
  const int32_t read = AFile.Read(FCache.get() + FCacheSize, from, count);
  if (read > 0) {
    FCacheSize += read;
    FLastArrival = std::chrono::steady_clock::now();
  }
  return read;
}

int32_t TPlayerStream::Take(void* ABuffer, int32_t ASize) {
  const auto count = static_cast<int32_t>(std::min<int64_t>(ASize, FCacheSize - FReadPos));
  std::memcpy(ABuffer, FCache.get() + FReadPos, static_cast<size_t>(count));
  FReadPos += count;
  FStats.BytesDelivered += static_cast<uint64_t>(count);
  return count;
}

void TPlayerStream::SetLoading(bool AShown) {
  // The exchange makes OnLoading fire only when the shown state actually changes.
  if (FLoading.exchange(AShown) != AShown && OnLoading) OnLoading(AShown);
}

TPlayerStream::TStats TPlayerStream::GetStats() const {
  std::lock_guard lock(FLock);
  return FStats;
}

void TPlayerStream::ClearError() {
  std::lock_guard lock(FLock);
  FLastError.clear();
}

std::string TPlayerStream::GetLastError() const {
  std::lock_guard lock(FLock);
  return FLastError;
}

}  // namespace VLC
