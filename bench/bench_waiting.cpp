// Idle cost of many waiting downloads: an engine with DOWNLOADS torrents (default 1,000), none of whose data
// is on the disk and none with peers, so that all but the downloads limit wait for a place. Prints the CPU
// the process uses per second of wall time once the start is over.
//
//   unshare -rn build/bench/bench_waiting [DOWNLOADS] [SECONDS]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "BenchSupport.h"
#include "Bittorrent.Seeding.h"
#include "Bittorrent.h"
#include "TorrentBuilder.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int downloads = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const fs::path root = fs::temp_directory_path() / ("bench-waiting-" + std::to_string(getpid()));
  fs::create_directories(root);
  // Port 0 on loopback, no trackers and no DHT: nothing leaves the machine.
  auto engine = std::make_shared<Bittorrent::TBittorrent>(Basic::TUniString(), 0, "127.0.0.1");
  for (int i = 0; i < downloads; ++i) {
    const auto torrent = TestSupport::TTorrentBuilder(16384)
                             .Name("waiting" + std::to_string(i))
                             .AddFile("data.bin", TestSupport::TTorrentBuilder::RandomContent(16384 * 4, i + 1));
    engine->AddTorrent(torrent.MetaFile(), root.string());
  }
  engine->Start();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the start settles
  const Bench::TStopwatch clock;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double used = clock.CpuSeconds();
  std::printf("%d waiting downloads (limit %d active), no peers: %.1f%% of a core over %d s\n", downloads,
              engine->GetDownloadsLimit(), used * 100 / seconds, seconds);
  engine.reset();
  fs::remove_all(root);
  return 0;
}
