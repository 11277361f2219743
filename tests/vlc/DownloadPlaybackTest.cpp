// Playing a file of a download of the application's download manager that does not run (the user paused
// it, or the downloads limit holds it back): the file plays, and once the player lets go the download is
// held back again as before.
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "Core.DownloadManager.h"
#include "PlayerLab.h"

using namespace PlayerLab;

namespace {

// Whether the download is held back as the case wants it: paused, or not active.
bool HeldBack(const Core::IDownload& ADownload, bool APaused) {
  const auto states = ADownload.States();
  return APaused ? states.Contains(Bittorrent::ssPaused) : !states.Contains(Bittorrent::ssActive);
}

void PlaysWhileHeldBack(bool APaused) {
  TestSupport::TTempDir dir;
  const auto engine = std::make_shared<Bittorrent::TBittorrent>(Basic::TUniString(), 0, EngineHost);
  engine->Start();
  if (!APaused) engine->SetDownloadsLimit(0);
  const auto manager = Core::TDownloadManager::Create((dir.Path() / "torrents").string(), engine);
  const Core::IDownloadPtr download =
      manager->AddTorrent(TLab::Get().TorrentFile().string(), (dir.Path() / "data").string());
  ASSERT_TRUE(download);
  if (APaused) download->Pause();
  ASSERT_TRUE(TestSupport::Eventually([&] { return HeldBack(*download, APaused); }));
  // The seeder is offered again and again, as a tracker would: a download that does not run keeps no peers.
  const std::jthread offer([&](std::stop_token AStop) {
    while (!AStop.stop_requested()) {
      engine->AddPeer(TLab::Get().MetaFile()->InfoHash(), SeedHost, SeedPort, Net::TIPVersion::IPv4);
      std::this_thread::sleep_for(200ms);
    }
  });
  const auto files = download->Files();
  ASSERT_EQ(files.size(), MediaFiles.size());
  const Core::IFilePtr clip = files.at(3);
  ASSERT_EQ(fs::path(clip->GetFullPath()).filename(), "d_clip.mkv");
  std::this_thread::sleep_for(500ms);
  for (const auto& file : files) ASSERT_EQ(file->GetPercentComplete(), 0) << "the held back download ran";

  {
    TEvents events;
    TPlayback playback;
    events.Attach(playback.Player);
    playback.Stream.Play(playback.Player, clip);
    EXPECT_TRUE(events.WaitFor([&] { return events.Frames() > 0; }))
        << "states " << int{download->States().ToByte()} << "; " << playback.Stream.GetLastError();
    playback.Stream.Play(playback.Player, nullptr);
  }
  EXPECT_TRUE(TestSupport::Eventually([&] { return HeldBack(*download, APaused); }))
      << "the download still runs after the player let go";
  manager->Delete(download, true);
}

}  // namespace

TEST(DownloadPlaybackTest, AFileOfAPausedDownloadPlays) {
  ENTER_PLAYER_LAB_OR_SKIP();
  PlaysWhileHeldBack(true);
}

TEST(DownloadPlaybackTest, AFileOfADownloadOverTheDownloadsLimitPlays) {
  ENTER_PLAYER_LAB_OR_SKIP();
  PlaysWhileHeldBack(false);
}
