#pragma once
// The streaming reader behind the player: answers libVLC's open, read and seek callbacks from a file of a
// download that may still be downloading, through a read-ahead cache.
//
// A refill plans a chunk from the read position on: 50 MiB when that much is present already, else
// 10 MiB, never past the end of the file. The whole chunk is required from the engine at once (its pieces
// go to the head of the picker), and the chunk is filled as its pieces arrive: a read returns the bytes
// asked for as soon as they are present instead of waiting for the whole chunk. While nothing arrives the
// read waits in 10 ms steps; it asks the engine again only when nothing arrived for a second, and it ends
// at once when the file is closed or switched.
//
// While a file is set it counts as playing (its download runs whatever its pause state or the downloads
// limit say) and it has the immediate priority.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Core.DownloadManager.FileItem.h"
#include "VLC.Player.h"

namespace VLC {

class TPlayerStream {
public:
  static constexpr int64_t FullChunk = 52428800;     // 50 MiB, when already present
  static constexpr int64_t PartialChunk = 10485760;  // 10 MiB, while downloading
  // The most read from the file in one step, so that closing never waits for a long disk read.
  static constexpr int64_t ReadSlice = 4194304;
  static constexpr std::chrono::milliseconds WaitStep{10};
  // A wait this long without a new byte asks the engine for the missing part of the chunk again.
  static constexpr std::chrono::milliseconds RequireAgainAfter{1000};

  struct TRange {
    int64_t Offset = 0;
    int64_t Length = 0;
    friend bool operator==(const TRange&, const TRange&) = default;
  };
  // What the reader did, for the page's figures, tests and benchmarks.
  struct TStats {
    uint64_t Refills = 0;
    TRange LastRefill;
    uint64_t Requires = 0;
    uint64_t BytesDelivered = 0;
  };

  // Run on libVLC's input thread: they must hand their news to the UI thread without waiting for it.
  using TOnLoading = std::function<void(bool AShown)>;
  // The file could not be read (it went from the disk, it shrank, an engine error): once per file.
  using TOnError = std::function<void(const Core::IFile& AFile, const std::string& AReason)>;

  TPlayerStream() = default;
  ~TPlayerStream();
  TPlayerStream(const TPlayerStream&) = delete;
  TPlayerStream& operator=(const TPlayerStream&) = delete;

  // Makes APlayer's input callbacks read from this stream.
  void Attach(TVLCPlayer& APlayer);

  // Forgets the current file (a read that waits for it ends within one step, and it stops counting as
  // playing) and takes AFile (or none): it gets the immediate priority and counts as playing.
  void SetFile(const Core::IFilePtr& AFile);
  Core::IFilePtr GetFile() const;

  // The page's switch of media: ends the current read, stops APlayer (waiting), takes AFile and starts
  // APlayer on it. AFile none closes. The old file keeps its priority.
  void Play(TVLCPlayer& APlayer, const Core::IFilePtr& AFile);
  // The next or previous playable file of the current one's download: the current file goes back to the
  // normal priority and the other plays. False (and nothing changes) when there is none.
  bool PlayNext(TVLCPlayer& APlayer);
  bool PlayPrev(TVLCPlayer& APlayer);

  // The first playable file after (before) AFile among its siblings, or none.
  static Core::IFilePtr NextPlayable(const Core::IFilePtr& AFile);
  static Core::IFilePtr PrevPlayable(const Core::IFilePtr& AFile);
  static bool IsPlayable(const Core::IFile& AFile);

  // The input callbacks. Open answers the file's size (0 without a file); Read answers up to ASize bytes,
  // 0 at the end of the file or without a file, and -1 on an error (then LastError says why, and every
  // read fails until the file changes).
  int64_t Open();
  int32_t Read(void* ABuffer, int32_t ASize);
  void Seek(int64_t AOffset);

  bool IsLoading() const { return FLoading; }
  // Whether the user wants playback to run (not paused): the page sets it after its play and pause
  // commands and shows frames only while it holds; every change of file clears it.
  bool GetPlaying() const { return FPlaying; }
  void SetPlaying(bool APlaying) { FPlaying = APlaying; }
  TStats GetStats() const;
  std::string GetLastError() const;
  // The next read tries the file again after an error.
  void ClearError();

  TOnLoading OnLoading;
  TOnError OnError;

private:
  mutable std::mutex FLock;  // guards the file, the cache and the figures
  std::condition_variable FWake;  // a waiting read wakes early when the file changes
  Core::IFilePtr FFileItem;
  // The cache holds the file bytes [FCachedFrom, FCachedFrom + FCacheSize); FReadPos is the offset of the
  // next byte to hand out, relative to FCachedFrom; the chunk being filled ends at FChunkEnd.
  std::unique_ptr<uint8_t[]> FCache;
  int64_t FCacheCapacity = 0;
  int64_t FCacheSize = 0;
  int64_t FReadPos = 0;
  int64_t FCachedFrom = 0;
  int64_t FChunkEnd = 0;
  bool FRequired = false;
  std::chrono::steady_clock::time_point FLastArrival;
  std::atomic<bool> FLoading{false};
  std::atomic<bool> FPlaying{false};
  TStats FStats;
  std::string FLastError;

  void ResetCache(int64_t AOffset);
  void StartChunk(Core::IFile& AFile);
  int64_t Fill(Core::IFile& AFile);
  int32_t Take(void* ABuffer, int32_t ASize);
  void SetLoading(bool AShown);
  void Fail(const std::string& AReason);
  bool PlaySibling(TVLCPlayer& APlayer, bool ANext);
};

}  // namespace VLC
