// Our side of the scale benchmark (bench_scale.sh): one engine holding TORRENTS torrents of 256 KiB (16 KiB
// pieces), the first half complete on the disk (seeding, no peers), the second half missing and downloaded
// from SEEDER (HOST:PORT, a session that seeds them all), one peer each. Prints, one line each:
//   add       the time to add every torrent and check the seeding half, and the resident memory after it
//   idle      CPU per second over IDLE seconds with no peer, and the resident memory
//   busy      the time until every download completed, CPU per second meanwhile, the most peers at once and
//             the highest resident memory
//   quit      the time to destroy the engine
// It writes the torrents as FOLDER/seed/N.torrent and FOLDER/get/N.torrent, the seeding half's files below
// FOLDER/data and the other half's below FOLDER/seeder-data (for SEEDER), then waits for a line on its
// standard input (the seeder starts meanwhile) before it starts; the downloads go to FOLDER/get-data.
//
//   bench_scale_engine FOLDER ADDRESS SEEDER [TORRENTS] [IDLE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Bittorrent.ISeeding.h"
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

bool AllCompleted(const Bittorrent::IBittorrent& AEngine, size_t AFrom) {
  const auto seedings = AEngine.GetSeedings();
  size_t completed = 0;
  for (const auto& [hash, seeding] : seedings) {
    const auto states = seeding->GetStates();
    if (states.Contains(Bittorrent::ssCompleted) && !states.Contains(Bittorrent::ssChecking)) ++completed;
  }
  return completed >= AFrom;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FOLDER ADDRESS SEEDER [TORRENTS] [IDLE]\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  const std::string address = argv[2];
  const std::string seeder = argv[3];
  const size_t torrents = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1000;
  const int idleSeconds = argc > 5 ? std::atoi(argv[5]) : 20;
  const std::string seederHost = seeder.substr(0, seeder.rfind(':'));
  const auto seederPort = static_cast<uint16_t>(std::atoi(seeder.substr(seeder.rfind(':') + 1).c_str()));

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
  while (!AllCompleted(*engine, torrents / 2)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
  size_t i = 0;
  for (const auto& meta : metas)
    if (i++ >= torrents / 2) engine->AddPeer(meta->InfoHash(), seederHost, seederPort, Net::TIPVersion::IPv4);
  int32_t mostPeers = 0;
  double mostResident = 0;
  while (!AllCompleted(*engine, torrents) && busy.Seconds() < 600) {
    int32_t peers = 0;
    for (const auto& [hash, seeding] : engine->GetSeedings()) peers += seeding->GetPeersCount();
    mostPeers = std::max(mostPeers, peers);
    mostResident = std::max(mostResident, Bench::ResidentMiB());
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
