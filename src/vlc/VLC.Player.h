#pragma once
// The libVLC wrapper: one libVLC instance loaded at run time, at most one media player at a time, media
// opened through read and seek callbacks (never a file name), video rendered into a 32-bit memory frame,
// and the player's events.
//
// libVLC calls the input callbacks on its input thread and the video callbacks on its video thread, and
// raises events on its own threads. Events and "a frame is ready" are handed to a dispatch thread of this
// object, so an owner that waits for its UI thread inside them never blocks libVLC: stopping or switching
// media from the UI thread meanwhile cannot deadlock. The input callbacks run on libVLC's input thread
// directly; a read that waits must end when its owner closes the stream, before Stop.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Basic.Exceptions.h"
#include "VLC.FrameSink.h"
#include "VLC.Tracks.h"

namespace VLC {

// libVLC is missing, cannot be loaded, or is older than 3.0.
class ELibVLCException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

// Media player states, libVLC's own numbering.
enum class TPlayerState : int32_t {
  Nothing = 0,
  Opening = 1,
  Buffering = 2,
  Playing = 3,
  Paused = 4,
  Stopped = 5,
  Ended = 6,
  Error = 7
};

// One video frame: RV32 pixels, Width * 4 bytes per row.
struct TFrame {
  uint32_t Width = 0;
  uint32_t Height = 0;
  std::vector<uint8_t> Pixels;
};

// The memory of a frame libVLC draws into: the process's heap, or memory an owner shares with the display
// server, so that the server reads the frame where libVLC wrote it.
class IFrameMemory {
public:
  virtual ~IFrameMemory() = default;
  virtual uint8_t* Data() const = 0;
  virtual size_t Size() const = 0;
};
using IFrameMemoryPtr = std::shared_ptr<IFrameMemory>;

// A frame libVLC drew: RV32 pixels, Width * 4 bytes per row, in Memory (at least that many bytes).
struct TDrawnFrame {
  uint32_t Width = 0;
  uint32_t Height = 0;
  IFrameMemoryPtr Memory;
  const uint8_t* Pixels() const { return Memory ? Memory->Data() : nullptr; }
};

// A thread that runs posted work one item after another, in order. Work still queued when it is destroyed
// is dropped; the item that runs is finished first.
class TSerialWorker {
public:
  TSerialWorker();
  ~TSerialWorker();
  TSerialWorker(const TSerialWorker&) = delete;
  TSerialWorker& operator=(const TSerialWorker&) = delete;
  void Post(std::function<void()> AWork);
  // Posts AWork and waits until it has run; never from the worker's own thread.
  void Run(std::function<void()> AWork);

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FQueue;
  bool FDone = false;
  std::thread FThread;
};

// How frames reach the player: through the player's own libVLC output, whose pictures are the frames
// (libVLC converts into them), or through libVLC's memory output, which copies each converted picture.
enum class TVideoOutput { None, OwnOutput, MemoryOutput };

class TVLCPlayer {
public:
  using TOnOpen = std::function<int64_t(TVLCPlayer& APlayer)>;
  using TOnRead = std::function<int32_t(TVLCPlayer& APlayer, void* ABuffer, int32_t ASize)>;
  using TOnSeek = std::function<void(TVLCPlayer& APlayer, int64_t AOffset)>;
  using TOnNotify = std::function<void(TVLCPlayer& APlayer)>;
  using TOnDisplayFrame = std::function<void(TVLCPlayer& APlayer, uint32_t AWidth, uint32_t AHeight)>;
  using TOnPresent = std::function<void(const TDrawnFrame& AFrame)>;
  // Memory of ASize bytes for a frame; null when there is none (the heap is used instead).
  using TFrameAllocator = std::function<IFrameMemoryPtr(size_t ASize)>;
  using TOnLengthChanged = std::function<void(TVLCPlayer& APlayer, int64_t AMilliseconds)>;
  using TOnPositionChanged = std::function<void(TVLCPlayer& APlayer, float APosition)>;

  // The arguments every instance starts with; AExtraArgs follow them (tests add "--aout=dummy").
  static const std::vector<std::string>& DefaultArgs();

  // Makes libVLC find the player's own output module (vlc-plugins/ beside the program or one folder up):
  // libVLC reads its module path from the environment, so this runs at the start of main (or before it),
  // before any thread. Without the module, frames come through libVLC's memory output.
  static void AddOwnModules();

  // Loads "libvlc.so.5" and creates the instance; raises ELibVLCException when either fails.
  explicit TVLCPlayer(const std::vector<std::string>& AExtraArgs = {});
  // Stops and releases the media player, ends the dispatch thread and releases libVLC.
  ~TVLCPlayer();
  TVLCPlayer(const TVLCPlayer&) = delete;
  TVLCPlayer& operator=(const TVLCPlayer&) = delete;

  // Asynchronous commands, run in order on the command thread; the caller continues at once, except
  // Stop with AWait, which returns when the media player is released.
  void Start();
  void Pause();
  void Resume();
  void Stop(bool AWait);
  void TogglePause();

  TPlayerState GetState() const;
  bool IsPlayingOrPaused() const;
  bool IsStoppedOrEnded() const;
  int64_t GetLength() const;
  float GetPosition() const;
  int64_t GetTime() const;
  bool IsSeekable() const;
  int32_t GetVolume() const;
  bool GetMute() const;
  std::string GetAspectRatio() const;

