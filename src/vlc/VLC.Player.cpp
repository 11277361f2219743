#include "VLC.Player.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <strings.h>

#include <vlc/vlc.h>

#include "Common.Log.h"

namespace VLC {

// The libVLC functions the player calls, resolved from the library loaded at run time. One list: each
// entry becomes a member of TLibrary and a lookup in its constructor.
#define VLC_FUNCTIONS(X)                   \
  X(libvlc_new)                            \
  X(libvlc_release)                        \
  X(libvlc_errmsg)                         \
  X(libvlc_media_new_callbacks) /* 3.0 */  \
  X(libvlc_media_release)                  \
  X(libvlc_media_player_new)               \
  X(libvlc_media_player_release)           \
  X(libvlc_media_player_set_media)         \
  X(libvlc_media_player_play)              \
  X(libvlc_media_player_set_pause)         \
  X(libvlc_media_player_stop)              \
  X(libvlc_media_player_get_state)         \
  X(libvlc_media_player_get_length)        \
  X(libvlc_media_player_get_time)          \
  X(libvlc_media_player_set_time)          \
  X(libvlc_media_player_get_position)      \
  X(libvlc_media_player_set_position)      \
  X(libvlc_media_player_is_seekable)       \
  X(libvlc_media_player_event_manager)     \
  X(libvlc_event_attach)                   \
  X(libvlc_event_detach)                   \
  X(libvlc_video_set_callbacks)            \
  X(libvlc_video_set_format_callbacks)     \
  X(libvlc_video_get_aspect_ratio)         \
  X(libvlc_video_get_size)                 \
  X(libvlc_video_set_aspect_ratio)         \
  X(libvlc_free)                           \
  X(libvlc_audio_get_volume)               \
  X(libvlc_audio_set_volume)               \
  X(libvlc_audio_get_mute)                 \
  X(libvlc_audio_set_mute)                 \
  X(libvlc_media_player_get_media)         \
  X(libvlc_media_tracks_get)               \
  X(libvlc_media_tracks_release)           \
  X(libvlc_audio_get_track_description)    \
  X(libvlc_audio_get_track)                \
  X(libvlc_audio_set_track)                \
  X(libvlc_video_get_spu_description)      \
  X(libvlc_video_get_spu)                  \
  X(libvlc_video_set_spu)                  \
  X(libvlc_video_get_spu_delay)            \
  X(libvlc_video_set_spu_delay)            \
  X(libvlc_track_description_list_release) \
  X(libvlc_media_player_add_slave)

struct TVLCPlayer::TLibrary {
  void* Handle = nullptr;
#define VLC_MEMBER(AName) decltype(&::AName) AName = nullptr;
  VLC_FUNCTIONS(VLC_MEMBER)
#undef VLC_MEMBER

  TLibrary() {
    Handle = dlopen("libvlc.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!Handle) throw ELibVLCException(std::string("libVLC cannot be loaded: ") + dlerror());
    try {
#define VLC_RESOLVE(AName) Resolve(AName, #AName);
      VLC_FUNCTIONS(VLC_RESOLVE)
#undef VLC_RESOLVE
    } catch (...) {
      dlclose(Handle);
      throw;
    }
  }
  ~TLibrary() { dlclose(Handle); }
  TLibrary(const TLibrary&) = delete;
  TLibrary& operator=(const TLibrary&) = delete;

  template <typename F>
  void Resolve(F& AFunction, const char* AName) {
    AFunction = reinterpret_cast<F>(dlsym(Handle, AName));
    if (!AFunction) throw ELibVLCException(std::string("libVLC 3.0 or newer is required (") + AName + " is missing)");
  }
};
#undef VLC_FUNCTIONS

// libVLC 3 has no call for the subtitles' distance from the bottom of the picture. Its core has: the video
// output's "sub-margin" variable (what VLC's own keys for the subtitle position set, in pixels of the
// output picture), which an output inherits from the media player it is made for. libvlccore comes with
// libVLC; a core without these functions leaves the margin alone.
struct TVLCPlayer::TCoreLibrary {
  // libvlccore's vlc_value_t and vlc_list_t.
  union TValue {
    int64_t Int;
    bool Bool;
    float Float;
    char* String;
    void* Address;
    struct {
      int32_t X, Y;
    } Coords;
  };
  struct TList {
    int Type;
    int Count;
    TValue* Values;
  };
  static constexpr int VarInteger = 0x0030;  // VLC_VAR_INTEGER
  static constexpr int VarString = 0x0040;   // VLC_VAR_STRING
  static constexpr int VarAddress = 0x0070;  // VLC_VAR_ADDRESS
  static constexpr int VarClass = 0x00f0;    // VLC_VAR_CLASS

