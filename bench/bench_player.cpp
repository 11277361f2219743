// Player start and seek: the time from handing a file to the player until its first frame is displayed,
// and from a seek to 80 % until the first frame there, for
//   - the complete file read from disk by the same libVLC (libVLC's own cost), and
//   - the file streamed by the engine and the reader from a seeder that has all of it (nothing present).
// Beside the streamed figures: the floor, the bytes the reader handed to libVLC until that frame divided
// by the seeder's rate. Run inside a private network namespace by bench_player.sh, which starts the seeder.
//
//   bench_player TORRENT MEDIA_FILE SEED_IP SEED_PORT RATE_BYTES_PER_SECOND
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "Bittorrent.h"
#include "Bittorrent.MetaFile.h"
#include "Bittorrent.Peer.h"
#include "Bittorrent.Seeding.h"
#include "Core.DownloadManager.FileItem.h"
#include "VLC.Player.h"
#include "VLC.Stream.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point AStart) { return std::chrono::duration<double>(TClock::now() - AStart).count(); }

// Polls every millisecond until APredicate holds; false after two minutes.
bool WaitFor(const std::function<bool()>& APredicate) {
  for (const auto deadline = TClock::now() + 120s; TClock::now() < deadline; std::this_thread::sleep_for(1ms))
    if (APredicate()) return true;
  return false;
}

struct TFigures {
  double Start = -1, Seek = -1;
  uint64_t StartBytes = 0, SeekBytes = 0;
  double FirstData = -1;  // from the start until the first payload byte came from a peer
};

// What a player's input callbacks hand to libVLC: the bytes so far, and the furthest offset reached (a
// file that fits the reader's cache, or a complete one, is read in long reads: the offset where the reads
// stand tells where libVLC is, not where the last refill began).
class TSource {
public:
  // Wraps the callbacks APlayer has (a stream's or a file's) so that they are counted.
  explicit TSource(VLC::TVLCPlayer& APlayer) {
    APlayer.OnOpen = [this, open = APlayer.OnOpen](VLC::TVLCPlayer& AOwner) {
      FPosition = 0;
      return open(AOwner);
    };
    APlayer.OnRead = [this, read = APlayer.OnRead](VLC::TVLCPlayer& AOwner, void* ABuffer, int32_t ASize) {
      const int32_t count = read(AOwner, ABuffer, ASize);
      if (count > 0) {
        FPosition += count;
        FFurthest = std::max<int64_t>(FFurthest, FPosition);
        FDelivered += static_cast<uint64_t>(count);
      }
      return count;
    };
    APlayer.OnSeek = [this, seek = APlayer.OnSeek](VLC::TVLCPlayer& AOwner, int64_t AOffset) {
      FPosition = AOffset;
      seek(AOwner, AOffset);
    };
  }
  uint64_t Delivered() const { return FDelivered; }
  int64_t Furthest() const { return FFurthest; }

private:
  std::atomic<int64_t> FPosition = 0, FFurthest = 0;
  std::atomic<uint64_t> FDelivered = 0;
};

// Starts playback with AStart, waits for the first frame, lets it play a little, seeks to 80 % and waits
// for the first frame shown from there: the first one after libVLC has read beyond 70 % of the file while
// its clock is near the target. AReceived, when given, counts the payload received from peers.
TFigures Measure(VLC::TVLCPlayer& APlayer, int64_t ASize, const std::function<void()>& AStart,
                 const TSource& ASource, const std::function<uint64_t()>& AReceived = nullptr) {
  TFigures figures;
  const uint64_t frames = APlayer.GetFramesDisplayed();
  const uint64_t received = AReceived ? AReceived() : 0;
  auto start = TClock::now();
  AStart();
  if (!WaitFor([&] {
        if (AReceived && figures.FirstData < 0 && AReceived() > received) figures.FirstData = SecondsSince(start);
        return APlayer.GetFramesDisplayed() > frames;
      }))
    return figures;
  figures.Start = SecondsSince(start);
  figures.StartBytes = ASource.Delivered();
  if (!WaitFor([&] { return APlayer.GetLength() > 0; })) return figures;
  std::this_thread::sleep_for(2s);
  const int64_t target = APlayer.GetLength() * 8 / 10;
  const uint64_t delivered = ASource.Delivered();
  start = TClock::now();
  APlayer.SetPosition(0.8f);
  uint64_t seekFrames = 0;
  if (!WaitFor([&] {
        if (seekFrames == 0 && ASource.Furthest() >= ASize * 7 / 10) seekFrames = APlayer.GetFramesDisplayed();
        return seekFrames > 0 && APlayer.GetFramesDisplayed() > seekFrames && APlayer.GetTime() >= target - 1000;
      }))
    return figures;
  figures.Seek = SecondsSince(start);
  figures.SeekBytes = ASource.Delivered() - delivered;
  return figures;
}

