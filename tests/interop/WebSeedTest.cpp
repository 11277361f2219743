// zupget against web seeds in a private network namespace: lighttpd serving the torrent's files (byte
// ranges, redirects, a rate limit), and HTTP seeds of the test's own (http_seed.py) for a piece script and
// for a server that ignores ranges or fails every request. Beside them, a libtorrent peer where the test
// needs one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Basic.Bencoding.h"
#include "InteropSupport.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace InteropTest;
using namespace TestSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string SeedHost = "127.0.0.2";
const uint16_t SeedPort = 7202;
const std::string ZupgetHost = "127.0.0.3";
const std::string ServerHost = "127.0.0.4";
const uint16_t ServerPort = 8080;

std::string ServerURL(const std::string& APath) { return "http://" + ServerHost + ":" + std::to_string(ServerPort) + APath; }

enum class TServer { Lighttpd, Whole, Failing, Pieces };

class WebSeedTest : public testing::Test {
protected:
  TTempDir FDir;
  std::unique_ptr<TChildProcess> FServer, FZupget;

  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    REQUIRE(fs::exists(ZupgetPath()), "zupget");
    REQUIRE_PROGRAMS("lighttpd");
    REQUIRE(HaveProgram(Python), Python);
  }

  fs::path Root() const { return FDir.Path() / "www"; }
  fs::path Download() const { return FDir.Path() / "dl"; }
  std::string ZupgetLog() const { return ReadFile(FDir.Path() / "zupget.log"); }
  std::string ServerLog() const { return ReadFile(FDir.Path() / "server.log"); }

  // lighttpd serving Root(), with AExtra added to its configuration.
  void StartLighttpd(const std::string& AExtra = {}) {
    const fs::path config = FDir.Path() / "lighttpd.conf";
    WriteFile(config, "server.document-root = \"" + Root().string() + "\"\n" +
                          "server.bind = \"" + ServerHost + "\"\n" +
                          "server.port = " + std::to_string(ServerPort) + "\n" +
                          "server.errorlog = \"" + (FDir.Path() / "lighttpd.error.log").string() + "\"\n" +
                          "server.modules = (\"mod_redirect\")\n" +
                          "mimetype.assign = (\"\" => \"application/octet-stream\")\n" + AExtra);
    FServer = std::make_unique<TChildProcess>(std::vector<std::string>{"lighttpd", "-D", "-f", config.string()},
                                              FDir.Path() / "server.log");
    ASSERT_TRUE(WaitForTcpPort(ServerHost, ServerPort, 30s)) << ServerLog();
  }

  // http_seed.py in AMode, over Root() (or the torrent's one file for a piece script).
  void StartScript(const std::vector<std::string>& AArgs) {
    std::vector<std::string> args = {Python, Script("http_seed.py")};
    args.insert(args.end(), AArgs.begin(), AArgs.end());
    FServer = std::make_unique<TChildProcess>(args, FDir.Path() / "server.log");
    ASSERT_TRUE(WaitForText(FDir.Path() / "server.log", "READY", 30s)) << ServerLog();
  }

  void StartServer(TServer AServer, const TTorrentBuilder& ATorrent) {
    switch (AServer) {
      case TServer::Lighttpd: return StartLighttpd();
      case TServer::Whole: return StartScript({"whole", Root().string(), ServerHost, std::to_string(ServerPort)});
      case TServer::Failing:
        return StartScript({"whole", Root().string(), ServerHost, std::to_string(ServerPort), "--fail", "503"});
      case TServer::Pieces:
        WriteFile(FDir.Path() / "stream.bin", ATorrent.Content());
        return StartScript({"pieces", (FDir.Path() / "stream.bin").string(), ServerHost, std::to_string(ServerPort),
                            "--info-hash", ATorrent.InfoHash().ToHexString(), "--piece-length",
                            std::to_string(ATorrent.PieceLength()), "--busy", "2"});
    }
  }

  // The torrent file with the web seed under AKey ("url-list" or "httpseeds").
  fs::path WriteTorrent(const TTorrentBuilder& ATorrent, const std::string& AKey, const std::string& AURL) {
    const auto dictionary = ATorrent.TorrentDictionary();
    if (AKey == "httpseeds") {
      const auto list = Basic::BencodedList();
      list->Add(Basic::BencodedString(AURL));
      dictionary->Add(AKey, list);
    } else {
      dictionary->Add(AKey, Basic::BencodedString(AURL));
    }
    const fs::path file = FDir.Path() / "t.torrent";
    WriteFile(file, dictionary->Encode().AsAnsiString());
    return file;
  }

  void StartZupget(const fs::path& ATorrent, const std::vector<std::string>& AExtra = {}) {
    std::vector<std::string> args = {ZupgetPath().string(), "--dir", Download().string(), "--bind", ZupgetHost,
                                     "--port", "0", "--no-lsd", "--progress", "json"};
    args.insert(args.end(), AExtra.begin(), AExtra.end());
    args.push_back(ATorrent.string());
    FZupget = std::make_unique<TChildProcess>(args, FDir.Path() / "zupget.log");
  }

  // Each file of the torrent as zupget wrote it.
  void ExpectDownloaded(const TTorrentBuilder& ATorrent, const fs::path& AFolder) {
    for (const auto& file : ATorrent.Files()) {
      if (file.Pad) continue;
      SCOPED_TRACE(file.Path);
      const fs::path path = AFolder / file.Path;
      ASSERT_TRUE(fs::exists(path));
      EXPECT_TRUE(ReadFile(path) == file.Content);
    }
  }

  // The highest download rate that zupget's progress gave.
  double MostDownloadRate() const {
    const std::string log = ZupgetLog();
    const std::regex field(R"("down_bps":(\d+))");
    double result = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), field); it != std::sregex_iterator(); ++it)
      result = std::max(result, std::stod((*it)[1].str()));
    return result;
  }

  // The last web seed byte count that zupget's progress gave.
  uint64_t WebSeedBytes() const {
    const std::string log = ZupgetLog();
    const std::regex field(R"("web_seeds":\[\{[^\]]*"downloaded":(\d+))");
    uint64_t result = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), field); it != std::sregex_iterator(); ++it)
      result = std::stoull((*it)[1].str());
    return result;
  }
};

