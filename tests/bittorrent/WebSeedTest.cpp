// Web seeds: the keys that name them, their addresses and requests, fetching runs from a real HTTP server
// on loopback, and how their connections share the pieces and count failures.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Bittorrent.MetaFile.h"
#include "Bittorrent.h"
#include "Bittorrent.Seeding.Requests.h"
#include "Bittorrent.WebSeed.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"
#include "TrackerTestSupport.h"

using namespace Basic;
using namespace Bittorrent;
using namespace std::chrono_literals;
using TestSupport::TTorrentBuilder;
using TrackerTest::TTestHTTPServer;

namespace {

// The keys go right after the dictionary's opening d, ahead of the info entry. The one-file info
// dictionary is there so the metadata parses, and WebSeeds() returns what the keys yield.
std::vector<TWebSeedSource> WebSeedsOf(const std::string& AKeys) {
  const TTorrentBuilder torrent = TTorrentBuilder(16384).AddFile("a", "x");
  const std::string info = torrent.InfoDictionary()->Encode().AsAnsiString();
  return TMetafile::FromMetadata(TUniString("d" + AKeys + "4:info" + info + "e"))->WebSeeds();
}

std::string Text(const std::string& AValue) { return std::to_string(AValue.size()) + ":" + AValue; }

TEST(WebSeedKeysTest, UsableAddressesAreTakenAndTheRestIgnored) {
  const std::string longURL = "http://h/" + std::string(MaxWebSeedURLLength, 'a');
  std::string many;
  // Twelve distinct addresses; only the first ten, in order, are expected back.
  for (int i = 0; i < 12; ++i) many += Text("http://m" + std::to_string(i) + "/");
  std::vector<TWebSeedSource> tenMany;
  for (int i = 0; i < 10; ++i) tenMany.push_back({"http://m" + std::to_string(i) + "/", false});
  struct TCase {
    std::string Keys;  // bencoded keys of the torrent dictionary, sorted
    std::vector<TWebSeedSource> Expected;
  };
  // url-list is taken either as a single string or as a list. A repeated address appears once, the
  // scheme's case is kept, and httpseeds entries are flagged true. An httpseeds given as one
  // string yields nothing, and so does a url-list given as an integer.
  const std::vector<TCase> cases = {
      {"8:url-list" + Text("http://a/f"), {{"http://a/f", false}}},
      {"8:url-listl" + Text("http://a/") + Text("HTTPS://b/") + Text("http://a/") + "e",
       {{"http://a/", false}, {"HTTPS://b/", false}}},
      {"9:httpseedsl" + Text("http://s/seed.php") + "e8:url-list" + Text("http://a/"),
       {{"http://a/", false}, {"http://s/seed.php", true}}},
      // Other schemes, no host, blanks, a wrong type, an over-long address: left out, the torrent stays.
      {"8:url-listl" + Text("ftp://a/") + Text("file:///etc/") + Text("http:///x") + Text("http://a b/") +
           "i5e" + Text(longURL) + "e",
       {}},
      {"9:httpseeds" + Text("http://s/") + "8:url-listi3e", {}},
      {"8:url-listl" + many + "e", tenMany},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Keys.substr(0, 80));
    EXPECT_EQ(WebSeedsOf(c.Keys), c.Expected);
  }
}

TEST(WebSeedAddressTest, FilesAreNamedAsTheServerHoldsThem) {
  const auto multi = TTorrentBuilder(16384).Name("My Album").AddFile("cd 1/a#1.flac", "x").AddFile("b%.txt", "y").MetaFile();
  const auto single = TTorrentBuilder(16384).AddFile("film é.mkv", "x").SingleFile().MetaFile();
  struct TCase {
    std::string Base;
    IMetaFilePtr Metafile;
    size_t File;
    std::string Expected;
  };
  // Multi-file addresses are base, a slash if one is missing, the torrent name and the path, all
  // percent-encoded: space becomes %20, # becomes %23, % becomes %25. A single-file base without a
  // trailing slash names the file itself; with one, the file name is appended, é as its UTF-8
  // bytes %C3%A9.
  const std::vector<TCase> cases = {
      {"http://h/pub/", multi, 0, "http://h/pub/My%20Album/cd%201/a%231.flac"},
      {"http://h/pub", multi, 1, "http://h/pub/My%20Album/b%25.txt"},
      {"http://h/film.mkv", single, 0, "http://h/film.mkv"},
      {"http://h/files/", single, 0, "http://h/files/film%20%C3%A9.mkv"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Base);
    EXPECT_EQ(WebSeedFileURL(c.Base, *c.Metafile, *c.Metafile->Files()[c.File]), c.Expected);
  }
  std::string zeros;
  // Each of the 20 zero bytes of the info hash is encoded as %00.
  for (int i = 0; i < 20; ++i) zeros += "%00";
  // The base already has a query, so the parameters join with &. Ranges are inclusive, so a length
  // of 100 gives 0-99.
  EXPECT_EQ(WebSeedPieceURL("http://s/seed?x=1", TUniString(std::string(20, '\0')), 7, 100),
            "http://s/seed?x=1&info_hash=" + zeros + "&piece=7&ranges=0-99");
}

