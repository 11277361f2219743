#pragma once
// What the core's tests share: a torrent seeded by a python3-libtorrent seeder and announced by a small
// HTTP tracker of our own, each at its own loopback address inside a private network namespace, and an
// engine of ours at a third address.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Bittorrent.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

namespace CoreTest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string Python = "/usr/bin/python3";  // the interpreter that has the libtorrent module
inline const std::string TrackerHost = "127.0.0.1";
inline constexpr uint16_t TrackerPort = 6970;
inline const std::string SeedHost = "127.0.0.2";
inline constexpr uint16_t SeedPort = 7102;
inline const std::string EngineHost = "127.0.0.3";
inline constexpr uint16_t EnginePort = 7103;

inline std::string ScriptPath(const std::string& AArea, const std::string& AName) {
  return TestSupport::SourceDir().string() + "/tests/" + AArea + "/scripts/" + AName;
}

inline std::string TrackerURL() { return "http://" + TrackerHost + ":" + std::to_string(TrackerPort) + "/announce"; }

// Our engine at its own loopback address.
inline std::shared_ptr<Bittorrent::TBittorrent> NewEngine(uint16_t APort = EnginePort, const std::string& AHost = EngineHost) {
  return std::make_shared<Bittorrent::TBittorrent>(Basic::TUniString(), APort, AHost);
}

// A swarm of one seeder and the tracker, for the torrents a test builds. Skips the test where a private
// network or libtorrent is missing.
class TSwarm {
public:
  TestSupport::TTempDir Dir;

  // Starts the tracker; every seeded torrent announces to it.
  bool Start(std::string* AWhy) {
    if (!TestSupport::EnterPrivateNetwork(AWhy)) return false;
    if (!TestSupport::HaveProgram(Python)) {
      *AWhy = "python3 with libtorrent is missing";
      return false;
    }
    FTracker = std::make_unique<TestSupport::TChildProcess>(
        std::vector<std::string>{Python, ScriptPath("core", "tracker.py"), TrackerHost, std::to_string(TrackerPort),
                                 TrackerLog().string()},
        Dir.Path() / "tracker.out");
    return TestSupport::WaitForTcpPort(TrackerHost, TrackerPort, 10s) || (*AWhy = "the tracker did not start", false);
  }

  fs::path TrackerLog() const { return Dir.Path() / "tracker.log"; }

  // Writes the torrent file (AName + ".torrent") and its data, and seeds it at SeedHost:SeedPort (one
  // seeder per swarm). The torrent must be a multi-file one named AName.
  fs::path Seed(const TestSupport::TTorrentBuilder& ATorrent, const std::string& AName, int64_t AUploadLimit = 0) {
    const fs::path data = Dir.Path() / "seed";
    ATorrent.WriteFiles(data / AName);
    const fs::path torrent = WriteTorrent(ATorrent, AName);
    std::vector<std::string> args{Python, ScriptPath("interop", "lt_seed.py"), torrent.string(), data.string(), SeedHost,
                                  std::to_string(SeedPort), (Dir.Path() / "seed.ready").string(), "--timeout", "600"};
    if (AUploadLimit > 0) args.insert(args.end(), {"--upload-limit", std::to_string(AUploadLimit)});
    FSeeder = std::make_unique<TestSupport::TChildProcess>(args, Dir.Path() / "seed.log");
    EXPECT_TRUE(TestSupport::Eventually([&] { return fs::exists(Dir.Path() / "seed.ready"); }, 60s)) << "seeder not ready";
    return torrent;
  }

  // Only the torrent file, for torrents that nobody seeds.
  fs::path WriteTorrent(const TestSupport::TTorrentBuilder& ATorrent, const std::string& AName) const {
    const fs::path torrent = Dir.Path() / (AName + ".torrent");
    TestSupport::WriteFile(torrent, std::string(ATorrent.Bytes().AsView()));
    return torrent;
  }

private:
  std::unique_ptr<TestSupport::TChildProcess> FTracker, FSeeder;
};

#define START_SWARM_OR_SKIP(ASwarm)                            \
  do {                                                         \
    std::string whyNot;                                        \
    if (!(ASwarm).Start(&whyNot)) GTEST_SKIP() << whyNot;      \
  } while (0)

}  // namespace CoreTest
