#pragma once
// What the player tests share: media made by ffmpeg once per run, one multi-file torrent of them seeded by
// a rate-limited libtorrent seeder in the test's private network, downloads of it by a real engine at its
// own address with a fresh folder each (0% present), the core's file items over them, a recording view of
// a file item, and a stand-in for the UI thread that callbacks hand work to and wait for.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cstring>

#include <unistd.h>

#include "Basic.Sha1.h"
#include "Bittorrent.h"
#include "Bittorrent.Counter.h"
#include "Bittorrent.Seeding.h"
#include "Core.DownloadManager.FileItem.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"
#include "VLC.Player.h"
#include "VLC.Stream.h"

namespace PlayerLab {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string Python = "/usr/bin/python3";
inline constexpr const char* SeedHost = "127.0.0.2";
inline constexpr uint16_t SeedPort = 7102;
inline constexpr const char* EngineHost = "127.0.0.3";
inline constexpr int32_t PieceLength = 65536;
inline constexpr int32_t SeedRate = 4000000;  // bytes per second, the seeder's per-torrent limit
// Guards against a hang only: every wait below ends far sooner when the code works.
inline constexpr auto HangGuard = 60s;

// The media, in torrent order; the tests know them by name.
struct TMediaFile {
  std::string Name;
  bool Video;            // frames reach the display callback
  bool Playable;         // its extension is one the player offers
};
inline const std::vector<TMediaFile> MediaFiles = {
    {"a_start.mp4", true, true}, {"b_end.mp4", true, true},   {"c_notes.txt", false, false},
    {"d_clip.mkv", true, true},  {"e_clip.webm", true, false}, {"f_tone.mp3", false, true},
    {"g_tone.ogg", false, true}, {"h_ep1.mkv", true, true},    {"i_ep2.mkv", true, true},
    {"i_ep2.rus.srt", false, false}};
inline constexpr uint32_t BigWidth = 640, BigHeight = 360, ClipWidth = 320, ClipHeight = 240;

inline std::vector<std::string> PlayerArgs() { return {"--aout=dummy"}; }

// Plays AContent from memory through the player's input callbacks; AContent must outlive the playback.
inline void FeedFromMemory(VLC::TVLCPlayer& APlayer, const std::string& AContent) {
  auto position = std::make_shared<size_t>(0);
  APlayer.OnOpen = [&AContent, position](VLC::TVLCPlayer&) {
    *position = 0;
    return static_cast<int64_t>(AContent.size());
  };
  APlayer.OnRead = [&AContent, position](VLC::TVLCPlayer&, void* ABuffer, int32_t ASize) {
    const size_t count = std::min(static_cast<size_t>(ASize), AContent.size() - *position);
    std::memcpy(ABuffer, AContent.data() + *position, count);
    *position += count;
    return static_cast<int32_t>(count);
  };
  APlayer.OnSeek = [&AContent, position](VLC::TVLCPlayer&, int64_t AOffset) {
    *position = std::min(static_cast<size_t>(AOffset), AContent.size());
  };
}

// Everything that lives for the whole run: the media, the torrent and its seeder.
class TLab {
public:
  static TLab& Get() {
    static TLab lab;
    return lab;
  }
  // Empty when the lab is ready; otherwise why the tests cannot run.
  const std::string& Unavailable() const { return FUnavailable; }
  const TestSupport::TTorrentBuilder& Torrent() const { return *FTorrent; }
  Bittorrent::IMetaFilePtr MetaFile() const { return FMetaFile; }
  const std::string& Content(const std::string& AName) const {
    for (const auto& file : FTorrent->Files())
      if (file.Path == AName) return file.Content;
    throw std::logic_error("no media file " + AName);
  }
  fs::path TorrentFile() const { return FDir.Path() / "media.torrent"; }
  fs::path SeedFolder() const { return FDir.Path() / "seed"; }
  std::string SeederLog() const { return TestSupport::ReadFile(FDir.Path() / "seed.log"); }

private:
  TestSupport::TTempDir FDir;
  std::optional<TestSupport::TTorrentBuilder> FTorrent;
  Bittorrent::IMetaFilePtr FMetaFile;
  std::optional<TestSupport::TChildProcess> FSeeder;
  std::string FUnavailable;