// No peer at all: every byte comes from the web seed, in each form a torrent names one.
TEST_F(WebSeedTest, AWebSeedAloneGivesEveryByte) {
  const TTorrentBuilder single = TTorrentBuilder(16384).AddFile("film.mkv", TTorrentBuilder::RandomContent(1000003, 1)).SingleFile();
  const TTorrentBuilder multi = TTorrentBuilder(32768)
                                    .Name("My Album")
                                    .AddFile("cd 1/a#1.bin", TTorrentBuilder::RandomContent(100001, 2))
                                    .AddPadFile(131072 - 100001)
                                    .AddFile("b%.bin", TTorrentBuilder::RandomContent(70000, 3))
                                    .AddFile("empty", "")
                                    .AddFile("c.bin", TTorrentBuilder::RandomContent(300000, 4));
  struct TCase {
    std::string Name;
    TServer Server;
    const TTorrentBuilder& Torrent;
    std::string Key, URL;
    fs::path Folder;  // below the download folder
  };
  const std::vector<TCase> cases = {
      {"single file named by its address", TServer::Lighttpd, single, "url-list", ServerURL("/pub/film.mkv"), "film"},
      {"single file below a folder", TServer::Lighttpd, single, "url-list", ServerURL("/pub/"), "film"},
      {"multi-file with pad files", TServer::Lighttpd, multi, "url-list", ServerURL("/pub/"), "My Album"},
      {"single file through a redirect", TServer::Lighttpd, single, "url-list", ServerURL("/moved/film.mkv"), "film"},
      {"server that ignores ranges", TServer::Whole, multi, "url-list", ServerURL("/pub"), "My Album"},
      {"piece script, busy at first", TServer::Pieces, multi, "httpseeds", ServerURL("/seed.py"), "My Album"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(Root());
    fs::remove_all(Download());
    c.Torrent.WriteFiles(Root() / "pub" / c.Torrent.Folder());
    if (c.Server == TServer::Lighttpd)
      ASSERT_NO_FATAL_FAILURE(StartLighttpd("url.redirect = (\"^/moved/(.*)$\" => \"/pub/$1\")\n"));
    else
      ASSERT_NO_FATAL_FAILURE(StartServer(c.Server, c.Torrent));
    StartZupget(WriteTorrent(c.Torrent, c.Key, c.URL));
    ASSERT_EQ(FZupget->Wait(120s), 0) << ZupgetLog() << ServerLog();
    ExpectDownloaded(c.Torrent, Download() / c.Folder);
    EXPECT_EQ(WebSeedBytes(), c.Torrent.Content().size()) << ZupgetLog();
    if (c.Server == TServer::Pieces) {
      EXPECT_NE(ServerLog().find("-> 503"), std::string::npos) << ServerLog();
      EXPECT_NE(ZupgetLog().find("busy: come back in 1 s"), std::string::npos) << ZupgetLog();
    }
    FZupget.reset();
    FServer.reset();
  }
}

// A web seed and a libtorrent peer, each at a limited rate, share the download.
TEST_F(WebSeedTest, AWebSeedAndAPeerShareTheDownload) {
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  const TTorrentBuilder torrent =
      TTorrentBuilder(65536).AddFile("data.bin", TTorrentBuilder::RandomContent(3000000, 5)).SingleFile();
  torrent.WriteFiles(Root());
  ASSERT_NO_FATAL_FAILURE(StartLighttpd("server.kbytes-per-second = 300\n"));
  TLibtorrentPeer seeder(torrent, FDir.Path(), "lt", SeedHost, SeedPort, TLibtorrentOptions().Limit(300000));
  ASSERT_TRUE(seeder.WaitSeeding()) << seeder.Log();
  StartZupget(WriteTorrent(torrent, "url-list", ServerURL("/data.bin")), {"--peer", SeedHost + ":" + std::to_string(SeedPort)});
  ASSERT_EQ(FZupget->Wait(120s), 0) << ZupgetLog();
  ExpectDownloaded(torrent, Download() / "data");
  const uint64_t fromWeb = WebSeedBytes();
  EXPECT_GT(fromWeb, 0u) << ZupgetLog();
  EXPECT_LT(fromWeb, torrent.Content().size()) << "the peer sent the rest\n" << ZupgetLog();
}

// A server that answers nothing useful is given up, with its reason where the user reads it; one that sends
// wrong data is banned at its first bad piece. The download does not finish from them.
TEST_F(WebSeedTest, FaultyWebSeedsAreDroppedWithTheirReason) {
  const TTorrentBuilder small =
      TTorrentBuilder(65536).AddFile("data.bin", TTorrentBuilder::RandomContent(1000000, 6)).SingleFile();
  const TTorrentBuilder large =
      TTorrentBuilder(1 << 20).AddFile("data.bin", TTorrentBuilder::RandomContent(21 << 20, 7)).SingleFile();
  struct TCase {
    std::string Name;
    TServer Server;
    const TTorrentBuilder& Torrent;
    std::string Path;
    std::string Expected;  // a regular expression on zupget's output
  };
  const std::vector<TCase> cases = {
      {"missing file", TServer::Lighttpd, small, "/missing.bin",
       R"(web seed \S+: dropped: HTTP status 404 \(5 failures in a row\))"},
      {"redirect loop", TServer::Lighttpd, small, "/loop/data.bin",
       R"(web seed \S+: dropped: HTTP request failed: Maximum \(5\) redirects followed \(5 failures in a row\))"},
      {"server error", TServer::Failing, small, "/data.bin",
       R"(web seed \S+: dropped: HTTP status 503 \(5 failures in a row\))"},
      {"corrupt data", TServer::Lighttpd, small, "/corrupt.bin", R"(web seed \S+: banned: piece \d+ failed its hash check)"},
      {"whole file too large to skip", TServer::Whole, large, "/data.bin",
       R"(web seed \S+: dropped: the server ignores byte ranges, and the range starts beyond 16777216 bytes)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(Root());
    fs::remove_all(Download());
    c.Torrent.WriteFiles(Root());
    std::string corrupt = c.Torrent.Content();
    corrupt[corrupt.size() / 2] ^= 0x55;
    WriteFile(Root() / "corrupt.bin", corrupt);
    if (c.Server == TServer::Lighttpd)
      ASSERT_NO_FATAL_FAILURE(StartLighttpd("url.redirect = (\"^/loop/(.*)$\" => \"/loop/$1\")\n"));
    else
      ASSERT_NO_FATAL_FAILURE(StartServer(c.Server, c.Torrent));
    StartZupget(WriteTorrent(c.Torrent, "url-list", ServerURL(c.Path)));
    EXPECT_TRUE(WaitForText(FDir.Path() / "zupget.log", c.Expected, 90s, true)) << ZupgetLog();
    EXPECT_TRUE(FZupget->Running()) << "the download goes on, waiting for other sources";
    FZupget.reset();
    FServer.reset();
  }
}

// A server far slower than the peer holds its pieces only for a peer's request time-out: the peer then
// gets them, and the download ends at the peer's pace.
TEST_F(WebSeedTest, ASlowServersPiecesGoToThePeer) {
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  const TTorrentBuilder torrent =
      TTorrentBuilder(65536).AddFile("data.bin", TTorrentBuilder::RandomContent(2000000, 8)).SingleFile();
  torrent.WriteFiles(Root());
  ASSERT_NO_FATAL_FAILURE(StartLighttpd("server.kbytes-per-second = 2\n"));
  TLibtorrentPeer seeder(torrent, FDir.Path(), "lt", SeedHost, SeedPort);
  ASSERT_TRUE(seeder.WaitSeeding()) << seeder.Log();
  StartZupget(WriteTorrent(torrent, "url-list", ServerURL("/data.bin")), {"--peer", SeedHost + ":" + std::to_string(SeedPort)});
  ASSERT_EQ(FZupget->Wait(120s), 0) << ZupgetLog();
  ExpectDownloaded(torrent, Download() / "data");
}

// A player's range in the middle of a file, from a rate-limited web seed alone: asked for at once, in one
// request. Its time is printed against the floor that the server's rate sets.
TEST_F(WebSeedTest, AMidFileRangeStreamsFromAWebSeedAlone) {
  constexpr int Rate = 256 * 1024;
  constexpr int64_t Offset = 5000000, Length = 1000000;
  const TTorrentBuilder torrent =
      TTorrentBuilder(65536).AddFile("film.mkv", TTorrentBuilder::RandomContent(8000000, 9)).SingleFile();
  torrent.WriteFiles(Root());
  ASSERT_NO_FATAL_FAILURE(StartLighttpd("server.kbytes-per-second = " + std::to_string(Rate / 1024) + "\n"));
  const fs::path out = FDir.Path() / "range.bin";
  StartZupget(WriteTorrent(torrent, "url-list", ServerURL("/film.mkv")),
              {"--stream", "0:" + std::to_string(Offset) + ":" + std::to_string(Length), "--out", out.string()});
  ASSERT_EQ(FZupget->Wait(120s), 0) << ZupgetLog();
  EXPECT_TRUE(ReadFile(out) == torrent.Content().substr(Offset, Length));
  // The web seed's bytes are the transfer's traffic: its rate shows them, within the server's limit.
  EXPECT_GT(MostDownloadRate(), 0.0) << ZupgetLog();
  EXPECT_LT(MostDownloadRate(), 2.0 * Rate) << ZupgetLog();
  std::smatch seconds;
  const std::string log = ZupgetLog();
  ASSERT_TRUE(std::regex_search(log, seconds, std::regex(R"(range of \d+ bytes after ([0-9.]+) s)"))) << log;
  std::printf("%lld bytes at offset %lld from a web seed alone in %s s; the server's rate of %d B/s sets a floor of %.2f s\n",
              static_cast<long long>(Length), static_cast<long long>(Offset), seconds[1].str().c_str(), Rate,
              static_cast<double>(Length) / Rate);
}

}  // namespace
