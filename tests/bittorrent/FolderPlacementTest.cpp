// Where a new download's files go when the engine keeps downloads apart (as the application has it): never
// into a folder that another download owns or that holds files that are not the torrent's, and never over
// an existing file; a free name ("film (2)") instead. A transfer given its folder (a restored download's)
// keeps it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "Bittorrent.Seeding.h"
#include "Bittorrent.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* SeederAddress = "127.0.0.2";
constexpr const char* LeecherAddress = "127.0.0.3";

void Put(const fs::path& APath, const std::string& AText) {
  fs::create_directories(APath.parent_path());
  TestSupport::WriteFile(APath, AText);
}

// Every regular file below AFolder with its content.
std::map<fs::path, std::string> Snapshot(const fs::path& AFolder) {
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(AFolder))
    if (entry.is_regular_file()) files[entry.path()] = TestSupport::ReadFile(entry.path());
  return files;
}

class FolderPlacementTest : public testing::Test {
protected:
  TestSupport::TTempDir FSeederDir;
  TestSupport::TTorrentBuilder FFilm = TestSupport::TTorrentBuilder(16384)
                                           .Name("film")
                                           .AddFile("film.mkv", TestSupport::TTorrentBuilder::RandomContent(70000, 1))
                                           .AddFile("subs/en.srt", TestSupport::TTorrentBuilder::RandomContent(5000, 2));
  std::shared_ptr<TBittorrent> FSeeder;

  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    FFilm.WriteFiles(FSeederDir.Path() / "film");
    FSeeder = std::make_shared<TBittorrent>(Basic::TUniString(), 0, SeederAddress);
    FSeeder->Start();
    ISeedingPtr seed = FSeeder->AddTorrent(FFilm.MetaFile(), FSeederDir.Path().string());
    ASSERT_TRUE(TestSupport::Eventually([&] { return seed->GetStates().Contains(ssCompleted); }));
  }
};

TEST_F(FolderPlacementTest, ANewDownloadWritesOnlyIntoAFolderOfItsOwn) {
  const TestSupport::TTorrentBuilder other = TestSupport::TTorrentBuilder(16384).Name("film").AddFile(
      "other.mkv", TestSupport::TTorrentBuilder::RandomContent(20000, 3));
  struct TCase {
    const char* Name;
    // Lays out the download folder (and the engine) as the user had them.
    std::function<void(const fs::path& AFolder, TBittorrent& AEngine)> Before;
    std::string Folder;  // where the download's files go
  };
  const std::string film = FFilm.Files()[0].Content;
  const std::vector<TCase> cases = {
      {"nothing there", [](const fs::path&, TBittorrent&) {}, "film"},
      {"a folder of the user's with other files",
       [](const fs::path& AFolder, TBittorrent&) { Put(AFolder / "film" / "notes.txt", "mine"); },
       "film (2)"},
      {"a folder with a file of the torrent's name that is longer than the torrent's",
       [&](const fs::path& AFolder, TBittorrent&) { Put(AFolder / "film" / "film.mkv", film + "tail"); },
       "film (2)"},
      {"a file where the folder goes",
       [](const fs::path& AFolder, TBittorrent&) { Put(AFolder / "film", "a file"); }, "film (2)"},
      {"a link where the folder goes",
       [](const fs::path& AFolder, TBittorrent&) {
         Put(AFolder / "elsewhere" / "keep.txt", "keep");
         fs::create_directory_symlink(AFolder / "elsewhere", AFolder / "film");
       },
       "film (2)"},
      {"a folder that another download owns",
       [&](const fs::path& AFolder, TBittorrent& AEngine) { AEngine.AddTorrent(other.MetaFile(), AFolder.string()); },
       "film (2)"},
      {"the first free name further on",
       [](const fs::path& AFolder, TBittorrent&) {
         Put(AFolder / "film" / "notes.txt", "mine");
         Put(AFolder / "film (2)", "a file");
       },
       "film (3)"},
      {"the torrent's own data, cut short",
       [&](const fs::path& AFolder, TBittorrent&) { Put(AFolder / "film" / "film.mkv", film.substr(0, 30000)); },
       "film"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TestSupport::TTempDir downloads;
    auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, LeecherAddress);
    engine->SetFreshFolders(true);
    engine->Start();
    c.Before(downloads.Path(), *engine);
    const std::map<fs::path, std::string> before = Snapshot(downloads.Path());

    ISeedingPtr download = engine->AddTorrent(FFilm.MetaFile(), downloads.Path().string());
    EXPECT_EQ(download->GetFolderName(), c.Folder);
    const fs::path folder = downloads.Path() / c.Folder;
    EXPECT_EQ(download->GetDownloadPath(), folder.string());
    engine->AddPeer(download->GetInfoHash(), SeederAddress, FSeeder->GetListenPort(), Net::TIPVersion::IPv4);
    ASSERT_TRUE(TestSupport::Eventually([&] { return download->GetStates().Contains(ssCompleted); }, 30s))
        << download->GetPercentComplete() << "%";

    for (const auto& file : FFilm.Files()) EXPECT_EQ(TestSupport::ReadFile(folder / file.Path), file.Content) << file.Path;
    // Nothing else was written, and no file that was there changed.
    for (const auto& [path, content] : Snapshot(downloads.Path())) {
      const bool ours = path.lexically_relative(folder).begin()->string() != "..";
      if (ours) continue;
      ASSERT_TRUE(before.contains(path)) << path << " was written";
      EXPECT_EQ(content, before.at(path)) << path << " changed";
    }
    for (const auto& [path, content] : before) EXPECT_TRUE(fs::exists(path)) << path << " is gone";
  }
}

// A transfer that names its folder (a restored download) resumes there, whatever the torrent's own name is
// and whatever lies beside it.
TEST_F(FolderPlacementTest, ATransferGivenItsFolderKeepsIt) {
  TestSupport::TTempDir downloads;
  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, LeecherAddress);
  engine->SetFreshFolders(true);
  Put(downloads.Path() / "film" / "notes.txt", "mine");
  FFilm.WriteFiles(downloads.Path() / "film (2)");
  ISeedingPtr restored = engine->AddTorrent(FFilm.MetaFile(), downloads.Path().string(), {}, {ssHaveMetadata}, {}, "film (2)");
  EXPECT_EQ(restored->GetDownloadPath(), (downloads.Path() / "film (2)").string());
  engine->Start();
  ASSERT_TRUE(TestSupport::Eventually([&] { return restored->GetStates().Contains(ssCompleted); })) << "its data is checked";

  // A name that would lead out of the download folder is not taken.
  const TestSupport::TTorrentBuilder other = TestSupport::TTorrentBuilder(16384).Name("other").AddFile("x.bin", "x");
  ISeedingPtr outside = engine->AddTorrent(other.MetaFile(), downloads.Path().string(), {}, {ssHaveMetadata}, {}, "../up");
  EXPECT_EQ(outside->GetFolderName(), "other");
}

}  // namespace