// A run across files asks each file for its part, and pad files for nothing.
TEST(WebSeedAddressTest, ARunAsksEachFileForItsPart) {
  // A piece length of 16 over 20 + 12 + 40 = 72 bytes gives pieces 0 to 4, and the last is only 8
  // bytes long.
  const auto meta = TTorrentBuilder(16)
                        .Name("t")
                        .AddFile("a", std::string(20, 'a'))
                        .AddPadFile(12)
                        .AddFile("b", std::string(40, 'b'))
                        .MetaFile();
  // Pieces 1 to 3: bytes 16 to 63: a[16..19], the pad, b[0..31].
  const std::vector<TWebSeedRequest> expected = {
      {"http://h/t/a", THTTPClient::TByteRange{16, 19}, 4},
      {"", std::nullopt, 12},
      {"http://h/t/b", THTTPClient::TByteRange{0, 31}, 32},
  };
  // The pad gets a request with no address and no range, carrying only its length of 12.
  EXPECT_EQ(WebSeedRequests({"http://h/", false}, *meta, {1, 3}), expected);
  // A piece-script seed is asked piece by piece; piece 4 covers bytes 64 to 71.
  const std::vector<TWebSeedRequest> byPiece = WebSeedRequests({"http://s/", true}, *meta, {4, 4});
  ASSERT_EQ(byPiece.size(), 1u);
  EXPECT_EQ(byPiece[0].Length, 8u);  // the last piece is short
  EXPECT_NE(byPiece[0].URL.find("&piece=4&ranges=0-7"), std::string::npos) << byPiece[0].URL;
}

// --- fetching from a server of the test's own ----------------------------------------------------------

class WebSeedFetchTest : public testing::Test {
protected:
  TTestHTTPServer FServer;
  std::map<int32_t, std::string> FPieces;

  TWebSeedOutcome Fetch(const IMetaFilePtr& AMetafile, TPieceRun ARun, bool AByPiece = false) {
    // The last field is an abort flag that stays false, so nothing stops the run from outside.
    TWebSeedJob job{0, 1, ARun, {FServer.URL("/file"), AByPiece}, AMetafile, nullptr, {},
                    std::make_shared<std::atomic<bool>>(false)};
    // Each delivered piece is kept by its number, and true is returned every time.
    return FetchWebSeedRun(job, [&](int32_t APiece, const TUniString& AData) {
      FPieces[APiece] = AData.AsAnsiString();
      return true;
    });
  }
  // Answers every request with AStatus, AHeaders and ABody, as it is.
  void Answer(int AStatus, const std::string& ABody, const std::string& AHeaders = {}) {
    // The handler ignores the request line, so the range asked for makes no difference to the
    // answer.
    FServer.SetHandler([=](const std::string&, Net::TTcpSocket& ASocket) {
      TTestHTTPServer::Reply(ASocket, AStatus, ABody, AHeaders);
    });
  }
};

TEST_F(WebSeedFetchTest, AServerThatIgnoresRangesGivesTheBytesOfTheRun) {
  // 100000 bytes in 16384-byte pieces: pieces 2 to 4 are bytes 32768 to 81919, all inside the
  // file.
  const TTorrentBuilder torrent = TTorrentBuilder(16384).AddFile("f", TTorrentBuilder::RandomContent(100000)).SingleFile();
  // A 200 carrying the whole file stands for a server that ignores the range asked for.
  Answer(200, torrent.Content());
  const TWebSeedOutcome outcome = Fetch(torrent.MetaFile(), {2, 4});
  ASSERT_EQ(outcome.Kind, TWebSeedOutcome::woDone) << outcome.Error;
  ASSERT_EQ(FPieces.size(), 3u);
  for (int32_t piece = 2; piece <= 4; ++piece) EXPECT_TRUE(FPieces[piece] == torrent.PieceData(piece).AsAnsiString());
}

