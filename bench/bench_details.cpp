// The file list of the download details with a torrent of many files (10,000 by default): the longest time
// the UI thread is busy in one step of the event loop (a heartbeat timer measures the gaps between its
// turns), and the time until every file is listed, the batch entry clicked as soon as it shows, as a
// user would. The same for a search that matches every tenth file, the time to empty the full list, and
// the comment tab with 2,000 comments.
// The window is painted on the offscreen platform. The engine listens on loopback: run it inside a
// private network namespace.
//
//   unshare -n sh -c 'ip link set lo up; build/bench/bench_details [FILES]'
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>

#include "BenchSupport.h"
#include "Bittorrent.Seeding.h"
#include "Bittorrent.h"
#include "Core.DownloadManager.h"
#include "Frames.Comments.h"
#include "Frames.Files.ShowMore.h"
#include "Frames.Files.h"
#include "Frames.Search.h"
#include "Frames.SeedingDetails.h"
#include "Frames.Style.h"
#include "TorrentBuilder.h"
#include "language.h"

namespace {

// The longest gap between two turns of a timer that runs on every pass of the event loop.
class THeartbeat {
public:
  THeartbeat() {
    FTimer.setInterval(0);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      const qint64 now = FClock.nsecsElapsed();
      FLongest = std::max(FLongest, now - FLast);
      FLast = now;
    });
    FClock.start();
    FTimer.start();
  }
  void Reset() {
    FLast = FClock.nsecsElapsed();
    FLongest = 0;
  }
  double LongestMSec() const { return std::max(FLongest, FClock.nsecsElapsed() - FLast) / 1e6; }

private:
  QTimer FTimer;
  QElapsedTimer FClock;
  qint64 FLast = 0;
  qint64 FLongest = 0;
};

struct TRun {
  double TotalMSec;
  double FirstBatchMSec;
  double LongestStepMSec;
  int Clicks;
};

// Runs the event loop until AListed entries are listed and nothing more is coming, clicking every batch
// entry as it shows.
TRun ListAll(Frames::TfrFiles& AFiles, THeartbeat& AHeartbeat, size_t AListed, const std::function<void()>& AStart) {
  TRun run{0, -1, 0, 0};
  QElapsedTimer clock;
  clock.start();
  AHeartbeat.Reset();
  AStart();
  while (AFiles.Listed().size() < AListed || AFiles.IsFilling() || AFiles.ShowMore()) {
    if (run.FirstBatchMSec < 0 && AFiles.Listed().size() >= std::min<size_t>(AListed, Frames::TfrFiles::BatchSize))
      run.FirstBatchMSec = clock.nsecsElapsed() / 1e6;
    if (Frames::TfrShowMore* more = AFiles.ShowMore()) {
      more->Click();
      ++run.Clicks;
    }
    QApplication::processEvents();
  }
  run.TotalMSec = clock.nsecsElapsed() / 1e6;
  run.LongestStepMSec = AHeartbeat.LongestMSec();
  return run;
}

void Print(const char* AName, size_t AListed, const TRun& ARun) {
  std::printf("%-28s %6zu files listed in %8.1f ms (first batch %6.1f ms, %3d clicks), longest UI step %6.1f ms\n", AName,
              AListed, ARun.TotalMSec, ARun.FirstBatchMSec, ARun.Clicks, ARun.LongestStepMSec);
}

}  // namespace

int main(int argc, char* argv[]) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  Frames::ApplyStyle(application);
  Frames::InstallTranslator();
  Core::TLang::LoadLanguages();

  Bench::TTempFolder folder;
  TestSupport::TTorrentBuilder torrent(1 << 20);
  torrent.Name("series").Announce("http://127.0.0.1:1/announce");
  for (int i = 0; i < count; ++i)
    torrent.AddFile("season " + std::to_string(i / 100 + 1) + "/episode " + std::to_string(i) + (i % 10 == 0 ? ".mkv" : ".srt"),
                    "x");
  const auto torrentFile = folder.Path() / "series.torrent";
  std::ofstream(torrentFile, std::ios::binary) << torrent.Bytes().AsAnsiString();
  auto engine = std::make_shared<Bittorrent::TBittorrent>(Basic::TUniString(), 7011, "127.0.0.1");
  auto manager = Core::TDownloadManager::Create((folder.Path() / "torrents").string(), engine);
  engine->Start();
  const Core::IDownloadPtr download = manager->AddTorrent(torrentFile.string(), (folder.Path() / "downloads").string());

  Frames::TfrSeedingDetails details;
  details.resize(1038, 460);
  details.show();
  THeartbeat heartbeat;
  Frames::TfrFiles& files = details.Files();
  std::printf("a torrent of %d files in the details\n", count);
  Print("all files", static_cast<size_t>(count),
            ListAll(files, heartbeat, static_cast<size_t>(count), [&] { details.SetDownload(download); }));

  QElapsedTimer clock;
  clock.start();
  details.SetDownload(nullptr);
  std::printf("%-28s %6d entries in %8.1f ms\n", "emptying the list", count, clock.nsecsElapsed() / 1e6);

  details.SetDownload(download);
  const size_t matches = static_cast<size_t>((count + 9) / 10);
  Print("search \"mkv\"", matches, ListAll(files, heartbeat, matches, [&] { details.Search().Edit().setText("mkv"); }));
  Print("search cleared", static_cast<size_t>(count),
        ListAll(files, heartbeat, static_cast<size_t>(count), [&] { details.Search().Edit().clear(); }));

  // Comments: as many as a download keeps, listed on the comment tab.
  constexpr int Comments = static_cast<int>(Bittorrent::TSeeding::MaxComments);
  for (int i = 0; i < Comments; ++i) download->LeaveComment("comment " + std::to_string(i), i % 6);
  while (download->CommentsCount() < Comments) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  Frames::TfrComments& comments = details.Comments();
  heartbeat.Reset();
  clock.restart();
  details.ShowTab(Frames::TfrSeedingDetails::tbComments);
  QApplication::processEvents();
  std::printf("%-28s %6zu listed, %zu rows made in %8.1f ms, longest UI step %6.1f ms\n", "comment list",
              comments.Listed().size(), comments.Items().size(), clock.nsecsElapsed() / 1e6, heartbeat.LongestMSec());
  details.SetDownload(nullptr);
  return 0;
}