  // The media for this version of the script, made once and kept next to the test programs: every test
  // runs in a process of its own. Returns the folder, or empty (with FUnavailable) when ffmpeg failed.
  fs::path MakeMedia() {
    const std::string script = TestSupport::SourceDir().string() + "/tests/vlc/scripts/make_media.sh";
    const std::string version = Basic::Sha1(Basic::TUniString(TestSupport::ReadFile(script))).ToHexString();
    const fs::path folder =
        fs::canonical("/proc/self/exe").parent_path() / "media" / ("vlc-" + version.substr(0, 12));
    if (fs::exists(folder)) return folder;
    const fs::path scratch = folder.string() + ".making-" + std::to_string(getpid());
    TestSupport::TChildProcess make({"bash", script, scratch.string()}, FDir.Path() / "media.log");
    if (make.Wait(300s) != 0) {
      FUnavailable = "the test media could not be made: " + TestSupport::ReadFile(FDir.Path() / "media.log");
      return {};
    }
    // Another test process may have made them meanwhile: the first one renamed in stays.
    std::error_code ignored;
    fs::rename(scratch, folder, ignored);
    fs::remove_all(scratch, ignored);
    return folder;
  }

  TLab() {
    std::string error;
    if (!TestSupport::EnterPrivateNetwork(&error)) {
      FUnavailable = "no private network namespace: " + error;
      return;
    }
    if (!TestSupport::HaveProgram("ffmpeg")) {
      FUnavailable = "ffmpeg is not installed";
      return;
    }
    TestSupport::TChildProcess probe({Python, "-c", "import libtorrent"});
    if (probe.Wait(30s) != 0) {
      FUnavailable = "python3-libtorrent is not installed";
      return;
    }
    const fs::path media = FDir.Path() / "seed" / "media";
    const fs::path made = MakeMedia();
    if (made.empty()) return;
    fs::create_directories(media.parent_path());
    fs::copy(made, media);
    FTorrent.emplace(PieceLength);
    FTorrent->Name("media");
    for (const auto& file : MediaFiles) FTorrent->AddFile(file.Name, TestSupport::ReadFile(media / file.Name));
    FMetaFile = FTorrent->MetaFile();
    const fs::path torrentFile = FDir.Path() / "media.torrent";
    TestSupport::WriteFile(torrentFile, FTorrent->Bytes().AsAnsiString());
    const fs::path ready = FDir.Path() / "seed.ready";
    FSeeder.emplace(std::vector<std::string>{Python, TestSupport::SourceDir().string() + "/tests/interop/scripts/transfer_lt.py",
                                             "seed", torrentFile.string(), (FDir.Path() / "seed").string(), "--ip",
                                             SeedHost, "--port", std::to_string(SeedPort), "--upload-limit",
                                             std::to_string(SeedRate), "--ready", ready.string(), "--timeout", "3600"},
                    FDir.Path() / "seed.log");
    if (!TestSupport::Eventually([&] { return fs::exists(ready) || !FSeeder->Running(); }, 60s) || !fs::exists(ready))
      FUnavailable = "the libtorrent seeder did not start: " + SeederLog();
  }
};

#define ENTER_PLAYER_LAB_OR_SKIP()                                                          \
  do {                                                                                      \
    if (!::PlayerLab::TLab::Get().Unavailable().empty())                                    \
      GTEST_SKIP() << ::PlayerLab::TLab::Get().Unavailable();                               \
  } while (0)

// A download of the lab's torrent by its own engine into a fresh folder, with the core's file items.
class TDownload {
public:
  // With ASeeded the engine is told of the seeder; without it no byte ever comes.
  explicit TDownload(bool ASeeded = true) {
    const TLab& lab = TLab::Get();
    FEngine = std::make_shared<Bittorrent::TBittorrent>(Basic::TUniString(), 0, EngineHost);
    FEngine->Start();
    FSeeding = FEngine->AddTorrent(lab.MetaFile(), FDir.Path().string());
    const auto items = FSeeding->GetItems();
    for (size_t i = 0; i < items.size(); ++i)
      FFiles.push_back(std::make_shared<Core::TFile>(
          items[i], [this](const Core::IFile& AFile) { return Sibling(AFile, +1); },
          [this](const Core::IFile& AFile) { return Sibling(AFile, -1); },
          [this, name = MediaFiles.at(i).Name](bool APlaying) {
            std::lock_guard lock(FLock);
            FPlayingCalls.emplace_back(name, APlaying);
          }));
    if (ASeeded) AddSeeder();
  }
  void AddSeeder(const std::string& AHost = SeedHost, uint16_t APort = SeedPort) {
    FEngine->AddPeer(TLab::Get().MetaFile()->InfoHash(), AHost, APort, Net::TIPVersion::IPv4);
  }
  ~TDownload() {
    FFiles.clear();
    FEngine->Stop();
  }