TEST_F(WebSeedFetchTest, BadAnswersEndTheRunWithTheirReason) {
  const TTorrentBuilder torrent = TTorrentBuilder(16384).AddFile("f", TTorrentBuilder::RandomContent(100000)).SingleFile();
  const std::string content = torrent.Content();
  struct TCase {
    std::string Name;
    int Status;
    std::string Body, Headers;
    bool ByPiece;
    TWebSeedOutcome::TKind Kind;
    std::string Error;
  };
  // Run {1, 1} asks for bytes 16384 to 32767. The 206 cases answer either range 0-16383 or only
  // 100 bytes from the right start. For a piece script, a 503 whose body is a number means busy
  // and gives the retry seconds; other text is a plain failure.
  const std::vector<TCase> cases = {
      {"not found", 404, "gone", "", false, TWebSeedOutcome::woFailed, "HTTP status 404"},
      {"server error", 500, "", "", false, TWebSeedOutcome::woFailed, "HTTP status 500"},
      {"another range", 206, content.substr(0, 16384), "Content-Range: bytes 0-16383/100000\r\n", false,
       TWebSeedOutcome::woRefused, "the server answered another byte range (bytes 0-16383/100000)"},
      {"short", 206, content.substr(16384, 100), "Content-Range: bytes 16384-16483/100000\r\n", false,
       TWebSeedOutcome::woFailed, "the server sent 100 of 16384 bytes"},
      {"busy piece script", 503, "30", "", true, TWebSeedOutcome::woBusy, "busy: come back in 30 s"},
      {"piece script fails", 503, "later", "", true, TWebSeedOutcome::woFailed, "HTTP status 503"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FPieces.clear();
    Answer(c.Status, c.Body, c.Headers);
    const TWebSeedOutcome outcome = Fetch(torrent.MetaFile(), {1, 1}, c.ByPiece);
    EXPECT_EQ(outcome.Kind, c.Kind);
    EXPECT_EQ(outcome.Error, c.Error);
    // No case delivers a partial piece.
    EXPECT_TRUE(FPieces.empty());
  }
  Answer(503, "30");
  // The busy answer's number also comes back as RetryAfter.
  EXPECT_EQ(Fetch(torrent.MetaFile(), {1, 1}, true).RetryAfter, 30);
}

// A server that ignores ranges is read whole only up to a bound: a range beyond it drops the seed, and
// the body is never held.
TEST_F(WebSeedFetchTest, AWholeFileIsNotReadFarIntoTheFile) {
  const TTorrentBuilder torrent =
      TTorrentBuilder(1 << 20).AddFile("f", TTorrentBuilder::RandomContent(18 << 20)).SingleFile();
  FServer.SetHandler([](const std::string&, Net::TTcpSocket& ASocket) {
    // Promises the whole 18874368-byte file but sends only 4096 bytes, so a fetcher that read
    // forward to piece 17 would run out of data rather than refuse.
    ASocket.WriteAll("HTTP/1.1 200 OK\r\nContent-Length: 18874368\r\nConnection: close\r\n\r\n" + std::string(4096, 'z'), 5000ms);
  });
  const TWebSeedOutcome outcome = Fetch(torrent.MetaFile(), {17, 17});
  EXPECT_EQ(outcome.Kind, TWebSeedOutcome::woRefused);
  EXPECT_NE(outcome.Error.find("ignores byte ranges"), std::string::npos) << outcome.Error;
}

// --- the connections' shares and failures ---------------------------------------------------------------

class WebSeedsTest : public testing::Test {
protected:
  // Ten pieces of 1 MiB, all of them missing at the start.
  IMetaFilePtr FMeta = TTorrentBuilder(1 << 20).AddFile("f", std::string(10 << 20, 'x')).SingleFile().MetaFile();
  std::vector<int32_t> FRequired;
  std::set<int32_t> FMissing{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  TWebSeeds FSeeds;
  // Time starts 1000 s after the clock's epoch and moves only when a test advances it.
  Common::TTimePoint FNow = Common::TTimePoint{} + 1000s;

  TWebSeedView View() {
    // Required is a pointer, so the next Start sees any change a test makes to FRequired. No piece
    // ever counts as started.
    return {.PiecesCount = FMeta->PiecesCount(),
            .Required = &FRequired,
            .Wanted = [this](int32_t APiece) { return FMissing.contains(APiece); },
            .Started = [](int32_t) { return false; },
            .Proxy = nullptr,
            .LocalAddress = {}};
  }
  // Returns the first seed's status at the test's current time.
  TWebSeedState::TStatus Status() const { return FSeeds.States(FNow).at(0).Status; }
};

TEST_F(WebSeedsTest, TheFirstConnectionWaitsForAPlayerAndTheOthersTakeRunsInOrder) {
  ASSERT_TRUE(FSeeds.Add({"http://h/f", false}));
  // Adding the same address a second time is refused.
  EXPECT_FALSE(FSeeds.Add({"http://h/f", false}));
  std::vector<TWebSeedJob> jobs = FSeeds.Start(FMeta, View(), FNow);
  ASSERT_EQ(jobs.size(), 2u);
  // Slot 0 gets no run while no player range is required; the other connections take runs in piece
  // order.
  EXPECT_EQ(jobs[0].Slot, 1);
  EXPECT_EQ(jobs[0].Run, (TPieceRun{0, 3}));  // MaxRunBytes: four pieces of 1 MiB
  EXPECT_EQ(jobs[1].Run, (TPieceRun{4, 7}));
  EXPECT_TRUE(FSeeds.Holds(0, FNow));
  EXPECT_FALSE(FSeeds.Holds(2, FNow)) << "beyond the hold: peers may take it";
  EXPECT_EQ(Status(), TWebSeedState::wsFetching);

  // A player's range: the first connection takes the part that no connection holds.
  FRequired = {6, 7, 8, 9};
  // Pieces 6 and 7 lie in the run {4, 7} already handed out, so slot 0 gets only 8 and 9.
  jobs = FSeeds.Start(FMeta, View(), FNow);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Slot, 0);
  EXPECT_EQ(jobs[0].Run, (TPieceRun{8, 9}));

  // A connection that delivers nothing for a peer's time-out leaves its pieces to the peers; one that
  // delivers keeps them.
  FSeeds.Delivered(jobs[0], 8, 1 << 20, FNow + 5s);
  // One second past a peer's time-out, counted from when the runs began.
  const auto later = FNow + std::chrono::seconds(TDownloadPieceQueue::TimeoutSeconds) + 1s;
  EXPECT_FALSE(FSeeds.Holds(0, later));
  EXPECT_TRUE(FSeeds.Holds(9, later));
  EXPECT_FALSE(FSeeds.Holds(8, later)) << "delivered";
}

TEST_F(WebSeedsTest, FailuresPauseTheSeedThenDropIt) {
  ASSERT_TRUE(FSeeds.Add({"http://h/f", false}));
  // Each round ends the other runs as stopped and the first run as failed.
  for (int32_t failure = 1; failure <= TWebSeeds::MaxFailures; ++failure) {
    SCOPED_TRACE(failure);
    const std::vector<TWebSeedJob> jobs = FSeeds.Start(FMeta, View(), FNow);
    ASSERT_FALSE(jobs.empty());
    for (size_t i = 1; i < jobs.size(); ++i) FSeeds.EndRun(jobs[i], {TWebSeedOutcome::woStopped, {}, 0}, FNow);
    FSeeds.EndRun(jobs[0], {TWebSeedOutcome::woFailed, "HTTP status 404", 0}, FNow);
    if (failure == TWebSeeds::MaxFailures) break;
    EXPECT_EQ(Status(), TWebSeedState::wsWaiting);
    EXPECT_TRUE(FSeeds.Start(FMeta, View(), FNow).empty()) << "no run during the pause";
    // The pause doubles after each failure: FirstRetrySeconds, then twice that, then four times,
    // and so on. Advancing by exactly that much lets the next round start a run.
    FNow += std::chrono::seconds(TWebSeeds::FirstRetrySeconds << (failure - 1));
  }
  EXPECT_EQ(Status(), TWebSeedState::wsDropped);
  // The error keeps the last reason and the count of failures in a row.
  EXPECT_EQ(FSeeds.States(FNow)[0].LastError, "HTTP status 404 (5 failures in a row)");
  FNow += 1h;
  // A dropped seed stays dropped, even an hour later.
  EXPECT_TRUE(FSeeds.Start(FMeta, View(), FNow).empty());
}

TEST_F(WebSeedsTest, ABadPieceBansTheSeedAndStopsItsRuns) {
  ASSERT_TRUE(FSeeds.Add({"http://h/f", false}));
  ASSERT_TRUE(FSeeds.Add({"http://i/f", false}));
  const std::vector<TWebSeedJob> jobs = FSeeds.Start(FMeta, View(), FNow);
  ASSERT_EQ(jobs.size(), 3u);  // two of the first seed, one of the second (pieces 8 and 9)
  // NoteWritten ties each piece to the job that wrote it, so a failed check leads back to its
  // seed.
  FSeeds.NoteWritten(0, jobs[0]);
  FSeeds.NoteWritten(8, jobs[2]);
  // Piece 0 failing its check bans the first seed and raises the abort flag on both its runs;
  // piece 8 passing leaves the second seed fetching.
  FSeeds.Checked(0, false);
  FSeeds.Checked(8, true);
  EXPECT_TRUE(jobs[0].Abort->load());
  EXPECT_TRUE(jobs[1].Abort->load());
  EXPECT_FALSE(jobs[2].Abort->load());
  const std::vector<TWebSeedState> states = FSeeds.States(FNow);
  EXPECT_EQ(states[0].Status, TWebSeedState::wsBanned);
  EXPECT_EQ(states[0].LastError, "piece 0 failed its hash check");
  EXPECT_EQ(states[1].Status, TWebSeedState::wsFetching);
}

TEST_F(WebSeedsTest, APlayersRangeTakesEveryConnection) {
  ASSERT_TRUE(FSeeds.Add({"http://h/f", false}));
  FRequired = {2, 3};
  const std::vector<TWebSeedJob> jobs = FSeeds.Start(FMeta, View(), FNow);
  ASSERT_EQ(jobs.size(), 1u) << "the others wait while the player does";
  ASSERT_EQ(jobs[0].Slot, 0);
  EXPECT_EQ(jobs[0].Run, (TPieceRun{2, 3}));
  // Yielding a range inside the run {2, 3} lets the run go on; yielding one outside it, piece 7,
  // aborts it.
  FSeeds.YieldTo({2});
  EXPECT_FALSE(jobs[0].Abort->load());
  FSeeds.YieldTo({7});
  EXPECT_TRUE(jobs[0].Abort->load());
}

}  // namespace

