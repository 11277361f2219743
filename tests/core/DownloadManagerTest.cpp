// The download manager end to end: real engines, a python3-libtorrent seeder and our tracker on loopback,
// the persisted files in temporary folders, and restarts on the same folder.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "Bittorrent.Comment.h"
#include "Bittorrent.Counter.h"
#include "Bittorrent.MetaFile.h"
#include "Bittorrent.Seeding.h"
#include "Core.DownloadManager.h"
#include "Core.Files.h"
#include "CoreTestSupport.h"

using namespace CoreTest;
using namespace TestSupport;
using Bittorrent::TSeedingStates;

namespace {

// The info hash as hex text, which names every entry file in the torrents folder and is the name a
// magnet shows until its metadata arrives.
std::string Hex(const TTorrentBuilder& ATorrent) { return ATorrent.InfoHash().ToHexString(); }

std::string MagnetOf(const TTorrentBuilder& ATorrent, const std::string& AName = {}) {
  std::string link = "magnet:?xt=urn:btih:" + Hex(ATorrent);
  if (!AName.empty()) link += "&dn=" + AName;
  return link + "&tr=" + TrackerURL();
}

// Two files whose sizes add up to ASize exactly: for 100000 bytes, a.bin gets 100000 / 3 = 33333
// and sub/b.bin the other 66667. Their contents come from ASeed and ASeed + 1, and every torrent
// announces to our tracker.
TTorrentBuilder Torrent(const std::string& AName, size_t ASize, uint32_t ASeed, int32_t APieceLength = 65536) {
  return TTorrentBuilder(APieceLength)
      .Name(AName)
      .Announce(TrackerURL())
      .AddFile("a.bin", TTorrentBuilder::RandomContent(ASize / 3, ASeed))
      .AddFile("sub/b.bin", TTorrentBuilder::RandomContent(ASize - ASize / 3, ASeed + 1));
}

// A manager on its own engine, as the core holds them; destroying it ends the engine too.
struct TSession {
  // Both pointers are shared, and the manager is created on this engine.
  std::shared_ptr<Bittorrent::TBittorrent> Engine;
  std::shared_ptr<Core::TDownloadManager> Manager;

  // The manager is created on the engine before the engine starts, and the entries already in
  // ATorrents are in GetDownloads at once, as the restart tests check right after constructing a
  // session.
  explicit TSession(const fs::path& ATorrents) : Engine(NewEngine()) {
    Manager = Core::TDownloadManager::Create(ATorrents.string(), Engine);
    Engine->Start();
  }
  // The manager is released before the engine, so it still has a running engine while it goes; the
  // tests read the last bitfield and status only after this destructor.
  ~TSession() {
    Manager.reset();
    Engine.reset();
  }
};

// Each test gets its own swarm and temporary folder: FTorrents is where the manager keeps its
// entries, FDownloads where the data lands, and sessions made one after another on the same
// FTorrents act as restarts.
class DownloadManagerTest : public testing::Test {
protected:
  TSwarm FSwarm;
  fs::path FTorrents, FDownloads;

  // Without a private network or python3 the test is skipped here, so its body never runs half set
  // up.
  void SetUp() override {
    START_SWARM_OR_SKIP(FSwarm);
    FTorrents = FSwarm.Dir.Path() / "work" / "torrents";
    FDownloads = FSwarm.Dir.Path() / "downloads";
  }

  // For example, the completed movie's saved pieces are at work/torrents/<hex>.bitfield.
  std::string EntryFile(const TTorrentBuilder& ATorrent, const std::string& AExtension) const {
    return (FTorrents / (Hex(ATorrent) + "." + AExtension)).string();
  }

  static bool Completed(const Core::IDownloadPtr& ADownload) { return ADownload->States().Contains(Bittorrent::ssCompleted); }

  // Compares each file byte for byte at FDownloads/AName/Path, for instance
  // downloads/movie/sub/b.bin.
  void ExpectExactFiles(const TTorrentBuilder& ATorrent, const std::string& AName) const {
    for (const auto& file : ATorrent.Files())
      EXPECT_EQ(ReadFile(FDownloads / AName / file.Path), file.Content) << file.Path;
  }