  Bittorrent::TBittorrent& Engine() { return *FEngine; }
  Bittorrent::ISeedingPtr Seeding() const { return FSeeding; }
  Core::IFilePtr File(const std::string& AName) const {
    for (size_t i = 0; i < MediaFiles.size(); ++i)
      if (MediaFiles[i].Name == AName) return FFiles.at(i);
    throw std::logic_error("no media file " + AName);
  }
  int32_t FirstPiece(const std::string& AName) const {
    const auto& files = FSeeding->GetItems();
    for (size_t i = 0; i < MediaFiles.size(); ++i)
      if (MediaFiles[i].Name == AName) return files.at(i)->GetFirstPiece();
    throw std::logic_error("no media file " + AName);
  }
  // The torrent's piece that holds byte AOffset of the file AName.
  int32_t PieceAt(const std::string& AName, int64_t AOffset) const {
    int64_t start = 0;
    for (const auto& file : TLab::Get().Torrent().Files()) {
      if (file.Path == AName) return static_cast<int32_t>((start + AOffset) / PieceLength);
      start += static_cast<int64_t>(file.Content.size());
    }
    throw std::logic_error("no media file " + AName);
  }
  bool HasPiece(int32_t APiece) const { return FSeeding->GetBitField().Bits(APiece); }
  // Each file item's SetPlaying calls, in order, as (file, value).
  std::vector<std::pair<std::string, bool>> PlayingCalls() const {
    std::lock_guard lock(FLock);
    return FPlayingCalls;
  }

private:
  TestSupport::TTempDir FDir;
  std::shared_ptr<Bittorrent::TBittorrent> FEngine;
  Bittorrent::ISeedingPtr FSeeding;
  std::vector<Core::IFilePtr> FFiles;
  mutable std::mutex FLock;
  std::vector<std::pair<std::string, bool>> FPlayingCalls;

  Core::IFilePtr Sibling(const Core::IFile& AFile, int ADirection) const {
    for (size_t i = 0; i < FFiles.size(); ++i)
      if (FFiles[i].get() == &AFile) {
        const auto other = static_cast<ptrdiff_t>(i) + ADirection;
        return other >= 0 && other < static_cast<ptrdiff_t>(FFiles.size()) ? FFiles[static_cast<size_t>(other)]
                                                                            : nullptr;
      }
    return nullptr;
  }
};

// A file item that passes every call to the real one and notes the calls that reach the engine.
class TRecordingFile : public Core::IFile {
public:
  explicit TRecordingFile(Core::IFilePtr AFile) : FFile(std::move(AFile)) {}

