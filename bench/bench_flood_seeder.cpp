// The seeding side of the flood benchmark (bench_flood.sh): one engine seeding TORRENTS torrents of SIZE_MB
// MiB each (256 KiB pieces, complete on the disk in FOLDER/data), listening on ADDRESS:PORT. It writes each
// torrent's file as FOLDER/N.torrent, prints READY once every torrent is checked and seeds, then seeds until
// its standard input ends. With FLOOD_LOG in its environment it logs at info to standard error.
//
//   bench_flood_seeder FOLDER ADDRESS PORT [TORRENTS] [SIZE_MB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "Bittorrent.ISeeding.h"
#include "Bittorrent.h"
#include "Common.Log.h"
#include "TorrentBuilder.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FOLDER ADDRESS PORT [TORRENTS] [SIZE_MB]\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  const std::string address = argv[2];
  const auto port = static_cast<uint16_t>(std::atoi(argv[3]));
  const int torrents = argc > 4 ? std::atoi(argv[4]) : 10;
  const int sizeMB = argc > 5 ? std::atoi(argv[5]) : 16;
  constexpr int32_t PieceLength = 256 * 1024;

  if (std::getenv("FLOOD_LOG")) {
    Common::Log().SetLevel(Common::TLogLevel::Info);
    Common::Log().SetSink(std::make_shared<Common::TStdErrLogSink>());
  }
  auto engine = std::make_shared<Bittorrent::TBittorrent>(Basic::TUniString(), port, address);
  engine->SetLocalDiscovery(false);
  for (int i = 0; i < torrents; ++i) {
    const auto torrent = TestSupport::TTorrentBuilder(PieceLength)
                             .Name("flood" + std::to_string(i))
                             .AddFile("data.bin", TestSupport::TTorrentBuilder::RandomContent(
                                                      static_cast<size_t>(sizeMB) << 20, static_cast<uint32_t>(i + 1)));
    torrent.WriteFiles(folder / "data" / ("flood" + std::to_string(i)));
    const Basic::TUniString bytes = torrent.Bytes();
    std::ofstream(folder / (std::to_string(i) + ".torrent"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.Data()), bytes.Len());
    engine->AddTorrent(torrent.MetaFile(), (folder / "data").string());
  }
  engine->Start();
  for (;;) {
    const auto seedings = engine->GetSeedings();
    if (std::all_of(seedings.begin(), seedings.end(), [](const auto& AEntry) {
          return AEntry.second->GetStates().Contains(Bittorrent::ssCompleted) &&
                 !AEntry.second->GetStates().Contains(Bittorrent::ssChecking);
        }))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("READY %d torrents of %d MiB\n", torrents, sizeMB);
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  engine.reset();
  return 0;
}
