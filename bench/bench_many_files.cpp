// Our side of the many-files benchmark (bench_many_files.sh): a torrent of many small files, complete on the
// disk. Prints, one line each, the time, the resident memory and the heap in use after:
//   load      reading the torrent file into its metainfo
//   check     adding it to an engine and checking every piece against the files
//   list      listing its files as the desktop's details do (path, size, progress, priority and whether
//             it exists, of each)
//   quit      destroying the engine
//
//   bench_many_files TORRENT FOLDER
#include <malloc.h>

#include <cstdio>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "Bittorrent.ISeeding.h"
#include "Bittorrent.MetaFile.h"
#include "Bittorrent.SeedingItem.h"
#include "Bittorrent.h"

namespace {

// The heap held in use: unlike the resident size, it drops when a large transient structure is freed (the
// allocator keeps the pages).
double HeapInUseMiB() { return static_cast<double>(mallinfo2().uordblks) / (1024 * 1024); }

void Report(const char* APhase, const Bench::TStopwatch& AWatch, const std::string& AWhat) {
  std::printf("%-5s %8.2f s  %6.2f CPU-s  resident %7.1f MiB  heap %7.1f MiB  %s\n", APhase, AWatch.Seconds(),
              AWatch.CpuSeconds(), Bench::ResidentMiB(), HeapInUseMiB(), AWhat.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TORRENT FOLDER\n", argv[0]);
    return 2;
  }
  const Bench::TStopwatch loading;
  const Bittorrent::IMetaFilePtr meta = Bittorrent::TMetafile::FromFile(argv[1]);
  Report("load", loading, std::to_string(meta->FilesCount()) + " files, " + std::to_string(meta->PiecesCount()) + " pieces");

  const Bench::TStopwatch checking;
  auto engine = std::make_shared<Bittorrent::TBittorrent>(Basic::TUniString(), 0, "127.0.0.1");
  engine->SetLocalDiscovery(false);
  const Bittorrent::ISeedingPtr seeding = engine->AddTorrent(meta, argv[2]);
  engine->Start();
  for (;;) {
    const auto states = seeding->GetStates();
    if (!states.Contains(Bittorrent::ssChecking) &&
        (states.Contains(Bittorrent::ssCompleted) || !seeding->GetLastError().empty()))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Report("check", checking,
          seeding->GetLastError().empty() ? std::to_string(seeding->GetBitField().CheckedCount()) + " pieces present"
                                          : "failed: " + seeding->GetLastError());

  const Bench::TStopwatch listing;
  uint64_t bytes = 0;
  double progress = 0;
  size_t names = 0;
  size_t normal = 0;
  size_t existing = 0;
  for (const Bittorrent::ISeedingItemPtr& item : seeding->GetItems()) {
    names += item->GetFullPath().size();
    bytes += item->GetFileSize();
    progress += item->GetPercentComplete();
    normal += item->GetPriority() == Bittorrent::fpNormal;
    existing += item->GetIsExists();
  }
  Report("list", listing, std::to_string(bytes) + " bytes, mean progress " +
                              std::to_string(progress / std::max(meta->FilesCount(), 1)) + ", " +
                              std::to_string(normal) + " of normal priority, " + std::to_string(existing) + " existing, " +
                              std::to_string(names) + " path bytes");

  const Bench::TStopwatch quitting;
  engine.reset();
  Report("quit", quitting, "");
  return 0;
}