  struct TCall {
    enum TKind { IsLoaded, Require, Read } Kind;
    int64_t Offset, Length;
    int64_t Result;  // what the file answered (true as 1)
  };
  std::vector<TCall> Calls() const {
    std::lock_guard lock(FLock);
    return FCalls;
  }
  std::vector<TCall> Requires() const {
    std::vector<TCall> result;
    for (const auto& call : Calls())
      if (call.Kind == TCall::Require) result.push_back(call);
    return result;
  }

  Bittorrent::TFilePriority GetPriority() const override { return FFile->GetPriority(); }
  void SetPriority(Bittorrent::TFilePriority APriority) override { FFile->SetPriority(APriority); }
  std::string GetFullPath() const override { return FFile->GetFullPath(); }
  std::string GetFolder() const override { return FFile->GetFolder(); }
  uint64_t GetFileSize() const override { return FFile->GetFileSize(); }
  int64_t GetPosition() const override { return FFile->GetPosition(); }
  double GetPercentComplete() const override { return FFile->GetPercentComplete(); }
  bool GetIsExists() const override { return FFile->GetIsExists(); }
  Core::IFilePtr GetNextSibling() const override { return FFile->GetNextSibling(); }
  Core::IFilePtr GetPrevSibling() const override { return FFile->GetPrevSibling(); }
  bool IsLoaded(int64_t AOffset, int64_t ALength) const override {
    return Note(TCall::IsLoaded, AOffset, ALength, FFile->IsLoaded(AOffset, ALength));
  }
  bool IsLoaded(int64_t ALength) const override { return IsLoaded(GetPosition(), ALength); }
  bool Require(int64_t AOffset, int64_t ALength) override {
    return Note(TCall::Require, AOffset, ALength, FFile->Require(AOffset, ALength));
  }
  bool Require(int64_t ALength) override { return Require(GetPosition(), ALength); }
  int32_t Read(void* ABuffer, int64_t AOffset, int32_t ACount) override {
    return Note(TCall::Read, AOffset, ACount, FFile->Read(ABuffer, AOffset, ACount));
  }
  int32_t Read(void* ABuffer, int32_t ACount) override {
    const int64_t position = GetPosition();
    return Note(TCall::Read, position, ACount, FFile->Read(ABuffer, ACount));
  }
  void Seek(int64_t APosition) override { FFile->Seek(APosition); }
  void SetPlaying(bool APlaying) override { FFile->SetPlaying(APlaying); }
  std::optional<Core::TPlayPosition> GetPlayPosition() const override { return FFile->GetPlayPosition(); }
  void SetPlayPosition(const Core::TPlayPosition& APosition) override { FFile->SetPlayPosition(APosition); }

private:
  Core::IFilePtr FFile;
  mutable std::mutex FLock;
  mutable std::vector<TCall> FCalls;

