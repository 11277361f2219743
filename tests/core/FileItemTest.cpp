// A file of a download that is still arriving, read as the player reads it: from a python3-libtorrent
// seeder held to a low rate, so that most of the file is missing while the test reads.
#include <gtest/gtest.h>

#include "Basic.Exceptions.h"
#include "Bittorrent.Seeding.h"
#include "Core.DownloadManager.h"
#include "CoreTestSupport.h"

using namespace CoreTest;
using namespace TestSupport;

namespace {

class FileItemTest : public testing::Test {
protected:
  static constexpr int32_t PieceLength = 65536;
  TSwarm FSwarm;
  TTorrentBuilder FTorrent = TTorrentBuilder(PieceLength)
                                 .Name("album")
                                 .AddFile("intro.txt", TTorrentBuilder::RandomContent(1000, 3))
                                 .AddFile("track.mp3", TTorrentBuilder::RandomContent(6 * 1024 * 1024 + 17, 4))
                                 .AddFile("cover.jpg", TTorrentBuilder::RandomContent(70000, 5));
  std::shared_ptr<Bittorrent::TBittorrent> FEngine;
  std::shared_ptr<Core::TDownloadManager> FManager;
  Core::IDownloadPtr FDownload;

  void SetUp() override {
    START_SWARM_OR_SKIP(FSwarm);
    const fs::path file = FSwarm.Seed(FTorrent, "album", 400 * 1024);
    FEngine = NewEngine();
    FManager = Core::TDownloadManager::Create((FSwarm.Dir.Path() / "torrents").string(), FEngine);
    FEngine->Start();
    FDownload = FManager->AddTorrent(file.string(), (FSwarm.Dir.Path() / "downloads").string());
    FEngine->AddPeer(FTorrent.InfoHash(), SeedHost, SeedPort, Net::TIPVersion::IPv4);
  }
  void TearDown() override {
    FManager.reset();
    FEngine.reset();
  }

  std::string Content(size_t AFile, int64_t AOffset, size_t ALength) const {
    return FTorrent.Files()[AFile].Content.substr(static_cast<size_t>(AOffset), ALength);
  }
};

TEST_F(FileItemTest, ReadsSeeksAndRequiresWhileTheFileArrives) {
  const std::vector<Core::IFilePtr> files = FDownload->Files();
  ASSERT_EQ(files.size(), 3u);
  const Core::IFilePtr track = files[1];
  EXPECT_EQ(track->GetFileSize(), FTorrent.Files()[1].Content.size());
  EXPECT_EQ(track->GetFolder(), "");
  EXPECT_EQ(track->GetPrevSibling(), files[0]);
  EXPECT_EQ(track->GetNextSibling(), files[2]);
  EXPECT_EQ(files[0]->GetPrevSibling(), nullptr);
  EXPECT_EQ(files[2]->GetNextSibling(), nullptr);

  track->Require(0, 300000);
  ASSERT_TRUE(Eventually([&] { return track->IsLoaded(0, 300000); }, 30s));
  std::string buffer(100000, '\0');
  EXPECT_EQ(track->Read(buffer.data(), 100000), 100000);
  EXPECT_EQ(buffer, Content(1, 0, 100000));
  EXPECT_EQ(track->Read(buffer.data(), 100000), 100000);
  EXPECT_EQ(buffer, Content(1, 100000, 100000));
  EXPECT_EQ(track->GetPosition(), 200000);
  track->Seek(0);
  EXPECT_EQ(track->Read(buffer.data(), 1000), 1000);
  EXPECT_EQ(buffer.substr(0, 1000), Content(1, 0, 1000));
  EXPECT_THROW(track->Seek(static_cast<int64_t>(track->GetFileSize()) + 1), Basic::EAssertionFailed);
}

TEST_F(FileItemTest, ARangeFarAheadArrivesBeforeThePiecesInBetween) {
  const Core::IFilePtr track = FDownload->Files()[1];
  const int64_t far = static_cast<int64_t>(track->GetFileSize()) - 200000;
  const int64_t middle = far / 2;
  ASSERT_TRUE(track->Require(far, 200000));
  ASSERT_TRUE(Eventually([&] { return track->IsLoaded(far, 200000); }, 30s));
  EXPECT_FALSE(track->IsLoaded(middle, PieceLength)) << "the pieces in between came first";
  std::string buffer(200000, '\0');
  EXPECT_EQ(track->Read(buffer.data(), far, 200000), 200000);
  EXPECT_EQ(buffer, Content(1, far, 200000));
  // Bytes that are not there yet are not handed out.
  EXPECT_LT(track->Read(buffer.data(), middle, 200000), 200000);
}

TEST_F(FileItemTest, PlayingAFileMakesItsDownloadRunAsLongAsItPlays) {
  using Bittorrent::ssActive;
  using Bittorrent::ssPaused;
  const Core::IFilePtr track = FDownload->Files()[1];
  // The limit keeps the download waiting; playback runs it all the same.
  FEngine->SetDownloadsLimit(0);
  ASSERT_TRUE(Eventually([&] { return !FDownload->States().Contains(ssActive); }, 10s));
  track->SetPlaying(true);
  ASSERT_TRUE(Eventually([&] { return FDownload->States().Contains(ssActive); }, 10s));
  // Waiting dropped the seeder; without a tracker, the test hands its address again.
  FEngine->AddPeer(FTorrent.InfoHash(), SeedHost, SeedPort, Net::TIPVersion::IPv4);
  track->Require(0, 100000);
  ASSERT_TRUE(Eventually([&] { return track->IsLoaded(0, 100000); }, 30s));
  track->SetPlaying(false);
  ASSERT_TRUE(Eventually([&] { return !FDownload->States().Contains(ssActive); }, 10s));

  // A paused download resumes while it plays and is paused again when playback ends.
  FEngine->SetDownloadsLimit(5);
  FDownload->Pause();
  ASSERT_TRUE(Eventually([&] { return FDownload->States().Contains(ssPaused); }, 10s));
  track->SetPlaying(true);
  ASSERT_TRUE(Eventually([&] { return !FDownload->States().Contains(ssPaused); }, 10s));
  // The pause dropped the seeder too (a paused download keeps no outgoing peers): the test hands it again.
  FEngine->AddPeer(FTorrent.InfoHash(), SeedHost, SeedPort, Net::TIPVersion::IPv4);
  track->Require(3000000, 100000);
  ASSERT_TRUE(Eventually([&] { return track->IsLoaded(3000000, 100000); }, 30s));
  track->SetPlaying(false);
  EXPECT_TRUE(Eventually([&] { return FDownload->States().Contains(ssPaused); }, 10s));
}

}  // namespace