namespace {

// --- a transfer whose only source is a web seed ----------------------------------------------------------

// Nothing but the engine's own placement starts it: no peer is added, none calls in.
TEST(WebSeedTransferTest, ADownloadWithAWebSeedAloneStartsAndCompletes) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  const TTorrentBuilder torrent = TTorrentBuilder(16384).AddFile("f", TTorrentBuilder::RandomContent(200000, 7)).SingleFile();
  TTestHTTPServer server;
  // Every request gets the whole file with status 200, so the engine has to take its pieces out of
  // full bodies.
  server.SetHandler([&](const std::string&, Net::TTcpSocket& ASocket) { TTestHTTPServer::Reply(ASocket, 200, torrent.Content()); });
  TestSupport::TTempDir dir;
  auto engine = std::make_shared<TBittorrent>(TUniString(), 0, "127.0.0.1");
  // Local discovery is off, so no peer can be found that way either.
  engine->SetLocalDiscovery(false);
  engine->Start();
  const ISeedingPtr download = engine->AddTorrent(torrent.MetaFile(), dir.Path().string());
  download->AddWebSeed({server.URL("/file"), false});
  // Done means completed and no longer checking, so the file on disk is final when it is compared.
  const auto done = [&] {
    const TSeedingStates states = download->GetStates();
    return states.Contains(ssCompleted) && !states.Contains(ssChecking);
  };
  // On failure the message shows the states reached within 30 s.
  EXPECT_TRUE(TestSupport::Eventually(done, 30s)) << SeedingStateText(download->GetStates());
  EXPECT_TRUE(TestSupport::ReadFile(dir.Path() / download->GetFolderName() / "f") == torrent.Content());
}

}  // namespace