  void* Handle = nullptr;
  int (*var_Create)(void*, const char*, int) = nullptr;
  int (*var_Type)(void*, const char*) = nullptr;
  int (*var_SetChecked)(void*, const char*, int, TValue) = nullptr;
  TList* (*vlc_list_children)(void*) = nullptr;
  void (*vlc_list_release)(TList*) = nullptr;

  TCoreLibrary() {
    Handle = dlopen("libvlccore.so.9", RTLD_NOW | RTLD_LOCAL);
    if (!Handle) return;
    Resolve(var_Create, "var_Create");
    Resolve(var_Type, "var_Type");
    Resolve(var_SetChecked, "var_SetChecked");
    Resolve(vlc_list_children, "vlc_list_children");
    Resolve(vlc_list_release, "vlc_list_release");
  }
  ~TCoreLibrary() {
    if (Handle) dlclose(Handle);
  }
  TCoreLibrary(const TCoreLibrary&) = delete;
  TCoreLibrary& operator=(const TCoreLibrary&) = delete;

  bool Usable() const { return var_Create && var_Type && var_SetChecked && vlc_list_children && vlc_list_release; }

  // The margin of APlayer's outputs and of those made for it later.
  void SetSubtitleMargin(libvlc_media_player_t* APlayer, int32_t APixels) const {
    if (!Usable()) return;
    TValue value{};
    value.Int = APixels;
    if ((var_Type(APlayer, "sub-margin") & VarClass) != VarInteger) var_Create(APlayer, "sub-margin", VarInteger);
    var_SetChecked(APlayer, "sub-margin", VarInteger, value);
    TList* children = vlc_list_children(APlayer);
    if (!children) return;
    for (int i = 0; i < children->Count; ++i) {
      void* child = children->Values[i].Address;
      if ((var_Type(child, "sub-margin") & VarClass) == VarInteger) var_SetChecked(child, "sub-margin", VarInteger, value);
    }
    vlc_list_release(children);
  }

  // APlayer's video goes to the own output module with ASink, and to libVLC's memory output (already set
  // up) when the module is missing or refuses.
  void UseOwnOutput(libvlc_media_player_t* APlayer, vimu_frame_sink* ASink) const {
    if (!Usable()) return;
    TValue value{};
    value.Address = ASink;
    if (var_Create(APlayer, VIMU_FRAME_SINK_VARIABLE, VarAddress) != 0) return;
    var_SetChecked(APlayer, VIMU_FRAME_SINK_VARIABLE, VarAddress, value);
    std::string outputs = VIMU_FRAME_SINK_MODULE ",vmem";
    value.String = outputs.data();
    var_SetChecked(APlayer, "vout", VarString, value);
  }

private:
  template <typename F>
  void Resolve(F& AFunction, const char* AName) {
    AFunction = reinterpret_cast<F>(dlsym(Handle, AName));
  }
};

struct TVLCPlayer::TPlayerHandle {
  libvlc_media_player_t* Player = nullptr;
  libvlc_event_manager_t* Events = nullptr;
};

namespace {

// Every media-player event of libVLC 3 (MediaChanged to ESSelected).
constexpr int FirstPlayerEvent = libvlc_MediaPlayerMediaChanged;
constexpr int LastPlayerEvent = libvlc_MediaPlayerESSelected;

const char* const PlayableExtensions[] = {
    ".3gp", ".asf", ".wmv", ".au",  ".avi", ".flv", ".mov", ".mp4",  ".ogm", ".ogg", ".mkv", ".mka",
    ".ts",  ".mpg", ".mp3", ".mp2", ".nsc", ".nsv", ".nut", ".ra",   ".ram", ".rm",  ".rv",  ".rmbv",
    ".a52", ".dts", ".aac", ".flac", ".dv", ".vid", ".tta", ".tac",  ".ty",  ".wav", ".xa"};

// A file's URI for libVLC: every byte but the unreserved ones percent-encoded, so that any name works.
std::string FileUri(const std::string& APath) {
  static const char* const Hex = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : APath) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
      continue;
    }
    uri += '%';
    uri += Hex[c >> 4];
    uri += Hex[c & 15];
  }
  return uri;
}

}  // namespace

