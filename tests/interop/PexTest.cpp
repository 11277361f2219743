// Peer exchange (ut_pex) with libtorrent, in a private network namespace: zupget knows only one libtorrent
// peer, which passes on how to reach the seeder it dialled itself.
#include <gtest/gtest.h>

#include <filesystem>

#include "InteropSupport.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace InteropTest;
using namespace TestSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string SeedHost = "127.0.0.2";
const uint16_t SeedPort = 7102;
const std::string GuideHost = "127.0.0.4";
const uint16_t GuidePort = 7104;
const std::string ZupgetHost = "127.0.0.3";

// The seeder is slowed so that the guide is still fetching, and so still connected to it, when zupget comes:
// libtorrent closes the connections between two seeds, and the guide would have nobody to tell of.
constexpr int SeedUploadLimit = 256 * 1024;

}  // namespace

TEST(PexTest, ZupgetReachesALibtorrentSeederKnownOnlyThroughAnotherPeersPex) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed for " << Python;
  if (!fs::exists(ZupgetPath())) GTEST_SKIP() << "zupget is not built";
  TTempDir dir;
  const auto torrent = TTorrentBuilder(65536).AddFile("data.bin", TTorrentBuilder::RandomContent(3 << 20, 11)).SingleFile();
  const TLibtorrentPeer seeder(torrent, dir.Path(), "seed", SeedHost, SeedPort, TLibtorrentOptions().Limit(SeedUploadLimit));
  ASSERT_TRUE(seeder.WaitSeeding()) << seeder.Log();
  // The guide fetches the torrent from the seeder, which it dials: an address it may pass on. It sends no
  // payload, so the data came from the seeder, whose address zupget can only have learnt from the guide's
  // peer exchange (and the guide's first peer list never waits behind blocks held by a rate limit).
  const TLibtorrentPeer guide(torrent, dir.Path(), "guide", GuideHost, GuidePort,
                              TLibtorrentOptions().Dial(SeedHost, SeedPort).NoUpload(), false);
  ASSERT_TRUE(guide.WaitForLog("state=downloading progress=[ 0-9.]+% .*peers=1")) << guide.Log();

  TChildProcess zupget({ZupgetPath().string(), "--dir", (dir.Path() / "dl").string(), "--bind", ZupgetHost, "--port",
                        "0", "--peer", GuideHost + ":" + std::to_string(GuidePort), "--progress", "json", "--timeout",
                        "90", seeder.TorrentFile().string()},
                       dir.Path() / "zupget.log");
  EXPECT_EQ(zupget.Wait(120s), 0) << ReadFile(dir.Path() / "zupget.log") << guide.Log();
  // A single-file torrent lands in a folder named after the file.
  const std::string data = ReadFile(dir.Path() / "dl" / "data" / "data.bin");
  EXPECT_EQ(data.size(), torrent.Content().size());
  EXPECT_TRUE(data == torrent.Content()) << "the data differs";
}
