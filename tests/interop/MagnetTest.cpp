// Magnet links as people paste them, against a libtorrent seeder that nobody announces, in a private
// network namespace: the link's x.pe is the only way to the seeder, the metadata comes from it, and a
// link's "so" leaves the other files unfetched.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "Bittorrent.MagnetLink.h"
#include "Bittorrent.Seeding.h"
#include "Bittorrent.h"
#include "InteropSupport.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using namespace InteropTest;
using namespace TestSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string SeedHost = "127.0.0.1";
const uint16_t SeedPort = 7031;
const std::string EngineHost = "127.0.0.3";
constexpr int32_t PieceLength = 32768;

// RFC 4648 base32 of the 20 bytes, as a link may carry the info hash.
std::string Base32(const Basic::TUniString& AHash) {
  static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string text;
  uint32_t buffer = 0;
  int bits = 0;
  for (int32_t i = 0; i < AHash.Len(); ++i) {
    buffer = (buffer << 8) | static_cast<uint8_t>(AHash.AsView()[static_cast<size_t>(i)]);
    for (bits += 8; bits >= 5; bits -= 5) text += digits[(buffer >> (bits - 5)) & 31];
  }
  return text;
}

struct TMagnetCase {
  const char* What;
  std::string Link;
  std::set<size_t> Fetched;  // the files that the link wants
};

}  // namespace

TEST(MagnetTest, LinksAsPeoplePasteThemReachTheSeederAndFetchWhatTheyAskFor) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed for " << Python;
  TTempDir dir;
  // Whole pieces per file, so that a skipped file shares no piece with a fetched one.
  const TTorrentBuilder torrent = TTorrentBuilder(PieceLength)
                                      .Name("album")
                                      .AddFile("one.bin", TTorrentBuilder::RandomContent(4 * PieceLength, 41))
                                      .AddFile("two.bin", TTorrentBuilder::RandomContent(3 * PieceLength, 42))
                                      .AddFile("three.bin", TTorrentBuilder::RandomContent(5 * PieceLength, 43));
  const fs::path torrentFile = dir.Path() / "album.torrent";
  WriteFile(torrentFile, torrent.Bytes().AsAnsiString());
  torrent.WriteFiles(dir.Path() / "seed" / "album");
  TChildProcess seeder({Python, Script("transfer_lt.py"), "seed", torrentFile.string(), (dir.Path() / "seed").string(),
                        "--ip", SeedHost, "--port", std::to_string(SeedPort), "--no-tracker", "--timeout", "300"},
                       dir.Path() / "seeder.log");
  ASSERT_TRUE(WaitForText(dir.Path() / "seeder.log", "SEEDING", 60s)) << ReadFile(dir.Path() / "seeder.log");

  const std::string hex = torrent.InfoHash().ToHexString();
  const std::string peer = "x.pe=" + SeedHost + ":" + std::to_string(SeedPort);
  const TMagnetCase cases[] = {
      {"the hash and a peer", "magnet:?xt=urn:btih:" + hex + "&" + peer, {0, 1, 2}},
      {"a base32 hash after a raw UTF-8 name and a tracker that does not answer",
       "magnet:?dn=Альбом 2009&tr.1=http%3A%2F%2F127.0.0.1%3A9%2Fannounce%3Fk%3D1&xt=urn:btih:" +
           Base32(torrent.InfoHash()) + "&xl=" + std::to_string(torrent.Content().size()) + "&" + peer + "\n",
       {0, 1, 2}},
      {"a hybrid link that selects files",
       "magnet:?xt=urn:btmh:1220" + std::string(64, 'a') + "&" + peer + "&so=0,2&xt=urn:btih:" + hex + "&ws=http%3A%2F%2F127.0.0.1%3A9%2F",
       {0, 2}},
  };
  for (const TMagnetCase& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_TRUE(TMagnetLink::IsValidURL(c.Link)) << c.Link;
    TTempDir downloads;
    auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, EngineHost);
    engine->Start();
    const ISeedingPtr download = engine->AddMagnet(std::make_shared<TMagnetLink>(c.Link), downloads.Path().string());
    ASSERT_TRUE(Eventually([&] { return download->GetStates().Contains(ssCompleted); }, 60s))
        << download->GetPercentComplete() << "%\n" << ReadFile(dir.Path() / "seeder.log");
    const std::vector<ISeedingItemPtr> items = download->GetItems();
    ASSERT_EQ(items.size(), torrent.Files().size());
    uint64_t wanted = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const fs::path path = downloads.Path() / "album" / torrent.Files()[i].Path;
      if (c.Fetched.contains(i)) {
        wanted += torrent.Files()[i].Content.size();
        EXPECT_NE(items[i]->GetPriority(), fpSkip) << i;
        EXPECT_TRUE(ReadFile(path) == torrent.Files()[i].Content) << path;
      } else {
        EXPECT_EQ(items[i]->GetPriority(), fpSkip) << i;
        EXPECT_FALSE(fs::exists(path)) << path;
      }
    }
    EXPECT_EQ(download->GetDownloadedSize(), wanted);
  }
}