// The C entry points libVLC calls; the opaque value is the player.
struct TVLCPlayer::TCallbacks {
  static TVLCPlayer& Player(void* AOpaque) { return *static_cast<TVLCPlayer*>(AOpaque); }

  static int Open(void* AOpaque, void** AData, uint64_t* ASize) {
    *AData = AOpaque;
    TVLCPlayer& player = Player(AOpaque);
    int64_t size = 0;
    try {
      size = player.OnOpen ? player.OnOpen(player) : 0;
    } catch (...) {
      ZT_LOG(Player, Warning, "opening the medium failed: ", Common::CaughtText());
      size = 0;
    }
    *ASize = static_cast<uint64_t>(std::max<int64_t>(size, 0));
    return 0;
  }
  static ssize_t Read(void* AData, unsigned char* ABuffer, size_t ASize) {
    TVLCPlayer& player = Player(AData);
    if (!player.OnRead) return 0;
    // libVLC may ask for more than a 32-bit count holds; the reader answers with what it has.
    const auto size = static_cast<int32_t>(std::min<size_t>(ASize, INT32_MAX));
    // A failed read is an error to libVLC, not the end of the stream: at an end a demuxer may go back and
    // read again, for ever.
    try {
      return std::max<int32_t>(player.OnRead(player, ABuffer, size), -1);
    } catch (...) {
      ZT_LOG(Player, Warning, "reading the medium failed: ", Common::CaughtText());
      return -1;
    }
  }
  static int Seek(void* AData, uint64_t AOffset) {
    TVLCPlayer& player = Player(AData);
    try {
      if (player.OnSeek) player.OnSeek(player, static_cast<int64_t>(std::min<uint64_t>(AOffset, INT64_MAX)));
      return 0;
    } catch (...) {
      ZT_LOG(Player, Warning, "seeking in the medium failed: ", Common::CaughtText());
      return -1;
    }
  }
  static void Close(void* AData) {
    TVLCPlayer& player = Player(AData);
    if (player.OnClose) player.Dispatch(player.OnClose);
  }

  static void* Lock(void* AOpaque, void** APlanes) {
    APlanes[0] = Player(AOpaque).LockFrame();
    return nullptr;
  }
  static void Display(void* AOpaque, void*) { Player(AOpaque).Display(); }
  static unsigned Format(void** AOpaque, char* AChroma, unsigned* AWidth, unsigned* AHeight, unsigned* APitches,
                         unsigned* ALines) {
    return Player(*AOpaque).Format(AChroma, AWidth, AHeight, APitches, ALines);
  }

  // The own output module's frames: a handle is a reference to the frame, owned by the module's picture.
  using TFrameRef = std::shared_ptr<TDrawnFrame>;
  static void* NewFrame(void* AOpaque, unsigned AWidth, unsigned AHeight, void** AFrame) {
    auto* frame = new TFrameRef(Player(AOpaque).NewFrame(AWidth, AHeight));
    *AFrame = frame;
    return (*frame)->Memory->Data();
  }
  static void ReleaseFrame(void* AFrame) { delete static_cast<TFrameRef*>(AFrame); }
  // Free when the module's picture holds the only reference: not the last displayed, nor held by a page.
  static int LockFrame(void* AOpaque, void* AFrame) {
    std::lock_guard lock(Player(AOpaque).FFrameLock);
    return static_cast<TFrameRef*>(AFrame)->use_count() == 1;
  }
  static void DisplayFrame(void* AOpaque, void* AFrame) {
    Player(AOpaque).Show(*static_cast<TFrameRef*>(AFrame), TVideoOutput::OwnOutput);
  }

  static void Event(const libvlc_event_t* AEvent, void* AOpaque) {
    float position = 0;
    int64_t length = 0;
    if (AEvent->type == libvlc_MediaPlayerPositionChanged)
      position = AEvent->u.media_player_position_changed.new_position;
    if (AEvent->type == libvlc_MediaPlayerLengthChanged) length = AEvent->u.media_player_length_changed.new_length;
    Player(AOpaque).HandleEvent(AEvent->type, position, length);
  }
};

