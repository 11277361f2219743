// The downloads limit as a queue: the order of adding decides which downloads move payload, exactly as
// many as the limit says do, a waiting or paused download moves none, and a change of the limit, a pause
// and a resume act at once. Our engine downloads four torrents from another engine of ours that seeds
// them slowly, in a private network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Bittorrent.Counter.h"
#include "Bittorrent.Seeding.h"
#include "Bittorrent.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using namespace std::chrono_literals;
using TestSupport::Eventually;

namespace {

constexpr const char* SeederAddress = "127.0.0.4";
constexpr const char* DownloaderAddress = "127.0.0.5";
constexpr int32_t PieceLength = 131072;
constexpr size_t TorrentSize = 96 * PieceLength;
// Slow enough that no download completes within the test.
constexpr int32_t SeederUploadLimit = 384 * 1024;
constexpr size_t Downloads = 4;

struct TStep {
  const char* What;
  std::function<void(IBittorrent& AEngine, const std::vector<ISeedingPtr>& ADownloads)> Do;
  std::set<size_t> Running;  // by order of adding
};

uint64_t Received(const ISeedingPtr& ASeeding) { return ASeeding->GetCounter()->GetTotalDownloaded(); }

}  // namespace

TEST(DownloadsLimitTest, TheOrderOfAddingDecidesWhichDownloadsMovePayload) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  TestSupport::TTempDir seederDir, downloaderDir;
  std::vector<TestSupport::TTorrentBuilder> torrents;
  for (size_t i = 0; i < Downloads; ++i)
    torrents.push_back(TestSupport::TTorrentBuilder(PieceLength).Name("t" + std::to_string(i)).AddFile(
        "data.bin", TestSupport::TTorrentBuilder::RandomContent(TorrentSize, static_cast<uint32_t>(i) + 31)));
  // Added against the order of their info hashes, which is the order of the engine's map.
  std::sort(torrents.begin(), torrents.end(),
            [](const auto& A, const auto& B) { return B.MetaFile()->InfoHash() < A.MetaFile()->InfoHash(); });

  auto seeder = std::make_shared<TBittorrent>(Basic::TUniString(), 0, SeederAddress);
  seeder->GetSpeedThrottler()->SetSendBytesPerSec(SeederUploadLimit);
  seeder->Start();
  for (const auto& torrent : torrents) {
    torrent.WriteFiles(seederDir.Path() / torrent.MetaFile()->Name());
    const ISeedingPtr seed = seeder->AddTorrent(torrent.MetaFile(), seederDir.Path().string());
    ASSERT_TRUE(Eventually([&] { return seed->GetStates().Contains(ssCompleted); }, 30s));
  }

  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, DownloaderAddress);
  engine->SetDownloadsLimit(2);
  engine->Start();
  std::vector<ISeedingPtr> downloads;
  for (const auto& torrent : torrents) {
    downloads.push_back(engine->AddTorrent(torrent.MetaFile(), downloaderDir.Path().string()));
    engine->AddPeer(downloads.back()->GetInfoHash(), SeederAddress, seeder->GetListenPort(), Net::TIPVersion::IPv4);
  }
  ASSERT_EQ(engine->GetQueue(), downloads);

  auto setLimit = [](int32_t ALimit) {
    return [ALimit](IBittorrent& AEngine, const std::vector<ISeedingPtr>&) { AEngine.SetDownloadsLimit(ALimit); };
  };
  const TStep steps[] = {
      {"two places: the first two added run", setLimit(2), {0, 1}},
      {"the limit lowered to one", setLimit(1), {0}},
      {"the limit raised to three", setLimit(3), {0, 1, 2}},
      {"the first paused: its place goes to the next", [](IBittorrent&, const auto& D) { D[0]->Pause(); }, {1, 2, 3}},
      {"the first resumed: it runs again and the last added waits", [](IBittorrent&, const auto& D) { D[0]->Resume(); },
       {0, 1, 2}},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    step.Do(*engine, downloads);
    auto shown = [&] {
      for (size_t i = 0; i < Downloads; ++i) {
        const TSeedingStates states = downloads[i]->GetStates();
        if (states.Contains(ssPaused)) continue;  // neither running nor waiting
        if (step.Running.contains(i) != states.Contains(ssActive)) return false;
      }
      return true;
    };
    // A functional bound, not a goal: the change acts at the loop's next pass.
    ASSERT_TRUE(Eventually(shown, 5s));
    // What was under way when a download lost its place is let through first.
    std::this_thread::sleep_for(500ms);
    std::array<uint64_t, Downloads> before{};
    for (size_t i = 0; i < Downloads; ++i) before[i] = Received(downloads[i]);
    std::this_thread::sleep_for(2s);
    for (size_t i = 0; i < Downloads; ++i) {
      if (step.Running.contains(i))
        EXPECT_GT(Received(downloads[i]), before[i]) << "download " << i << " should move payload";
      else
        EXPECT_EQ(Received(downloads[i]), before[i]) << "download " << i << " should move none; moved " << Received(downloads[i]) - before[i];
    }
  }
  for (const ISeedingPtr& download : downloads) EXPECT_FALSE(download->GetStates().Contains(ssCompleted));
}
