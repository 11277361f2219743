// The Downloads page with many downloads (default 1,000; the first argument sets another number): the time
// until every download has its entry in the list, the longest time the window's thread was held at once
// meanwhile and while the full list refreshes, and the time one deletion takes. Results are printed, never
// asserted. It runs the real window on folders of its own; run it inside a private network namespace
// (bench/bench_desktop.sh does).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "Core.DownloadManager.h"
#include "Core.Settings.h"
#include "Forms.Main.h"
#include "Frames.Downloads.h"
#include "Frames.SeedingItem.h"
#include "Frames.Style.h"
#include "TorrentBuilder.h"
#include "language.h"

namespace {

using TClock = std::chrono::steady_clock;

double MSecSince(TClock::time_point AStart) {
  return std::chrono::duration<double, std::milli>(TClock::now() - AStart).count();
}

// The UI thread's own CPU time: unlike the wall clock it does not count the time the machine gave to other
// processes.
double ThreadCpuMSec() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// A timer that asks to run every millisecond: between two of its turns the thread was busy with something
// else. The longest such stretch is measured on the wall clock and in the thread's CPU time.
class THeartbeat {
public:
  THeartbeat() {
    FTimer.setInterval(1);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Beat(); });
  }
  void Start() {
    FLongestWall = FLongestCpu = 0;
    FLastWall = TClock::now();
    FLastCpu = ThreadCpuMSec();
    FTimer.start();
  }
  // "W ms (C ms of CPU)".
  std::string Longest() {
    Beat();
    char text[80];
    std::snprintf(text, sizeof text, "%.1f ms of CPU (%.1f ms on the wall clock)", FLongestCpu, FLongestWall);
    return text;
  }

private:
  QTimer FTimer;
  TClock::time_point FLastWall;
  double FLastCpu = 0;
  double FLongestWall = 0, FLongestCpu = 0;

  void Beat() {
    const double cpu = ThreadCpuMSec();
    FLongestWall = std::max(FLongestWall, MSecSince(FLastWall));
    FLongestCpu = std::max(FLongestCpu, cpu - FLastCpu);
    FLastWall = TClock::now();
    FLastCpu = cpu;
  }
};

void RunUntil(const std::function<bool()>& APredicate, int ASeconds) {
  const auto start = TClock::now();
  while (!APredicate() && MSecSince(start) < ASeconds * 1000.0) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

std::filesystem::path PrepareUser() {
  char pattern[] = "/tmp/bench-list.XXXXXX";
  const std::filesystem::path home = mkdtemp(pattern);
  for (const char* folder : {"appdata/Vimu", "profile/Downloads", "all", "data", "state", "config", "cache", "torrents"})
    std::filesystem::create_directories(home / folder);
  std::filesystem::permissions(home / "cache", std::filesystem::perms::owner_all);
  for (auto [name, folder] : {std::pair{"APPDATA", "appdata"}, {"USERPROFILE", "profile"}, {"ALLUSERSPROFILE", "all"},
                              {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"}, {"XDG_CONFIG_HOME", "config"},
                              {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "cache"}})
    setenv(name, (home / folder).c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("VIMU_UPDATE_URL", "https://127.0.0.1:1/update", 1);
  std::FILE* settings = std::fopen((home / "appdata/Vimu/settings.json").c_str(), "w");
  std::fputs("{\"EnableUPnP\":\"False\",\"EnableDHT\":\"False\",\"ListenPort\":\"7005\"}", settings);
  std::fclose(settings);
  return home;
}

}  // namespace

int main(int argc, char* argv[]) {
  const int count = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 1000;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::filesystem::path home = PrepareUser();
  int result = 0;
  {
    QApplication application(argc, argv);
    Frames::ApplyStyle(application);
    Frames::InstallTranslator();
    Forms::TfrmMain window;
    window.show();
    Core::IDownloadManager& manager = *window.VimuCore()->DownloadManager();
    const std::string folder = (home / "profile/Downloads").string();
    // Torrents whose data is absent: a few run, the rest wait for the downloads limit.
    auto start = TClock::now();
    for (int i = 0; i < count; ++i) {
      const auto torrent = TestSupport::TTorrentBuilder(16384)
                               .AddFile("download " + std::to_string(i) + ".mkv", TestSupport::TTorrentBuilder::RandomContent(50000, i))
                               .SingleFile()
                               .Announce("http://127.0.0.1:1/announce");
      const std::string file = (home / "torrents" / (std::to_string(i) + ".torrent")).string();
      std::FILE* out = std::fopen(file.c_str(), "wb");
      const std::string bytes = torrent.Bytes().AsAnsiString();
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      std::fclose(out);
      manager.AddTorrent(file, folder);
    }
    std::printf("adding %d torrents to the download manager: %.0f ms\n", count, MSecSince(start));

    Frames::TfrDownloads& page = window.DownloadsPage();
    THeartbeat heartbeat;
    heartbeat.Start();
    start = TClock::now();
    window.ShowDownloadsPage(nullptr);
    RunUntil([&] { return page.Entries().size() == static_cast<size_t>(count) && page.IsListShown(); }, 120);
    const double listed = MSecSince(start);
    const bool complete = page.Entries().size() == static_cast<size_t>(count);
    std::printf("%d downloads listed after %.0f ms%s; the window's thread busy at most %s at once meanwhile\n",
                static_cast<int>(page.Entries().size()), listed, complete ? "" : " (not all: gave up)",
                heartbeat.Longest().c_str());

    // The full list as the window refreshes it every 500 ms, and the refresh itself.
    heartbeat.Start();
    RunUntil([] { return false; }, 3);
    const std::string held = heartbeat.Longest();
    double longestRefresh = 0;
    for (int i = 0; i < 10; ++i) {
      const double refresh = ThreadCpuMSec();
      page.RefreshInfo();
      longestRefresh = std::max(longestRefresh, ThreadCpuMSec() - refresh);
    }
    std::printf("the full list for 3 s: the window's thread busy at most %s at once; one refresh of the list at most "
                "%.1f ms of CPU\n", held.c_str(), longestRefresh);

    // One deletion without a question, from the middle of the list.
    window.VimuCore()->Settings()->SetConfirmDeletion(false);
    const Core::IDownloadPtr victim = manager.GetDownloads()[count / 2];
    const double deletion = ThreadCpuMSec();
    page.AskDeletion(victim);
    std::printf("deleting one of %d downloads from the list: %.1f ms of CPU, %d entries left\n", count, ThreadCpuMSec() - deletion,
                static_cast<int>(page.Entries().size()));
    result = complete ? 0 : 1;
  }
  std::error_code error;
  std::filesystem::remove_all(home, error);
  return result;
}