// ---------------------------------------------------------------------------------------------------------
// Worker threads

TSerialWorker::TSerialWorker() : FThread([this] {
  std::unique_lock lock(FLock);
  for (;;) {
    FChanged.wait(lock, [this] { return FDone || !FQueue.empty(); });
    if (FDone) return;  // what is still queued is dropped
    auto work = std::move(FQueue.front());
    FQueue.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}) {}

TSerialWorker::~TSerialWorker() {
  {
    std::lock_guard lock(FLock);
    FDone = true;
  }
  FChanged.notify_all();
  FThread.join();
}

void TSerialWorker::Post(std::function<void()> AWork) {
  {
    std::lock_guard lock(FLock);
    FQueue.push_back(std::move(AWork));
  }
  FChanged.notify_all();
}

void TSerialWorker::Run(std::function<void()> AWork) {
  std::packaged_task<void()> task(std::move(AWork));
  auto done = task.get_future();
  Post([&task] { task(); });
  done.get();
}

// ---------------------------------------------------------------------------------------------------------
// Construction

const std::vector<std::string>& TVLCPlayer::DefaultArgs() {
  // libVLC must never look outward: no Lua scripts (which fetch art and playlists) and no network lookups
  // of metadata.
  static const std::vector<std::string> args = {"--intf=dummy",       "--ignore-config",   "--quiet",
                                                "--no-one-instance",  "--drop-late-frames", "--no-lua",
                                                "--no-metadata-network-access"};
  return args;
}

TVLCPlayer::TVLCPlayer(const std::vector<std::string>& AExtraArgs)
    : FLib(std::make_unique<TLibrary>()), FCore(std::make_unique<TCoreLibrary>()) {
  std::vector<std::string> args = DefaultArgs();
  args.insert(args.end(), AExtraArgs.begin(), AExtraArgs.end());
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  FLibInstance = FLib->libvlc_new(static_cast<int>(argv.size()), argv.data());
  if (!FLibInstance) {
    const char* error = FLib->libvlc_errmsg();
    throw ELibVLCException(std::string("libVLC cannot be started") + (error ? std::string(": ") + error : ""));
  }
  FSink = {this, &TCallbacks::NewFrame, &TCallbacks::ReleaseFrame, &TCallbacks::LockFrame, &TCallbacks::DisplayFrame};
}

void TVLCPlayer::AddOwnModules() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return;
  for (const std::filesystem::path& folder : {program.parent_path() / "vlc-plugins",
                                              program.parent_path().parent_path() / "vlc-plugins"}) {
    if (!std::filesystem::exists(folder / ("lib" VIMU_FRAME_SINK_MODULE "_plugin.so"), error)) continue;
    const char* current = std::getenv("VLC_PLUGIN_PATH");
    std::string path = folder.string();
    if (current && *current) {
      if (std::string(current).find(path) != std::string::npos) return;
      path = std::string(current) + ":" + path;
    }
    setenv("VLC_PLUGIN_PATH", path.c_str(), 1);
    return;
  }
}

TVLCPlayer::~TVLCPlayer() {
  Stop(true);
  FLib->libvlc_release(static_cast<libvlc_instance_t*>(FLibInstance));
  // The workers end before the library is unloaded; events still queued are dropped.
}

// ---------------------------------------------------------------------------------------------------------
// Commands

void TVLCPlayer::Start() { FCommands.Post([this] { DoStart(); }); }
void TVLCPlayer::Pause() { FCommands.Post([this] { DoPause(); }); }
void TVLCPlayer::Resume() { FCommands.Post([this] { DoResume(); }); }

void TVLCPlayer::Stop(bool AWait) {
  if (AWait)
    FCommands.Run([this] { DoStop(); });
  else
    FCommands.Post([this] { DoStop(); });
}

void TVLCPlayer::TogglePause() {
  if (GetState() == TPlayerState::Playing)
    Pause();
  else
    Resume();
}

