// Our side of the scale benchmark (bench_scale.sh): one engine holding TORRENTS torrents of 256 KiB (16 KiB
// pieces), the first half complete on the disk (seeding, no peers), the second half missing and downloaded
// from SEEDERS (HOST:PORT,HOST:PORT,..., sessions that each seed them all), one peer each, the downloads
// given to the seeders in turn. Prints, one line each:
//   add       the time to add every torrent and check the seeding half, and the resident memory after it
//   idle      CPU per second over IDLE seconds with no peer, and the resident memory
//   busy      the time until every download completed, CPU per second meanwhile, the most peers at once and
//             the highest resident memory (with a progress line every 10 s while it lasts)
//   quit      the time to destroy the engine
// It writes the torrents as FOLDER/seed/N.torrent and FOLDER/get/N.torrent, the seeding half's files below
// FOLDER/data and the other half's below FOLDER/seeder-data (for the seeders), then waits for a line on its
// standard input (the seeder starts meanwhile) before it starts; the downloads go to FOLDER/get-data.
//
//   bench_scale_engine FOLDER ADDRESS SEEDERS [TORRENTS] [IDLE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "Bittorrent.ISeeding.h"
#include "Bittorrent.Peer.h"
#include "Bittorrent.h"
#include "TorrentBuilder.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t PieceLength = 16 * 1024;
constexpr size_t TorrentBytes = 256 * 1024;

void WriteTorrent(const TestSupport::TTorrentBuilder& ATorrent, const fs::path& APath) {
  const Basic::TUniString bytes = ATorrent.Bytes();
  std::ofstream(APath, std::ios::binary).write(reinterpret_cast<const char*>(bytes.Data()), bytes.Len());
}

size_t CompletedCount(const Bittorrent::IBittorrent& AEngine) {
  size_t completed = 0;
  for (const auto& [hash, seeding] : AEngine.GetSeedings()) {
    const auto states = seeding->GetStates();
    if (states.Contains(Bittorrent::ssCompleted) && !states.Contains(Bittorrent::ssChecking)) ++completed;
  }
  return completed;
}

// The peers of every transfer, and those of them whose handshake is done.
std::pair<int32_t, int32_t> PeerCounts(const Bittorrent::IBittorrent& AEngine) {
  std::pair<int32_t, int32_t> counts;
  for (const auto& [hash, seeding] : AEngine.GetSeedings())
    for (const auto& peer : seeding->GetPeers()) {
      ++counts.first;
      if (peer->GetConnectionEstablished()) ++counts.second;
    }
  return counts;
}

std::pair<std::string, uint16_t> HostAndPort(const std::string& AAddress) {
  const size_t colon = AAddress.rfind(':');
  return {AAddress.substr(0, colon), static_cast<uint16_t>(std::atoi(AAddress.substr(colon + 1).c_str()))};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FOLDER ADDRESS SEEDERS [TORRENTS] [IDLE]\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  const std::string address = argv[2];
  std::vector<std::pair<std::string, uint16_t>> seeders;
  std::istringstream list(argv[3]);
  for (std::string item; std::getline(list, item, ',');) seeders.push_back(HostAndPort(item));
  const size_t torrents = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1000;
  const int idleSeconds = argc > 5 ? std::atoi(argv[5]) : 20;

  std::vector<Bittorrent::IMetaFilePtr> metas;
  fs::create_directories(folder / "seed");
  fs::create_directories(folder / "get");
  for (size_t i = 0; i < torrents; ++i) {
    const bool seeding = i < torrents / 2;
    const std::string name = "scale" + std::to_string(i);
    const auto torrent = TestSupport::TTorrentBuilder(PieceLength).Name(name).AddFile(
        "data.bin", TestSupport::TTorrentBuilder::RandomContent(TorrentBytes, static_cast<uint32_t>(i + 1)));
    torrent.WriteFiles(folder / (seeding ? "data" : "seeder-data") / name);
    WriteTorrent(torrent, folder / (seeding ? "seed" : "get") / (std::to_string(i) + ".torrent"));
    metas.push_back(torrent.MetaFile());
  }
  std::printf("WRITTEN\n");
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);

  const double start = Bench::ResidentMiB();
  auto engine = std::make_shared<Bittorrent::TBittorrent>(Basic::TUniString(), 0, address);
  engine->SetLocalDiscovery(false);
  engine->SetDownloadsLimit(static_cast<int32_t>(torrents));
  const Bench::TStopwatch adding;
  for (size_t i = 0; i < torrents; ++i)
    engine->AddTorrent(metas[i], (folder / (i < torrents / 2 ? "data" : "get-data")).string());
  engine->Start();
  while (CompletedCount(*engine) < torrents / 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("add   %zu torrents in %.2f s; resident %.1f MiB (%.1f KiB a torrent)\n", torrents, adding.Seconds(),
              Bench::ResidentMiB(), (Bench::ResidentMiB() - start) * 1024 / static_cast<double>(torrents));
  std::fflush(stdout);

  std::this_thread::sleep_for(std::chrono::seconds(2));  // the start settles
  const Bench::TStopwatch idle;
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  std::printf("idle  %.4f CPU-s per s over %d s; resident %.1f MiB\n", idle.CpuSeconds() / idle.Seconds(), idleSeconds,
              Bench::ResidentMiB());
  std::fflush(stdout);

  const double beforePeers = Bench::ResidentMiB();
  const Bench::TStopwatch busy;
  for (size_t i = torrents / 2; i < torrents; ++i) {
    const auto& [host, port] = seeders[i % seeders.size()];
    engine->AddPeer(metas[i]->InfoHash(), host, port, Net::TIPVersion::IPv4);
  }
  int32_t mostPeers = 0;
  double mostResident = 0;
  double lastProgress = 0;
  for (size_t completed = 0; (completed = CompletedCount(*engine)) < torrents && busy.Seconds() < 600;) {
    const auto [peers, connected] = PeerCounts(*engine);
    mostPeers = std::max(mostPeers, connected);
    mostResident = std::max(mostResident, Bench::ResidentMiB());
    if (busy.Seconds() - lastProgress >= 10) {
      lastProgress = busy.Seconds();
      std::printf("      %.0f s: %zu of %zu downloads completed; %d peers, %d of them connected\n", lastProgress,
                  completed - torrents / 2, torrents - torrents / 2, peers, connected);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("busy  %zu downloads in %.2f s, %.3f CPU-s per s; %d peers at most; resident at most %.1f MiB "
              "(%.1f KiB a peer)\n",
              torrents - torrents / 2, busy.Seconds(), busy.CpuSeconds() / busy.Seconds(), mostPeers, mostResident,
              mostPeers > 0 ? (mostResident - beforePeers) * 1024 / mostPeers : 0.0);
  std::fflush(stdout);

  const Bench::TStopwatch quitting;
  engine.reset();
  std::printf("quit  %.2f s\n", quitting.Seconds());
  return 0;
}