  template <typename T>
  T Note(TCall::TKind AKind, int64_t AOffset, int64_t ALength, T AResult) const {
    std::lock_guard lock(FLock);
    FCalls.push_back({AKind, AOffset, ALength, static_cast<int64_t>(AResult)});
    return AResult;
  }
};

// The test thread standing in for the UI thread: callbacks hand it work and wait until it has run it,
// which happens only while the test pumps.
class TUiThread {
public:
  void Invoke(std::function<void()> AWork) {
    std::packaged_task<void()> task(std::move(AWork));
    auto done = task.get_future();
    {
      std::lock_guard lock(FLock);
      if (FDetached) {
        task();
        return;
      }
      FQueue.push_back([&task] { task(); });
    }
    FChanged.notify_all();
    done.get();
  }
  // From now on work runs on the caller's thread: the UI thread is going away (as a page that closes).
  void Detach() {
    std::lock_guard lock(FLock);
    FDetached = true;
    for (auto& work : FQueue) work();
    FQueue.clear();
  }
  // Runs queued work until APredicate holds or the hang guard passes.
  bool PumpUntil(const std::function<bool()>& APredicate, std::chrono::milliseconds ATimeout = HangGuard) {
    const auto deadline = std::chrono::steady_clock::now() + ATimeout;
    std::unique_lock lock(FLock);
    for (;;) {
      while (!FQueue.empty()) {
        auto work = std::move(FQueue.front());
        FQueue.pop_front();
        lock.unlock();
        work();
        lock.lock();
      }
      lock.unlock();
      const bool done = APredicate();
      lock.lock();
      if (done) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      FChanged.wait_for(lock, 10ms);
    }
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FQueue;
  bool FDetached = false;
};

// Runs AWork on a thread of its own; false when it did not return within the hang guard (the thread is
// then left behind, so that the test reports instead of hanging).
inline bool ReturnsPromptly(std::function<void()> AWork) {
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  std::thread([done, AWork = std::move(AWork)] {
    try {
      AWork();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }).detach();
  if (result.wait_for(HangGuard) != std::future_status::ready) return false;
  result.get();
  return true;
}

// What the player reported, as its callbacks saw it; with a UI thread every callback first waits for it.
class TEvents {
public:
  // Declare it before the player, so that it outlives the player's callbacks.
  void Attach(VLC::TVLCPlayer& APlayer, TUiThread* AUi = nullptr) {
    FUi = AUi;
    APlayer.OnPlaying = [this](VLC::TVLCPlayer&) { Update([this] { ++FPlaying; }); };
    APlayer.OnEndReached = [this](VLC::TVLCPlayer&) { Update([this] { ++FEnded; }); };
    APlayer.OnError = [this](VLC::TVLCPlayer&) { Update([this] { ++FErrors; }); };
    APlayer.OnDisplayFrame = [this](VLC::TVLCPlayer&, uint32_t AWidth, uint32_t AHeight) {
      Update([=, this] {
        ++FFrames;
        FWidth = AWidth;
        FHeight = AHeight;
      });
    };
    APlayer.OnPositionChanged = [this](VLC::TVLCPlayer&, float) { Update([] {}); };
  }
  void Reset() {
    std::lock_guard lock(FLock);
    FPlaying = FEnded = FErrors = 0;
    FFrames = 0;
    FWidth = FHeight = 0;
  }
  int Playing() const { return Read(FPlaying); }
  int Ended() const { return Read(FEnded); }
  int Errors() const { return Read(FErrors); }
  uint64_t Frames() const { return Read(FFrames); }
  std::pair<uint32_t, uint32_t> FrameSize() const {
    std::lock_guard lock(FLock);
    return {FWidth, FHeight};
  }
  // Waits (pumping the UI thread when there is one) until APredicate holds; false after the hang guard.
  bool WaitFor(const std::function<bool()>& APredicate) {
    return FUi ? FUi->PumpUntil(APredicate) : TestSupport::Eventually(APredicate, HangGuard);
  }

private:
  TUiThread* FUi = nullptr;
  mutable std::mutex FLock;
  int FPlaying = 0, FEnded = 0, FErrors = 0;
  uint64_t FFrames = 0;
  uint32_t FWidth = 0, FHeight = 0;

  template <typename T>
  T Read(const T& AField) const {
    std::lock_guard lock(FLock);
    return AField;
  }
  void Update(const std::function<void()>& AChange) {
    const auto apply = [&] {
      std::lock_guard lock(FLock);
      AChange();
    };
    if (FUi)
      FUi->Invoke(apply);
    else
      apply();
  }
};

// A player fed by a reader, closed in the only safe order: the reader first (a read that waits ends), then
// the player.
struct TPlayback {
  VLC::TPlayerStream Stream;
  VLC::TVLCPlayer Player{PlayerArgs()};
  TPlayback() { Stream.Attach(Player); }
  ~TPlayback() { Stream.Play(Player, nullptr); }
};

}  // namespace PlayerLab