void TVLCPlayer::DoStart() {
  std::lock_guard lock(FLock);
  DoStop();  // a new file always gets a new media player
  auto* instance = static_cast<libvlc_instance_t*>(FLibInstance);
  auto handle = std::make_unique<TPlayerHandle>();
  handle->Player = FLib->libvlc_media_player_new(instance);
  if (!handle->Player) {
    Dispatch(OnError);
    return;
  }
  FLib->libvlc_video_set_callbacks(handle->Player, &TCallbacks::Lock, nullptr, &TCallbacks::Display, this);
  FLib->libvlc_video_set_format_callbacks(handle->Player, &TCallbacks::Format, nullptr);
  FCore->UseOwnOutput(handle->Player, &FSink);
  FCore->SetSubtitleMargin(handle->Player, FSubtitleMargin);
  libvlc_media_t* media = FLib->libvlc_media_new_callbacks(instance, &TCallbacks::Open, &TCallbacks::Read,
                                                            &TCallbacks::Seek, &TCallbacks::Close, this);
  handle->Events = FLib->libvlc_media_player_event_manager(handle->Player);
  if (media) {
    for (int type = FirstPlayerEvent; type <= LastPlayerEvent; ++type)
      FLib->libvlc_event_attach(handle->Events, type, &TCallbacks::Event, this);
    FLib->libvlc_media_player_set_media(handle->Player, media);
    FLib->libvlc_media_release(media);
  }
  FPlayerInstance = std::move(handle);
  if (!media || FLib->libvlc_media_player_play(FPlayerInstance->Player) != 0) Dispatch(OnError);
}

// libVLC carries out a seek's pause and play after SetPosition returns, so a pause that comes meanwhile
// finds the player "paused" with the seek's play still ahead of it: it pauses all the same, after that play.
// Pausing a paused player does nothing; any other state (opening, stopped) is left alone.
void TVLCPlayer::DoPause() {
  std::lock_guard lock(FLock);
  if (IsPlayingOrPaused()) FLib->libvlc_media_player_set_pause(FPlayerInstance->Player, 1);
}

void TVLCPlayer::DoResume() {
  std::lock_guard lock(FLock);
  if (GetState() == TPlayerState::Paused) FLib->libvlc_media_player_play(FPlayerInstance->Player);
}

void TVLCPlayer::DoStop() {
  std::lock_guard lock(FLock);
  if (!FPlayerInstance) return;
  // Synchronous: returns when libVLC's input and video threads are gone.
  FLib->libvlc_media_player_stop(FPlayerInstance->Player);
  for (int type = FirstPlayerEvent; type <= LastPlayerEvent; ++type)
    FLib->libvlc_event_detach(FPlayerInstance->Events, type, &TCallbacks::Event, this);
  FLib->libvlc_media_player_release(FPlayerInstance->Player);
  FPlayerInstance.reset();
}

// ---------------------------------------------------------------------------------------------------------
// Events and frames

void TVLCPlayer::Dispatch(const TOnNotify& ACallback) {
  if (ACallback) FDispatch.Post([this, ACallback] { ACallback(*this); });
}

void TVLCPlayer::HandleEvent(int AType, float APosition, int64_t ALength) {
  switch (AType) {
    case libvlc_MediaPlayerPlaying: Dispatch(OnPlaying); break;
    case libvlc_MediaPlayerPaused: Dispatch(OnPaused); break;
    case libvlc_MediaPlayerStopped: Dispatch(OnStopped); break;
    case libvlc_MediaPlayerEndReached: Dispatch(OnEndReached); break;
    case libvlc_MediaPlayerEncounteredError: Dispatch(OnError); break;
    case libvlc_MediaPlayerESAdded:
    case libvlc_MediaPlayerESDeleted:
    case libvlc_MediaPlayerESSelected: Dispatch(OnTracksChanged); break;
    case libvlc_MediaPlayerPositionChanged:
      if (OnPositionChanged) FDispatch.Post([this, APosition] { OnPositionChanged(*this, APosition); });
      break;
    case libvlc_MediaPlayerLengthChanged:
      if (OnLengthChanged) FDispatch.Post([this, ALength] { OnLengthChanged(*this, ALength); });
      break;
    default: break;
  }
}

