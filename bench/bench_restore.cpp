// Restoring the download list: a working folder of 200 saved downloads, half of them complete 100 MiB
// torrents (sparse files of the right size) and half magnet links still waiting for metadata. Prints the
// time and CPU until the list is back, and whether any complete download was checked again.
//
//   build/bench/bench_restore [ENTRIES]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "BenchSupport.h"
#include "Basic.Bencoding.h"
#include "Basic.Sha1.h"
#include "Bittorrent.Bitfield.h"
#include "Bittorrent.Seeding.h"
#include "Core.DownloadManager.h"

namespace fs = std::filesystem;

namespace {


void Write(const fs::path& APath, const std::string& ABytes) { std::ofstream(APath, std::ios::binary) << ABytes; }

// A saved complete download of one 100 MiB file in 1 MiB pieces; the data is a sparse file.
void SaveComplete(const fs::path& ATorrents, const fs::path& ADownloads, int AIndex) {
  constexpr int32_t Pieces = 100, PieceLength = 1 << 20;
  const std::string name = "video" + std::to_string(AIndex);
  auto info = Basic::BencodedDictionary(true);
  info->Add("length", Basic::BencodedInteger(int64_t{Pieces} * PieceLength));
  info->Add("name", Basic::BencodedString(name + ".mkv"));
  info->Add("piece length", Basic::BencodedInteger(PieceLength));
  info->Add("pieces", Basic::BencodedString(Basic::TUniString::FromRandom(20 * Pieces)));
  const Basic::TUniString metadata = info->Encode();
  const std::string base = (ATorrents / Basic::Sha1(metadata).ToHexString()).string() + ".";
  Write(base + "torrent", std::string(metadata.AsView()));
  Write(base + "path", ADownloads.string());
  Write(base + "dname", name);
  Bittorrent::TBitField bits(Pieces);
  for (int32_t i = 0; i < Pieces; ++i) bits.SetBits(i, true);
  Write(base + "bitfield", std::string(bits.ToUniString().AsView()));
  Write(base + "status", std::string{static_cast<char>(Bittorrent::TSeedingStates{Bittorrent::ssHaveMetadata,
                                                                                  Bittorrent::ssCompleted}.ToByte()), 0, 0, 0});
  fs::create_directories(ADownloads / name);
  std::ofstream(ADownloads / name / (name + ".mkv"));
  fs::resize_file(ADownloads / name / (name + ".mkv"), uintmax_t{Pieces} * PieceLength);
}

void SaveMagnet(const fs::path& ATorrents, const fs::path& ADownloads) {
  const std::string hash = Basic::TUniString::FromRandom(20).ToHexString();
  const std::string base = (ATorrents / hash).string() + ".";
  Write(base + "magnet", "magnet:?xt=urn:btih:" + hash + "&dn=waiting");
  Write(base + "path", ADownloads.string());
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 200;
  const fs::path root = fs::temp_directory_path() / ("bench-restore-" + std::to_string(getpid()));
  const fs::path torrents = root / "torrents", downloads = root / "downloads";
  fs::create_directories(torrents);
  for (int i = 0; i < entries / 2; ++i) SaveComplete(torrents, downloads, i);
  for (int i = entries / 2; i < entries; ++i) SaveMagnet(torrents, downloads);

  const Bench::TStopwatch clock;
  // Port 0 and no start: only the restoring is measured, nothing is announced.
  auto engine = std::make_shared<Bittorrent::TBittorrent>(Basic::TUniString(), 0, "127.0.0.1");
  auto manager = Core::TDownloadManager::Create(torrents.string(), engine);
  const double took = clock.Seconds(), cpu = clock.CpuSeconds();
  int complete = 0, checking = 0;
  for (const Core::IDownloadPtr& download : manager->GetDownloads()) {
    const Bittorrent::TSeedingStates states = download->States();
    complete += states.Contains(Bittorrent::ssCompleted);
    checking += states.Contains(Bittorrent::ssChecking);
  }
  std::printf("restore: %zu downloads (%d complete, %d checking again) in %.3f s wall, %.3f CPU-s\n",
              manager->GetDownloads().size(), complete, checking, took, cpu);
  manager.reset();
  engine.reset();
  fs::remove_all(root);
  return 0;
}