// The complete file from disk through the same input callbacks.
TFigures FromDisk(const std::string& APath) {
  const int fd = open(APath.c_str(), O_RDONLY);
  if (fd < 0) return {};
  const auto size = static_cast<int64_t>(std::filesystem::file_size(APath));
  std::atomic<int64_t> position = 0;
  VLC::TVLCPlayer player({"--aout=dummy"});
  player.OnOpen = [&](VLC::TVLCPlayer&) {
    position = 0;
    return size;
  };
  player.OnRead = [&](VLC::TVLCPlayer&, void* ABuffer, int32_t ASize) {
    const ssize_t count = pread(fd, ABuffer, static_cast<size_t>(ASize), position);
    if (count <= 0) return 0;
    position += count;
    return static_cast<int32_t>(count);
  };
  player.OnSeek = [&](VLC::TVLCPlayer&, int64_t AOffset) { position = AOffset; };
  const TSource source(player);
  const TFigures figures = Measure(player, size, [&] { player.Start(); }, source);
  player.Stop(true);
  close(fd);
  return figures;
}

// The file streamed by our engine from the seeder.
TFigures Streamed(const std::string& ATorrent, const std::string& ASeedIP, uint16_t ASeedPort) {
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("bench-player-" + std::to_string(getpid()))).string();
  auto engine = std::make_shared<Bittorrent::TBittorrent>(Basic::TUniString(), 0, "127.0.0.3");
  engine->Start();
  const auto meta = Bittorrent::TMetafile::FromFile(ATorrent);
  const auto seeding = engine->AddTorrent(meta, folder);
  const auto file = std::make_shared<Core::TFile>(seeding->GetItems().at(0), nullptr, nullptr, nullptr);
  engine->AddPeer(meta->InfoHash(), ASeedIP, ASeedPort, Net::TIPVersion::IPv4);
  // The clock starts with the seeder connected, as the anchor's does.
  WaitFor([&] {
    for (const auto& peer : seeding->GetPeers())
      if (peer->GetConnectionEstablished()) return true;
    return false;
  });
  TFigures figures;
  {
    VLC::TPlayerStream stream;
    VLC::TVLCPlayer player({"--aout=dummy"});
    stream.Attach(player);
    const TSource source(player);
    const auto received = [&] {
      uint64_t bytes = 0;
      for (const auto& peer : seeding->GetPeers()) bytes += peer->GetPayloadRecv();
      return bytes;
    };
    figures = Measure(player, static_cast<int64_t>(file->GetFileSize()), [&] { stream.Play(player, file); }, source,
                      received);
    stream.Play(player, nullptr);
  }
  engine->RemoveSeeding(meta->InfoHash(), true);
  engine->Stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  VLC::TVLCPlayer::AddOwnModules();
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s TORRENT MEDIA_FILE SEED_IP SEED_PORT RATE\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double rate = std::stod(argv[5]);
  try {
    const TFigures disk = FromDisk(argv[2]);
    std::printf("%-22s %7.3f s to the first frame, %7.3f s from a seek to 80 %% to its first frame\n",
                "libVLC from disk:", disk.Start, disk.Seek);
    const TFigures streamed = Streamed(argv[1], argv[3], static_cast<uint16_t>(std::stoi(argv[4])));
    Bench::PrintPlaybackFigure("streamed, first frame:", streamed.Start, streamed.StartBytes, rate, disk.Start);
    Bench::PrintPlaybackFigure("streamed, seek to 80%:", streamed.Seek, streamed.SeekBytes, rate, disk.Seek);
    // Before its first byte the time is the seeder's: its ticks, unchoke and rate limiter, which the floor
    // leaves out and which any client waits for.
    if (streamed.Start >= 0 && streamed.FirstData >= 0)
      std::printf("%-28s %7.3f s to the first frame (the first byte came %.3f s after the start); goal %6.3f s\n",
                  "streamed, from 1st byte:", streamed.Start - streamed.FirstData, streamed.FirstData,
                  disk.Start + 1.5 * static_cast<double>(streamed.StartBytes) / rate);
    std::printf("RESULT first=%.3f seek=%.3f\n", streamed.Start, streamed.Seek);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_player: %s\n", error.what());
    return 1;
  }
  return 0;
}