unsigned TVLCPlayer::Format(char* AChroma, unsigned* AWidth, unsigned* AHeight, unsigned* APitches,
                            unsigned* ALines) {
  std::memcpy(AChroma, "RV32", 4);
  // libVLC may propose the decoder's padded buffer (320x258 for a 320x240 picture), which would stretch
  // the picture; the video track's own size is asked for instead, and libVLC scales into it.
  unsigned width = 0, height = 0;
  if (FPlayerInstance && FLib->libvlc_video_get_size(FPlayerInstance->Player, 0, &width, &height) == 0 && width > 0 &&
      height > 0) {
    *AWidth = width;
    *AHeight = height;
  }
  FDrawWidth = *AWidth;
  FDrawHeight = *AHeight;
  APitches[0] = FDrawWidth * 4;
  ALines[0] = FDrawHeight;
  return 1;
}

namespace {

// Frames on the heap.
class THeapMemory : public IFrameMemory {
public:
  explicit THeapMemory(size_t ASize) : FBytes(ASize, 0) {}
  uint8_t* Data() const override { return const_cast<uint8_t*>(FBytes.data()); }
  size_t Size() const override { return FBytes.size(); }

private:
  std::vector<uint8_t> FBytes;
};

}  // namespace

void TVLCPlayer::SetFrameAllocator(TFrameAllocator AAllocator) {
  std::lock_guard lock(FFrameLock);
  FAllocator = std::move(AAllocator);
}

// On libVLC's video thread: a frame that nobody holds (the pool's own reference alone) and that is not the
// last displayed one; a frame of another size gets new memory (after a format change only), allocated
// outside the lock: nobody else holds that frame.
void* TVLCPlayer::LockFrame() {
  {
    std::lock_guard lock(FFrameLock);
    FDrawing.reset();
    for (const std::shared_ptr<TDrawnFrame>& frame : FFrames)
      if (frame.use_count() == 1) {
        FDrawing = frame;
        break;
      }
    if (!FDrawing) FFrames.push_back(FDrawing = std::make_shared<TDrawnFrame>());
    if (FDrawing->Width == FDrawWidth && FDrawing->Height == FDrawHeight && FDrawing->Memory)
      return FDrawing->Memory->Data();
  }
  FDrawing->Memory.reset();
  *FDrawing = *NewFrame(FDrawWidth, FDrawHeight);
  return FDrawing->Memory->Data();
}

// A frame with memory from the allocator, or from the heap when it has none to give.
std::shared_ptr<TDrawnFrame> TVLCPlayer::NewFrame(uint32_t AWidth, uint32_t AHeight) {
  TFrameAllocator allocator;
  {
    std::lock_guard lock(FFrameLock);
    allocator = FAllocator;
  }
  auto frame = std::make_shared<TDrawnFrame>();
  const size_t size = static_cast<size_t>(AWidth) * 4 * AHeight;
  frame->Width = AWidth;
  frame->Height = AHeight;
  if (allocator) frame->Memory = allocator(size);
  if (!frame->Memory || frame->Memory->Size() < size) frame->Memory = std::make_shared<THeapMemory>(size);
  return frame;
}

// On libVLC's video thread: the drawn frame becomes the one handed out, the owner may show it at once, and
// hears of it on the dispatch thread, once per batch of frames it has not yet seen.
void TVLCPlayer::Display() { Show(FDrawing, TVideoOutput::MemoryOutput); }

void TVLCPlayer::Show(const std::shared_ptr<TDrawnFrame>& AFrame, TVideoOutput AOutput) {
  std::shared_ptr<const TDrawnFrame> frame;
  {
    std::lock_guard lock(FFrameLock);
    FLatest = AFrame;
    frame = FLatest;
  }
  FOutput = AOutput;
  const uint32_t width = frame ? frame->Width : 0, height = frame ? frame->Height : 0;
  if (frame && OnPresent) OnPresent(*frame);
  frame.reset();
  ++FFramesDisplayed;
  if (!OnDisplayFrame || FFramePending.exchange(true)) return;
  FDispatch.Post([this, width, height] {
    FFramePending = false;
    OnDisplayFrame(*this, width, height);
  });
}

TFrame TVLCPlayer::GetFrame() const {
  std::lock_guard lock(FFrameLock);
  TFrame copy;
  if (!FLatest || !FLatest->Memory) return copy;
  copy.Width = FLatest->Width;
  copy.Height = FLatest->Height;
  const uint8_t* pixels = FLatest->Pixels();
  copy.Pixels.assign(pixels, pixels + static_cast<size_t>(copy.Width) * 4 * copy.Height);
  return copy;
}