  // Kept in the manager's own order, since the tests compare whole vectors to check the places of
  // the downloads.
  std::vector<std::string> Names(const Core::IDownloadManager& AManager) const {
    std::vector<std::string> names;
    for (const Core::IDownloadPtr& download : AManager.GetDownloads()) names.push_back(download->Name());
    return names;
  }
};

TEST_F(DownloadManagerTest, ATorrentFileDownloadsPersistsAndIsNotFetchedAgainAfterARestart) {
  const TTorrentBuilder torrent = Torrent("movie", 3 * 1024 * 1024 + 4321, 7);
  // Seeding writes the .torrent file and starts the seeder, which the manager then reads as an
  // ordinary torrent file.
  const fs::path file = FSwarm.Seed(torrent, "movie");
  {
    TSession session(FTorrents);
    std::atomic<int> completions{0};
    session.Manager->SetOnComplete([&](Core::IDownloadManager&, const Core::IDownloadPtr&) { ++completions; });
    Core::IDownloadPtr download = session.Manager->AddTorrent(file.string(), FDownloads.string());
    EXPECT_EQ(download->Name(), "movie");
    // The seeder's address is handed over directly, so the download need not wait for the tracker
    // to answer.
    session.Engine->AddPeer(torrent.InfoHash(), SeedHost, SeedPort, Net::TIPVersion::IPv4);
    ASSERT_TRUE(Eventually([&] { return Completed(download); }, 60s));
    // Exactly one call: the count must reach 1 and stay there.
    EXPECT_TRUE(Eventually([&] { return completions == 1; }, 5s));
    ExpectExactFiles(torrent, "movie");
    // The window's refresh brings the cached figures up to date.
    session.Manager->Refresh();
    EXPECT_TRUE(Eventually([&] { return download->PercentComplete() == 100.0f; }, 5s));
    // All 3150049 bytes of the two files are complete, and no bytes are left to estimate.
    EXPECT_EQ(download->BytesComplete(), torrent.Content().size());
    EXPECT_EQ(download->BytesEstimate(), 0u);
    EXPECT_TRUE(download->DirectoryExists());

    // The entry's files as written while the download runs.
    EXPECT_EQ(ReadFile(EntryFile(torrent, "torrent")), std::string(torrent.InfoDictionary()->Encode().AsView()));
    // The path file holds the download folder given to AddTorrent, trackers the announce URL, and
    // dname the torrent's name.
    EXPECT_EQ(ReadFile(EntryFile(torrent, "path")), FDownloads.string());
    EXPECT_EQ(ReadFile(EntryFile(torrent, "trackers")), TrackerURL());
    EXPECT_EQ(ReadFile(EntryFile(torrent, "dname")), "movie");
  }
  // The last bitfield and state reach the disk before the engine goes.
  const std::string bitfield = ReadFile(EntryFile(torrent, "bitfield"));
  // 3150049 bytes in pieces of 65536 make 49 pieces, so (49 + 7) / 8 = 7 bytes; the last byte's
  // spare bits are padding.
  ASSERT_EQ(bitfield.size(), static_cast<size_t>((torrent.PiecesCount() + 7) / 8));
  EXPECT_EQ(Bittorrent::TBitField::FromUniString(Basic::TUniString(bitfield)).CheckedCount(), torrent.PiecesCount());
  const std::string status = ReadFile(EntryFile(torrent, "status"));
  // Four bytes, of which the first holds the seeding states.
  ASSERT_EQ(status.size(), 4u);
  EXPECT_TRUE(TSeedingStates::FromByte(static_cast<uint8_t>(status[0])).Contains(Bittorrent::ssCompleted));

  // The log's size before the restart; any growth afterwards shows a new announce from the
  // restored download.
  const auto announcesBefore = ReadFile(FSwarm.TrackerLog()).size();
  TSession session(FTorrents);
  ASSERT_EQ(Names(*session.Manager), std::vector<std::string>{"movie"});
  Core::IDownloadPtr restored = session.Manager->GetDownloads()[0];
  EXPECT_TRUE(Completed(restored));
  // The trackers of the file still announce, and nothing is fetched again.
  EXPECT_TRUE(Eventually([&] { return ReadFile(FSwarm.TrackerLog()).size() > announcesBefore; }, 30s));
  // Nothing downloaded after the restart: the restored download takes its pieces from the saved
  // entry, not from the peer.
  EXPECT_EQ(session.Engine->GetCounter()->GetTotalDownloaded(), 0u);
  ExpectExactFiles(torrent, "movie");
}

TEST_F(DownloadManagerTest, AMagnetGetsItsMetadataBecomesATorrentEntryAndKeepsItsPlace) {
  const TTorrentBuilder first = Torrent("first", 100000, 1), magnet = Torrent("second", 1024 * 1024, 2),
                        last = Torrent("third", 100000, 3);
  FSwarm.Seed(magnet, "second");
  {
    TSession session(FTorrents);
    session.Manager->AddTorrent(FSwarm.WriteTorrent(first, "first").string(), FDownloads.string());
    // No tracker in the link: the metadata comes only from the peer handed over below, after the magnet
    // entry's time has been read (with the tracker it may come first, and the entry is gone).
    const std::string link = "magnet:?xt=urn:btih:" + Hex(magnet);
    // The link has no dn, so the download is named by its hash and no dname file is written yet.
    Core::IDownloadPtr download = session.Manager->AddMagnet(link, FDownloads.string());
    EXPECT_EQ(download->Name(), Hex(magnet));
    EXPECT_EQ(ReadFile(EntryFile(magnet, "magnet")), link);
    EXPECT_FALSE(fs::exists(EntryFile(magnet, "dname")));
    EXPECT_TRUE(download->Files().empty());
    // The magnet file's time is read now and later compared with the torrent file that replaces
    // it, which shows the entry keeps its place among its neighbours.
    const std::optional<Core::TFileTime> magnetTime = Core::GetFileTime(EntryFile(magnet, "magnet"));
    ASSERT_TRUE(magnetTime);
    // A short pause so that the third torrent's entry is written after the magnet's.
    std::this_thread::sleep_for(20ms);
    session.Manager->AddTorrent(FSwarm.WriteTorrent(last, "third").string(), FDownloads.string());

    session.Engine->AddPeer(magnet.InfoHash(), SeedHost, SeedPort, Net::TIPVersion::IPv4);
    ASSERT_TRUE(Eventually([&] { return Completed(download); }, 60s));
    // The entry takes the torrent's name on the core's own lane after the metadata came: a small download
    // may be complete before that.
    EXPECT_TRUE(Eventually([&] { return download->Name() == "second"; }, 5s)) << download->Name();
    EXPECT_EQ(download->FilesCount(), 2);
    ExpectExactFiles(magnet, "second");
    // Once the metadata is in, the magnet file goes and the entry is a torrent entry with a dname.
    ASSERT_TRUE(Eventually([&] { return !fs::exists(EntryFile(magnet, "magnet")); }, 5s));
    EXPECT_EQ(ReadFile(EntryFile(magnet, "dname")), "second");
    EXPECT_EQ(ReadFile(EntryFile(magnet, "torrent")), std::string(magnet.InfoDictionary()->Encode().AsView()));
    // The new torrent file carries the magnet's time, so the order of first, second and third
    // holds after the restart below.
    EXPECT_EQ(Core::GetFileTime(EntryFile(magnet, "torrent")), *magnetTime);
  }
  TSession session(FTorrents);
  EXPECT_EQ(Names(*session.Manager), (std::vector<std::string>{"first", "second", "third"}));
}

// The web seeds of a torrent file and of a magnet link lie outside the info dictionary that the entry keeps:
// they are kept beside it and come back with the download.
TEST_F(DownloadManagerTest, WebSeedsComeBackAfterARestart) {
  const TTorrentBuilder torrent = Torrent("seeded", 100000, 8), linked = Torrent("linked", 100000, 9);
  const auto dictionary = torrent.TorrentDictionary();
  const auto list = Basic::BencodedList();
  // A httpseeds entry comes back with ByPiece true, a url-list entry with ByPiece false, as the
  // expected set below shows.
  list->Add(Basic::BencodedString("http://127.0.0.9:8080/pieces"));
  dictionary->Add("httpseeds", list);
  dictionary->Add("url-list", Basic::BencodedString("http://127.0.0.9:8080/files/"));
  const fs::path file = FSwarm.Dir.Path() / "seeded.torrent";
  TestSupport::WriteFile(file, dictionary->Encode().AsAnsiString());
  // Collects (URL, ByPiece) pairs from the engine's seeding of ATorrent; at() throws if the engine
  // has no such seeding.
  const auto webSeeds = [](const TSession& ASession, const TTorrentBuilder& ATorrent) {
    std::set<std::pair<std::string, bool>> result;
    for (const Bittorrent::TWebSeedState& seed : ASession.Engine->GetSeedings().at(ATorrent.InfoHash())->GetWebSeeds())
      result.emplace(seed.Source.URL, seed.Source.ByPiece);
    return result;
  };
  const std::set<std::pair<std::string, bool>> expected = {{"http://127.0.0.9:8080/pieces", true},
                                                           {"http://127.0.0.9:8080/files/", false}};
  {
    TSession session(FTorrents);
    session.Manager->AddTorrent(file.string(), FDownloads.string());
    session.Manager->AddMagnet(MagnetOf(linked) + "&ws=http%3A%2F%2F127.0.0.9%3A8080%2Flinked", FDownloads.string());
    EXPECT_EQ(webSeeds(session, torrent), expected);
  }
  TSession session(FTorrents);
  EXPECT_EQ(webSeeds(session, torrent), expected);
  EXPECT_EQ(webSeeds(session, linked), (std::set<std::pair<std::string, bool>>{{"http://127.0.0.9:8080/linked", false}}));
}

TEST_F(DownloadManagerTest, AMagnetWithoutMetadataComesBackInItsPlaceUnderItsFileName) {
  const TTorrentBuilder waiting = Torrent("never", 100000, 4), named = Torrent("named", 100000, 5),
                        file = Torrent("file", 100000, 6);
  {
    TSession session(FTorrents);
    session.Manager->AddMagnet(MagnetOf(waiting), FDownloads.string());
    session.Manager->AddMagnet(MagnetOf(named, "Named"), FDownloads.string());
    session.Manager->AddTorrent(FSwarm.WriteTorrent(file, "file").string(), FDownloads.string());
  }
  TSession session(FTorrents);
  // Without metadata or dn, the name after a restart is the entry file's name, hex plus .magnet;
  // with dn it is the dn value, here Named.
  EXPECT_EQ(Names(*session.Manager), (std::vector<std::string>{Hex(waiting) + ".magnet", "Named", "file"}));
}

// The order of adding (which decides the places of the downloads limit) and a download's own speed limits
// are kept with the download; a folder written before either was kept still loads, in its files' order.
TEST_F(DownloadManagerTest, TheOrderOfAddingAndADownloadsOwnLimitsSurviveARestart) {
  const std::vector<TTorrentBuilder> torrents = {Torrent("first", 100000, 21), Torrent("second", 100000, 22),
                                                 Torrent("third", 100000, 23)};
  // The engine's queue as hex hashes: its order is the order that places the downloads under the
  // downloads limit.
  auto queue = [](const TSession& ASession) {
    std::vector<std::string> hashes;
    for (const Bittorrent::ISeedingPtr& seeding : ASession.Engine->GetQueue()) hashes.push_back(seeding->GetInfoHash().ToHexString());
    return hashes;
  };
  const std::vector<std::string> added = {Hex(torrents[0]), Hex(torrents[1]), Hex(torrents[2])};
  {
    TSession session(FTorrents);
    for (const TTorrentBuilder& torrent : torrents)
      session.Manager->AddTorrent(FSwarm.WriteTorrent(torrent, torrent.MetaFile()->Name()).string(), FDownloads.string());
    const Core::IDownloadPtr first = session.Manager->Find(torrents[0].InfoHash());
    first->SetDownloadSpeedLimit(123456);
    first->SetUploadSpeedLimit(65432);
    // The limits file holds the download limit, then the upload limit, separated by a space; it is
    // written shortly after the setters, hence the wait.
    ASSERT_TRUE(Eventually([&] { return ReadFile(EntryFile(torrents[0], "limits")) == "123456 65432"; }, 5s));
    EXPECT_EQ(queue(session), added);
  }
  // The files' times no longer tell the order of adding.
  const Core::TFileTime now = std::chrono::system_clock::now();
  // First gets now, second an hour earlier, third two hours earlier, so by file times alone the
  // order would be reversed; the session below must still keep the order of adding.
  for (size_t i = 0; i < torrents.size(); ++i) Core::SetFileTime(EntryFile(torrents[i], "torrent"), now - std::chrono::hours(i));
  {
    TSession session(FTorrents);
    EXPECT_EQ(Names(*session.Manager), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(queue(session), added);
    const Core::IDownloadPtr first = session.Manager->Find(torrents[0].InfoHash());
    EXPECT_EQ(first->GetDownloadSpeedLimit(), 123456);
    EXPECT_EQ(first->GetUploadSpeedLimit(), 65432);
    const Core::IDownloadPtr second = session.Manager->Find(torrents[1].InfoHash());
    EXPECT_EQ(second->GetDownloadSpeedLimit(), 0);
    EXPECT_EQ(second->GetUploadSpeedLimit(), 0);
  }
  // Written before the order and the limits were kept: the files' times order it, without limits.
  for (const TTorrentBuilder& torrent : torrents) Core::RemoveFile(EntryFile(torrent, "added"));
  // A limits file that does not parse leaves the download without limits, as the 0 checked below
  // shows.
  WriteFile(EntryFile(torrents[0], "limits"), "fast");
  TSession session(FTorrents);
  // With no added files, the oldest torrent file comes first: third (two hours back), then second,
  // then first.
  EXPECT_EQ(Names(*session.Manager), (std::vector<std::string>{"third", "second", "first"}));
  EXPECT_EQ(queue(session), (std::vector<std::string>{added[2], added[1], added[0]}));
  EXPECT_EQ(session.Manager->Find(torrents[0].InfoHash())->GetDownloadSpeedLimit(), 0);
}

TEST_F(DownloadManagerTest, TheSameTorrentAddedTwiceIsOneDownload) {
  const TTorrentBuilder torrent = Torrent("twice", 100000, 8);
  const std::string file = FSwarm.WriteTorrent(torrent, "twice").string();
  for (bool magnetFirst : {false, true}) {
    TSession session(FTorrents);
    Core::IDownloadPtr one = magnetFirst ? session.Manager->AddMagnet(MagnetOf(torrent), FDownloads.string())
                                         : session.Manager->AddTorrent(file, FDownloads.string());
    Core::IDownloadPtr two = magnetFirst ? session.Manager->AddTorrent(file, FDownloads.string())
                                         : session.Manager->AddMagnet(MagnetOf(torrent), FDownloads.string());
    // Torrent and magnet of one hash give back the same download object, in either order.
    EXPECT_EQ(one, two);
    EXPECT_EQ(session.Manager->AddMagnet(MagnetOf(torrent), FDownloads.string()), one);
    EXPECT_EQ(session.Manager->GetDownloads().size(), 1u);
    // The magnet file exists only when the magnet came first; a magnet added after the torrent
    // writes no entry of its own.
    EXPECT_EQ(fs::exists(EntryFile(torrent, "magnet")), magnetFirst);
    // Deleted each round, so the next session on the same folder starts with no entries.
    EXPECT_TRUE(session.Manager->Delete(one, false));
  }
}

TEST_F(DownloadManagerTest, InvalidInputIsRefusedWithTheErrorsThePagesShow) {
  TSession session(FTorrents);
  // A hash of only four hex digits is refused as an invalid magnet.
  EXPECT_THROW(session.Manager->AddMagnet("magnet:?xt=urn:btih:1234", FDownloads.string()), Core::EInvalidMagnet);
  // The info key holds an integer, not a dictionary.
  WriteFile(FSwarm.Dir.Path() / "junk.torrent", "d4:infoi3ee");
  EXPECT_THROW(session.Manager->AddTorrent((FSwarm.Dir.Path() / "junk.torrent").string(), FDownloads.string()),
               Basic::Exception);
  EXPECT_THROW(session.Manager->AddTorrent((FSwarm.Dir.Path() / "missing.torrent").string(), FDownloads.string()),
               Basic::Exception);
  // A torrent of metadata version 2 alone is sound but of a kind not taken: the page names it as such.
  WriteFile(FSwarm.Dir.Path() / "v2.torrent",
            "d4:infod9:file treed1:ad0:d6:lengthi10e11:pieces root32:" + std::string(32, 'r') +
                "eee12:meta versioni2e4:name1:a12:piece lengthi16eee");
  EXPECT_THROW(session.Manager->AddTorrent((FSwarm.Dir.Path() / "v2.torrent").string(), FDownloads.string()),
               Bittorrent::EMetafileUnsupportedException);
  // None of the refused inputs left a download behind.
  EXPECT_TRUE(session.Manager->GetDownloads().empty());
}

TEST_F(DownloadManagerTest, DeleteRemovesTheEntryAndOnRequestTheData) {
  const TTorrentBuilder torrent = Torrent("gone", 512 * 1024, 9);
  const fs::path file = FSwarm.Seed(torrent, "gone");
  for (bool withFiles : {false, true}) {
    TSession session(FTorrents);
    Core::IDownloadPtr download = session.Manager->AddTorrent(file.string(), FDownloads.string());
    session.Engine->AddPeer(torrent.InfoHash(), SeedHost, SeedPort, Net::TIPVersion::IPv4);
    ASSERT_TRUE(Eventually([&] { return Completed(download); }, 60s));
    // Waiting for the bitfield makes sure the entry is being written, so the emptiness check below
    // means something.
    ASSERT_TRUE(Eventually([&] { return fs::exists(EntryFile(torrent, "bitfield")); }, 5s));
    Core::RemoveFile(EntryFile(torrent, "dname"));  // a missing file of the entry does not stop the deletion
    EXPECT_TRUE(session.Manager->Delete(torrent.InfoHash(), withFiles));
    // The second deletion finds nothing and returns false.
    EXPECT_FALSE(session.Manager->Delete(torrent.InfoHash(), withFiles));
    EXPECT_EQ(session.Manager->Find(torrent.InfoHash()), nullptr);
    // Nothing of the download is written again, and its data goes only when asked to.
    EXPECT_TRUE(Eventually([&] { return session.Engine->GetSeedings().empty(); }, 5s));
    // Time for any pending write of the entry to land before the folder is checked for leftovers.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(fs::is_empty(FTorrents)) << "entry files left";
    EXPECT_EQ(fs::exists(FDownloads / "gone"), !withFiles);
  }
}

TEST_F(DownloadManagerTest, GetDownloadsKeepsThoseInAnyOfTheStates) {
  const TTorrentBuilder a = Torrent("a", 100000, 10), b = Torrent("b", 100000, 11), c = Torrent("c", 100000, 12);
  TSession session(FTorrents);
  Core::IDownloadPtr da = session.Manager->AddTorrent(FSwarm.WriteTorrent(a, "a").string(), FDownloads.string());
  Core::IDownloadPtr db = session.Manager->AddTorrent(FSwarm.WriteTorrent(b, "b").string(), FDownloads.string());
  Core::IDownloadPtr dc = session.Manager->AddMagnet(MagnetOf(c), FDownloads.string());
  db->Pause();
  ASSERT_TRUE(Eventually([&] { return db->States().Contains(Bittorrent::ssPaused); }, 5s));
  auto names = [&](TSeedingStates AStates) {
    std::set<std::string> result;
    for (const Core::IDownloadPtr& download : session.Manager->GetDownloads(AStates)) result.insert(download->Name());
    return result;
  };
  // An empty set of states lists every download, the magnet without metadata included.
  EXPECT_EQ(names({}), (std::set<std::string>{"a", "b", Hex(c)}));
  EXPECT_EQ(names({Bittorrent::ssPaused}), std::set<std::string>{"b"});
  // The magnet still lacks metadata, so only the two torrent files carry that state.
  EXPECT_EQ(names({Bittorrent::ssHaveMetadata}), (std::set<std::string>{"a", "b"}));
  // Several states select a download that has any one of them: the union here covers all three.
  EXPECT_EQ(names({Bittorrent::ssDownloading, Bittorrent::ssPaused}), (std::set<std::string>{"a", "b", Hex(c)}));
  // No download is corrupted, so the filter returns none.
  EXPECT_EQ(names({Bittorrent::ssCorrupted}), std::set<std::string>{});
}

}  // namespace
