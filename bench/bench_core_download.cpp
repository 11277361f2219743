// One torrent downloaded through the application's path: the download manager with its saved files over the
// engine, as the desktop program runs it. bench_throughput.sh times it beside zupget.
//
//   bench_core_download TORRENT DIR BIND_IP PORT PEER_IP:PEER_PORT
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "Bittorrent.Seeding.h"
#include "Core.DownloadManager.h"
#include "Net.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s TORRENT DIR BIND_IP PORT PEER_IP:PEER_PORT\n", argv[0]);
    return 2;
  }
  const std::string peer = argv[5];
  const size_t colon = peer.rfind(':');
  auto engine = std::make_shared<Bittorrent::TBittorrent>(Basic::TUniString(), static_cast<uint16_t>(std::atoi(argv[4])), argv[3]);
  auto manager = Core::TDownloadManager::Create((std::filesystem::path(argv[2]) / "torrents").string(), engine);
  engine->Start();
  // The download manager takes full folders only.
  Core::IDownloadPtr download = manager->AddTorrent(argv[1], std::filesystem::absolute(argv[2]).string());
  engine->AddPeer(download->InfoHash(), peer.substr(0, colon), static_cast<uint16_t>(std::atoi(peer.c_str() + colon + 1)),
                  Net::TIPVersion::IPv4);
  while (!download->States().Contains(Bittorrent::ssCompleted)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}