std::shared_ptr<const TDrawnFrame> TVLCPlayer::TakeFrame() const {
  std::lock_guard lock(FFrameLock);
  return FLatest;
}

void TVLCPlayer::WaitForEvents() {
  FDispatch.Run([] {});
}

// ---------------------------------------------------------------------------------------------------------
// Queries and setters: each under FLock, with a fixed answer while there is no media player.

template <typename F>
auto TVLCPlayer::Query(F AQuery, decltype(AQuery()) ADefault) const -> decltype(AQuery()) {
  std::lock_guard lock(FLock);
  return FPlayerInstance ? AQuery() : ADefault;
}

TPlayerState TVLCPlayer::GetState() const {
  return Query([&] { return static_cast<TPlayerState>(FLib->libvlc_media_player_get_state(FPlayerInstance->Player)); },
               TPlayerState::Nothing);
}

bool TVLCPlayer::IsPlayingOrPaused() const {
  const TPlayerState state = GetState();
  return state == TPlayerState::Playing || state == TPlayerState::Paused;
}

bool TVLCPlayer::IsStoppedOrEnded() const {
  std::lock_guard lock(FLock);
  if (!FPlayerInstance) return true;
  const TPlayerState state = GetState();
  return state == TPlayerState::Stopped || state == TPlayerState::Ended;
}

int64_t TVLCPlayer::GetLength() const {
  return Query([&] { return static_cast<int64_t>(FLib->libvlc_media_player_get_length(FPlayerInstance->Player)); },
               int64_t{0});
}

float TVLCPlayer::GetPosition() const {
  return Query([&] { return FLib->libvlc_media_player_get_position(FPlayerInstance->Player); }, 0.0f);
}

int64_t TVLCPlayer::GetTime() const {
  return Query([&] { return static_cast<int64_t>(FLib->libvlc_media_player_get_time(FPlayerInstance->Player)); },
               int64_t{0});
}

bool TVLCPlayer::IsSeekable() const {
  return Query([&] { return FLib->libvlc_media_player_is_seekable(FPlayerInstance->Player) != 0; }, false);
}

int32_t TVLCPlayer::GetVolume() const {
  return Query([&] { return static_cast<int32_t>(FLib->libvlc_audio_get_volume(FPlayerInstance->Player)); },
               int32_t{-1});
}

bool TVLCPlayer::GetMute() const {
  return Query([&] { return FLib->libvlc_audio_get_mute(FPlayerInstance->Player) == 1; }, false);
}

std::string TVLCPlayer::GetAspectRatio() const {
  return Query(
      [&] {
        char* aspect = FLib->libvlc_video_get_aspect_ratio(FPlayerInstance->Player);
        std::string result = aspect ? aspect : "";
        if (aspect) FLib->libvlc_free(aspect);
        return result;
      },
      std::string());
}

// Seeking while playing pauses around the jump, so that the reader serves the new position first.
void TVLCPlayer::SetPosition(float APosition) {
  {
    std::lock_guard lock(FLock);
    if (!FPlayerInstance) return;
    const bool playing = GetState() == TPlayerState::Playing;
    if (playing) FLib->libvlc_media_player_set_pause(FPlayerInstance->Player, 1);
    FLib->libvlc_media_player_set_position(FPlayerInstance->Player, std::clamp(APosition, 0.0f, 1.0f));
    if (playing) FLib->libvlc_media_player_play(FPlayerInstance->Player);
  }
  if (OnPositionChanged) FDispatch.Post([this, APosition] { OnPositionChanged(*this, APosition); });
}

void TVLCPlayer::SetTime(int64_t AMilliseconds) {
  std::lock_guard lock(FLock);
  if (!FPlayerInstance || AMilliseconds < 0 || AMilliseconds > GetLength() || !IsSeekable()) return;
  FLib->libvlc_media_player_set_time(FPlayerInstance->Player, AMilliseconds);
}

void TVLCPlayer::SetVolume(int32_t AVolume) {
  std::lock_guard lock(FLock);
  if (FPlayerInstance && AVolume >= 0 && AVolume <= 100)
    FLib->libvlc_audio_set_volume(FPlayerInstance->Player, AVolume);
}

