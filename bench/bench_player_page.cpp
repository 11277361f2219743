// Playback through the Player page (the window's own page: reader, libVLC, the frames painted by the page
// or, on an X server with nothing over the picture, put on the window from memory shared with the server).
//
//   bench_player_page start TORRENT SEED_FOLDER SEED_IP SEED_PORT RATE
//     The time from handing the file to the page until the first frame reached the page's image, and
//     from "8" (a jump to 80 %) until the first frame from there: first for the complete file (the torrent
//     checked against SEED_FOLDER, which holds all of it: the page's and libVLC's own cost), then for the
//     file streamed from the seeder with nothing present, beside the floor (the bytes the reader handed
//     to libVLC until that frame divided by the seeder's rate).
//   bench_player_page tracks TORRENT FOLDER RUNS
//     For a complete file of two audio tracks (English first and the default, Russian second) in FOLDER:
//     the time from handing it to the page until its first frame, and until a frame has shown with the
//     preferred audio track selected in libVLC, with the interface in English (the default track is the
//     preferred one) and in Russian (the page switches to the second track in place, without a new
//     media); the median of RUNS plays each.
//   bench_player_page cpu TORRENT FOLDER SECONDS
//     The CPU time the process uses per second of playback of the complete file in FOLDER, the page shown
//     at the video's own size, measured over SECONDS of playback after the first two; with SERVER_PID set,
//     the X server's CPU time over the same span beside it.
//
// Run inside a private network namespace, on a display (Xvfb) or offscreen, by bench_player_page.sh.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include "BenchSupport.h"
#include "Bittorrent.h"
#include "Bittorrent.MetaFile.h"
#include "Bittorrent.Peer.h"
#include "Bittorrent.Seeding.h"
#include "Core.DownloadManager.FileItem.h"
#include "Frames.Player.h"
#include "Frames.Style.h"
#include "VLC.Player.h"
#include "language.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point AStart) { return std::chrono::duration<double>(TClock::now() - AStart).count(); }

