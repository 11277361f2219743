// The engine reports progress from its threads while it holds its locks; the manager's handlers must
// never wait for what the user's thread holds. Many rounds of adding, pausing, changing priorities and
// deleting while pieces complete, between two of our engines on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "Bittorrent.Seeding.h"
#include "Core.DownloadManager.h"
#include "CoreTestSupport.h"

using namespace CoreTest;
using namespace TestSupport;

namespace {

TEST(DownloadManagerStressTest, CommandsWhilePiecesCompleteNeverDeadlock) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  TTempDir dir;
  constexpr int Torrents = 3, Rounds = 12;
  std::vector<TTorrentBuilder> torrents;
  std::vector<fs::path> files;
  auto seeder = NewEngine(SeedPort, SeedHost);
  // Fresh torrents every round: the seeder black-lists a leecher that left one of its torrents.
  for (int i = 0; i < Torrents * Rounds; ++i) {
    const std::string name = "t" + std::to_string(i);
    // Small pieces: many completions, many callbacks.
    torrents.push_back(TTorrentBuilder(16384).Name(name).AddFile("a.bin", TTorrentBuilder::RandomContent(300000, i + 1))
                           .AddFile("b.bin", TTorrentBuilder::RandomContent(150000, i + 500)));
    torrents.back().WriteFiles(dir.Path() / "seed" / name);
    files.push_back(dir.Path() / (name + ".torrent"));
    WriteFile(files.back(), std::string(torrents.back().Bytes().AsView()));
    seeder->AddTorrent(torrents.back().MetaFile(), (dir.Path() / "seed").string());
  }
  seeder->SetDownloadsLimit(Torrents * Rounds);
  seeder->Start();
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [hash, seeding] : seeder->GetSeedings())
      if (!seeding->GetStates().Contains(Bittorrent::ssCompleted)) return false;
    return true;
  }, 60s)) << "the seeder did not finish checking its data";

  auto engine = NewEngine();
  auto manager = Core::TDownloadManager::Create((dir.Path() / "torrents").string(), engine);
  engine->Start();
  // A reader thread like the window's refresh: snapshots and figures all the time.
  std::jthread refresher([&](std::stop_token AStop) {
    while (!AStop.stop_requested()) {
      manager->Refresh();
      for (const Core::IDownloadPtr& download : manager->GetDownloads()) (void)download->TimeLeftText();
      std::this_thread::sleep_for(2ms);
    }
  });
  int completed = 0;
  for (int round = 0; round < Rounds; ++round) {
    const fs::path downloads = dir.Path() / ("dl" + std::to_string(round));
    std::vector<Core::IDownloadPtr> added;
    for (int i = round * Torrents; i < (round + 1) * Torrents; ++i) {
      added.push_back(manager->AddTorrent(files[i].string(), downloads.string()));
      engine->AddPeer(torrents[i].InfoHash(), SeedHost, SeedPort, Net::TIPVersion::IPv4);
    }
    for (int step = 0; step < 20; ++step) {
      for (const Core::IDownloadPtr& download : added) {
        if (step % 3 == 0) download->Pause();
        if (step % 3 == 1) download->Resume();
        for (const Core::IFilePtr& file : download->Files())
          file->SetPriority(step % 2 ? Bittorrent::fpHigh : Bittorrent::fpNormal);
        (void)manager->Find(download->InfoHash());
      }
      std::this_thread::sleep_for(5ms);
    }
    // Our seeder has no tracker to hand its address out again after a pause dropped the connection.
    for (const Core::IDownloadPtr& download : added) {
      download->Resume();
      engine->AddPeer(download->InfoHash(), SeedHost, SeedPort, Net::TIPVersion::IPv4);
    }
    // Half the rounds let pieces arrive for a while; the others delete at once.
    if (round % 2 == 0) std::this_thread::sleep_for(300ms);
    for (const Core::IDownloadPtr& download : added)
      completed += download->Files().empty() ? 0 : static_cast<int>(std::dynamic_pointer_cast<Core::TDownload>(download)
                                                                         ->Seeding()->GetBitField().CheckedCount());
    for (const Core::IDownloadPtr& download : added) EXPECT_TRUE(manager->Delete(download, round % 4 < 2));
    // Added again at once, a torrent is a new download of its own, not the transfer on its way out.
    Core::IDownloadPtr again = manager->AddTorrent(files[round * Torrents].string(), downloads.string());
    EXPECT_NE(again, added[0]);
    EXPECT_FALSE(again->States().Empty());
    EXPECT_TRUE(manager->Delete(again, true));
  }
  refresher.request_stop();
  refresher.join();
  EXPECT_TRUE(manager->GetDownloads().empty());
  // The commands met pieces completing: otherwise the test shows nothing.
  EXPECT_GT(completed, Torrents * Rounds);
}

}  // namespace