void TVLCPlayer::SetMute(bool AMute) {
  std::lock_guard lock(FLock);
  if (FPlayerInstance) FLib->libvlc_audio_set_mute(FPlayerInstance->Player, AMute ? 1 : 0);
}

void TVLCPlayer::SetAspectRatio(const std::string& AAspect) {
  std::lock_guard lock(FLock);
  if (FPlayerInstance)
    FLib->libvlc_video_set_aspect_ratio(FPlayerInstance->Player, AAspect.empty() ? nullptr : AAspect.c_str());
}

std::vector<TTrack> TVLCPlayer::GetTracks(TTrackKind AKind) const {
  std::lock_guard lock(FLock);
  std::vector<TTrack> tracks;
  if (!FPlayerInstance) return tracks;
  libvlc_media_player_t* player = FPlayerInstance->Player;
  libvlc_track_description_t* list = AKind == TTrackKind::Audio ? FLib->libvlc_audio_get_track_description(player)
                                                                 : FLib->libvlc_video_get_spu_description(player);
  for (const libvlc_track_description_t* item = list; item; item = item->p_next)
    if (item->i_id >= 0) tracks.push_back({item->i_id, item->psz_name ? item->psz_name : "", ""});
  if (list) FLib->libvlc_track_description_list_release(list);
  // The descriptions carry no language; the media's track list does, by the same identifiers.
  if (libvlc_media_t* media = FLib->libvlc_media_player_get_media(player)) {
    libvlc_media_track_t** infos = nullptr;
    const unsigned count = FLib->libvlc_media_tracks_get(media, &infos);
    for (unsigned i = 0; i < count; ++i)
      for (TTrack& track : tracks)
        if (infos[i]->i_id == track.Id && infos[i]->psz_language) track.Language = infos[i]->psz_language;
    if (infos) FLib->libvlc_media_tracks_release(infos, count);
    FLib->libvlc_media_release(media);
  }
  return tracks;
}

int32_t TVLCPlayer::GetTrack(TTrackKind AKind) const {
  return Query(
      [&] {
        libvlc_media_player_t* player = FPlayerInstance->Player;
        return static_cast<int32_t>(AKind == TTrackKind::Audio ? FLib->libvlc_audio_get_track(player)
                                                               : FLib->libvlc_video_get_spu(player));
      },
      int32_t{-1});
}

void TVLCPlayer::SetTrack(TTrackKind AKind, int32_t AId) {
  std::lock_guard lock(FLock);
  if (!FPlayerInstance) return;
  if (AKind == TTrackKind::Audio)
    FLib->libvlc_audio_set_track(FPlayerInstance->Player, AId);
  else
    FLib->libvlc_video_set_spu(FPlayerInstance->Player, AId);
}

int64_t TVLCPlayer::GetSubtitleDelay() const {
  return Query([&] { return static_cast<int64_t>(FLib->libvlc_video_get_spu_delay(FPlayerInstance->Player)) / 1000; },
               int64_t{0});
}

void TVLCPlayer::SetSubtitleDelay(int64_t AMilliseconds) {
  std::lock_guard lock(FLock);
  if (FPlayerInstance) FLib->libvlc_video_set_spu_delay(FPlayerInstance->Player, AMilliseconds * 1000);
}

void TVLCPlayer::SetSubtitleMargin(int32_t APixels) {
  std::lock_guard lock(FLock);
  FSubtitleMargin = std::max(APixels, 0);
  if (FPlayerInstance) FCore->SetSubtitleMargin(FPlayerInstance->Player, FSubtitleMargin);
}

bool TVLCPlayer::AddSubtitleFile(const std::string& APath, bool ASelect) {
  std::lock_guard lock(FLock);
  if (!FPlayerInstance) return false;
  return FLib->libvlc_media_player_add_slave(FPlayerInstance->Player, libvlc_media_slave_type_subtitle,
                                             FileUri(APath).c_str(), ASelect) == 0;
}

bool TVLCPlayer::IsSupportedExtension(const std::string& AExt) {
  return std::any_of(std::begin(PlayableExtensions), std::end(PlayableExtensions),
                     [&](const char* AKnown) { return strcasecmp(AKnown, AExt.c_str()) == 0; });
}

}  // namespace VLC