// Runs the UI thread until APredicate holds; false after two minutes.
bool PumpUntil(const std::function<bool()>& APredicate) {
  for (const auto deadline = TClock::now() + 120s; TClock::now() < deadline;) {
    QApplication::processEvents();
    if (APredicate()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void PumpFor(std::chrono::milliseconds ATime) {
  const auto until = TClock::now() + ATime;
  PumpUntil([until] { return TClock::now() >= until; });
}

// The CPU seconds of process APid so far (user and system), from /proc; 0 without one.
double ProcessCpuSeconds(pid_t APid) {
  std::ifstream stat("/proc/" + std::to_string(APid) + "/stat");
  std::string line;
  if (APid <= 0 || !std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // After the name: the state is field 3, utime and stime fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A download of the torrent by an engine of its own, into AFolder.
class TDownload {
public:
  TDownload(const std::string& ATorrent, const std::string& AFolder) {
    FEngine = std::make_shared<Bittorrent::TBittorrent>(Basic::TUniString(), 0, "127.0.0.3");
    FEngine->Start();
    FMeta = Bittorrent::TMetafile::FromFile(ATorrent);
    FSeeding = FEngine->AddTorrent(FMeta, AFolder);
    File = std::make_shared<Core::TFile>(FSeeding->GetItems().at(0), nullptr, nullptr, nullptr);
  }
  ~TDownload() {
    File.reset();
    FEngine->Stop();
  }
  bool WaitChecked() {
    return PumpUntil([&] { return File->IsLoaded(0, static_cast<int64_t>(File->GetFileSize())); });
  }
  // Connects the seeder; the clock starts once it is connected.
  bool Connect(const std::string& AHost, uint16_t APort) {
    FEngine->AddPeer(FMeta->InfoHash(), AHost, APort, Net::TIPVersion::IPv4);
    return PumpUntil([&] {
      for (const auto& peer : FSeeding->GetPeers())
        if (peer->GetConnectionEstablished()) return true;
      return false;
    });
  }
  Core::IFilePtr File;

private:
  std::shared_ptr<Bittorrent::TBittorrent> FEngine;
  Bittorrent::IMetaFilePtr FMeta;
  Bittorrent::ISeedingPtr FSeeding;
};

struct TFigures {
  double Start = -1, Seek = -1;
  uint64_t StartBytes = 0, SeekBytes = 0;
};

// Hands AFile to the page and waits for its first frame; lets it play two seconds, presses "8" and waits
// for the first frame from there: one after the reader's cache reached 80 % of the file (a complete file
// is cached whole), with libVLC's clock near the target.
TFigures Measure(Frames::TfrPlayer& APage, const Core::IFilePtr& AFile) {
  TFigures figures;
  const auto delivered = [&] { return APage.Stream().GetStats().BytesDelivered; };
  const uint64_t frames = APage.FramesShown();
  uint64_t before = delivered();
  auto start = TClock::now();
  APage.SetFileItem(AFile);
  if (!PumpUntil([&] { return APage.FramesShown() > frames; })) return figures;
  figures.Start = SecondsSince(start);
  figures.StartBytes = delivered() - before;
  if (!PumpUntil([&] { return APage.Length() > 0; })) return figures;
  PumpFor(2s);
  const int64_t size = static_cast<int64_t>(AFile->GetFileSize());
  const int64_t target = APage.Length() * 8 / 10;
  before = delivered();
  start = TClock::now();
  APage.actT.at(8)->trigger();
  uint64_t seekFrames = 0;
  if (!PumpUntil([&] {
        const auto refill = APage.Stream().GetStats().LastRefill;
        if (seekFrames == 0 && refill.Offset + refill.Length > size * 8 / 10) seekFrames = APage.FramesShown();
        return seekFrames > 0 && APage.FramesShown() > seekFrames && APage.Player()->GetTime() >= target - 1000;
      }))
    return figures;
  figures.Seek = SecondsSince(start);
  figures.SeekBytes = delivered() - before;
  APage.ClosePlayer();
  return figures;
}

int Start(Frames::TfrPlayer& APage, char** AArgs) {
  const std::string torrent = AArgs[0], folder = AArgs[1], seedIP = AArgs[2];
  const auto seedPort = static_cast<uint16_t>(std::stoi(AArgs[3]));
  const double rate = std::stod(AArgs[4]);
  TFigures own;
  {
    TDownload complete(torrent, folder);
    if (!complete.WaitChecked()) {
      std::printf("the complete file was not found in %s\n", folder.c_str());
      return 1;
    }
    own = Measure(APage, complete.File);
  }
  std::printf("%-28s %7.3f s to the first frame, %7.3f s from \"8\" to its first frame\n", "page, complete file:",
              own.Start, own.Seek);
  const std::string scratch = (std::filesystem::temp_directory_path() / ("bench-page-" + std::to_string(getpid()))).string();
  TFigures streamed;
  {
    TDownload download(torrent, scratch);
    if (!download.Connect(seedIP, seedPort)) {
      std::printf("the seeder did not connect\n");
      return 1;
    }
    streamed = Measure(APage, download.File);
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  Bench::PrintPlaybackFigure("page streamed, first frame:", streamed.Start, streamed.StartBytes, rate, own.Start);
  Bench::PrintPlaybackFigure("page streamed, seek to 80%:", streamed.Seek, streamed.SeekBytes, rate, own.Seek);
  std::printf("RESULT first=%.3f seek=%.3f\n", streamed.Start, streamed.Seek);
  return 0;
}

double Median(std::vector<double> AValues) {
  if (AValues.empty()) return -1;
  std::sort(AValues.begin(), AValues.end());
  return AValues[AValues.size() / 2];
}

// The time until the first frame, and until a frame has shown with libVLC playing the audio track of
// ALanguage; negative when it did not come within two minutes.
std::pair<double, double> MeasureTrack(Frames::TfrPlayer& APage, const Core::IFilePtr& AFile,
                                       const std::string& ALanguage) {
  const uint64_t frames = APage.FramesShown();
  const auto start = TClock::now();
  double first = -1;
  APage.SetFileItem(AFile);
  const bool chosen = PumpUntil([&] {
    if (APage.FramesShown() == frames) return false;
    if (first < 0) first = SecondsSince(start);
    for (const VLC::TTrack& track : APage.Tracks(VLC::TTrackKind::Audio))
      if (track.Language == ALanguage) return APage.Player()->GetTrack(VLC::TTrackKind::Audio) == track.Id;
    return false;
  });
  const double withTrack = chosen ? SecondsSince(start) : -1;
  APage.ClosePlayer();
  return {first, withTrack};
}

int Tracks(Frames::TfrPlayer& APage, char** AArgs) {
  const std::string torrent = AArgs[0], folder = AArgs[1];
  const int runs = std::max(1, std::stoi(AArgs[2]));
  TDownload complete(torrent, folder);
  if (!complete.WaitChecked()) {
    std::printf("the complete file was not found in %s\n", folder.c_str());
    return 1;
  }
  struct TCase {
    const char* Interface;
    const char* Language;
    const char* What;
  };
  for (const TCase& c : {TCase{"EN", "eng", "the default track"}, TCase{"RU", "rus", "the second track"}}) {
    Core::SetLanguage(c.Interface);
    std::vector<double> first, withTrack;
    for (int run = 0; run < runs; ++run) {
      const auto [frame, track] = MeasureTrack(APage, complete.File, c.Language);
      first.push_back(frame);
      withTrack.push_back(track);
    }
    std::printf("page, preferred %s (%s): %7.3f s to the first frame, %7.3f s to a frame with it playing "
                "(median of %d)\n",
                c.Language, c.What, Median(first), Median(withTrack), runs);
  }
  return 0;
}

int Cpu(Frames::TfrPlayer& APage, char** AArgs) {
  const std::string torrent = AArgs[0], folder = AArgs[1];
  const int seconds = std::stoi(AArgs[2]);
  TDownload complete(torrent, folder);
  if (!complete.WaitChecked()) {
    std::printf("the complete file was not found in %s\n", folder.c_str());
    return 1;
  }
  APage.show();
  APage.SetFileItem(complete.File);
  if (!PumpUntil([&] { return APage.FramesShown() > 0; })) {
    std::printf("no frame within two minutes\n");
    return 1;
  }
  APage.resize(APage.VideoImage().size());
  PumpFor(2s);
  const char* serverPid = std::getenv("SERVER_PID");
  const pid_t server = serverPid ? static_cast<pid_t>(std::atoi(serverPid)) : 0;
  const double cpu = CpuSeconds(), serverCpu = ProcessCpuSeconds(server);
  const int64_t time = APage.Player()->GetTime();
  const uint64_t shown = APage.FramesShown(), displayed = APage.Player()->GetFramesDisplayed();
  const auto start = TClock::now();
  // The program's own event loop, as the window runs it: polling it would add the poller's cost.
  QEventLoop loop;
  QTimer::singleShot(std::chrono::seconds(seconds), &loop, &QEventLoop::quit);
  loop.exec();
  const double wall = SecondsSince(start);
  const double played = static_cast<double>(APage.Player()->GetTime() - time) / 1000;
  const double serverUsed = ProcessCpuSeconds(server) - serverCpu;
  std::printf("page, %dx%d: %.3f CPU s per second of playback, X server %.3f (%.1f s played in %.1f s); %.1f "
              "frames/s shown, %.1f frames/s from libVLC\n",
              APage.VideoImage().width(), APage.VideoImage().height(), (CpuSeconds() - cpu) / played,
              serverUsed / played, played, wall,
              static_cast<double>(APage.FramesShown() - shown) / played,
              static_cast<double>(APage.Player()->GetFramesDisplayed() - displayed) / played);
  APage.ClosePlayer();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  VLC::TVLCPlayer::AddOwnModules();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "start" && argc == 7) || ((mode == "cpu" || mode == "tracks") && argc == 5))) {
    std::fprintf(stderr,
                 "usage: %s start TORRENT SEED_FOLDER SEED_IP SEED_PORT RATE\n"
                 "       %s tracks TORRENT FOLDER RUNS\n"
                 "       %s cpu TORRENT FOLDER SECONDS\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  QApplication application(argc, argv);
  Frames::ApplyStyle(application);
  try {
    Frames::TfrPlayer page({"--aout=dummy"});
    if (!page.Available()) {
      std::printf("libVLC is not available\n");
      return 0;
    }
    page.resize(1038, 460);
    page.show();
    if (mode == "start") return Start(page, argv + 2);
    return mode == "tracks" ? Tracks(page, argv + 2) : Cpu(page, argv + 2);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_player_page: %s\n", error.what());
    return 1;
  }
}