  void SetPosition(float APosition);
  // Ignored when negative, beyond the length, or when the media cannot seek.
  void SetTime(int64_t AMilliseconds);
  // Ignored outside 0 to 100.
  void SetVolume(int32_t AVolume);
  void SetMute(bool AMute);
  void SetAspectRatio(const std::string& AAspect);

  // The playing media's tracks of a kind, in libVLC's order, with the container's language; subtitles
  // without libVLC's "disable" entry. Empty while there is no media player.
  std::vector<TTrack> GetTracks(TTrackKind AKind) const;
  // The selected track's identifier, -1 for none (subtitles off).
  int32_t GetTrack(TTrackKind AKind) const;
  // Selects a track without restarting the media; -1 turns subtitles off. Unknown identifiers are ignored.
  void SetTrack(TTrackKind AKind, int32_t AId);
  // How much later than the picture subtitles show (negative: earlier).
  int64_t GetSubtitleDelay() const;
  void SetSubtitleDelay(int64_t AMilliseconds);
  // How far above the bottom of the picture subtitles stand, in pixels of the frames; kept for the next
  // media. Negative counts as 0.
  void SetSubtitleMargin(int32_t APixels);
  int32_t GetSubtitleMargin() const { return FSubtitleMargin; }
  // Adds a subtitle file to the playing media, selected with ASelect; false when libVLC refuses it.
  bool AddSubtitleFile(const std::string& APath, bool ASelect = true);

  // A copy of the last displayed frame (empty before the first).
  TFrame GetFrame() const;
  // The last displayed frame itself (none before the first): libVLC draws into other frames while the
  // caller holds it, so that a page paints libVLC's pixels without copying them.
  std::shared_ptr<const TDrawnFrame> TakeFrame() const;
  // Returns when every event and frame notice raised so far has reached its callback: after Stop, nothing
  // of the old media arrives later. Never from a callback.
  void WaitForEvents();
  // Frames displayed since the instance was created.
  uint64_t GetFramesDisplayed() const { return FFramesDisplayed; }
  // The output the last displayed frame came through.
  TVideoOutput GetVideoOutput() const { return FOutput; }

  // Extensions of files the player offers to play (with the leading full stop, any letter case).
  static bool IsSupportedExtension(const std::string& AExt);

  // Set before Start; the input callbacks are required, the others optional. Events and frames arrive on
  // the dispatch thread. OnRead answers the bytes delivered, 0 at the end of the stream, -1 on an error.
  TOnOpen OnOpen;
  TOnRead OnRead;
  TOnSeek OnSeek;
  TOnNotify OnClose;
  TOnDisplayFrame OnDisplayFrame;
  TOnLengthChanged OnLengthChanged;
  TOnPositionChanged OnPositionChanged;
  TOnNotify OnStopped, OnPlaying, OnPaused, OnEndReached, OnError;
  // A track was added, removed or selected (libVLC's ES events).
  TOnNotify OnTracksChanged;
  // Each frame at its time to show, on libVLC's video thread, before OnDisplayFrame: an owner that shows
  // frames itself does so here, while libVLC waits (and draws into other frames meanwhile).
  TOnPresent OnPresent;
  // Where the memory of frames comes from (the heap without an allocator); frames that have memory keep it
  // until their size changes.
  void SetFrameAllocator(TFrameAllocator AAllocator);

private:
  struct TLibrary;
  struct TCoreLibrary;
  struct TPlayerHandle;
  struct TCallbacks;

  std::unique_ptr<TLibrary> FLib;
  std::unique_ptr<TCoreLibrary> FCore;
  std::atomic<int32_t> FSubtitleMargin{0};
  void* FLibInstance = nullptr;
  std::unique_ptr<TPlayerHandle> FPlayerInstance;
  mutable std::recursive_mutex FLock;  // guards FPlayerInstance

  // The frames libVLC draws into: each drawing takes one that is neither the last displayed nor held by a
  // caller of TakeFrame, so the pool holds the frames held at once and two more (one with a page that
  // holds the frame it paints). Guarded by FFrameLock.
  std::vector<std::shared_ptr<TDrawnFrame>> FFrames;
  std::shared_ptr<TDrawnFrame> FDrawing;  // the one libVLC draws into now
  std::shared_ptr<TDrawnFrame> FLatest;   // the last displayed
  TFrameAllocator FAllocator;
  uint32_t FDrawWidth = 0, FDrawHeight = 0;
  mutable std::mutex FFrameLock;
  std::atomic<uint64_t> FFramesDisplayed{0};
  std::atomic<bool> FFramePending{false};
  std::atomic<TVideoOutput> FOutput{TVideoOutput::None};
  // What the own output module draws into and shows; published on each media player.
  vimu_frame_sink FSink{};

  TSerialWorker FCommands;
  TSerialWorker FDispatch;

  void DoStart();
  void DoPause();
  void DoResume();
  void DoStop();
  void Dispatch(const TOnNotify& ACallback);
  void HandleEvent(int AType, float APosition, int64_t ALength);
  unsigned Format(char* AChroma, unsigned* AWidth, unsigned* AHeight, unsigned* APitches, unsigned* ALines);
  void* LockFrame();
  void Display();
  std::shared_ptr<TDrawnFrame> NewFrame(uint32_t AWidth, uint32_t AHeight);
  void Show(const std::shared_ptr<TDrawnFrame>& AFrame, TVideoOutput AOutput);
  template <typename F>
  auto Query(F AQuery, decltype(AQuery()) ADefault) const -> decltype(AQuery());
};

}  // namespace VLC
