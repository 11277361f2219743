// The HTTP stream of a transfer's files: the request parser and the ranges as tables; then a real server
// over an engine that downloads from a rate-limited seeder of ours, asked by curl and by raw sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bittorrent.Counter.h"
#include "Bittorrent.Seeding.h"
#include "Bittorrent.StreamServer.h"
#include "Bittorrent.h"
#include "Net.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each case gives one request text and what ParseHttpRequest must return. Code is checked only
// when the status is Bad, and Segments, Range and KeepAlive only when it is Complete. KeepAlive
// follows the version: HTTP/1.1 keeps the connection unless "Connection: close" is sent, and
// HTTP/1.0 closes it unless "Keep-Alive" is sent.
TEST(StreamServerParseTest, RequestsAsATable) {
  struct TCase {
    std::string Text;
    THttpParse::TStatus Status;
    // 400 for a malformed request, 505 for an unknown version, 501 for a request with a body or
    // chunked encoding, and 431 for a head that is too long or has too many lines.
    int Code;                           // when bad
    std::vector<std::string> Segments;  // when complete
    // The header value as sent; the name is matched in any case, as "range:" shows.
    std::optional<std::string> Range;
    bool KeepAlive;
  };
  // A single header line of MaxRequestHead bytes pushes the head past the bound even though it
  // ends properly. Its prefix of MaxRequestHead + 1 bytes has no end yet, and it must still get
  // 431 rather than Incomplete.
  const std::string flood = "GET / HTTP/1.1\r\nX: " + std::string(MaxRequestHead, 'a') + "\r\n\r\n";
  // MaxHeaderLines + 1 tiny header lines: one over the bound, so the 431 comes from the line count
  // and not from the size.
  std::string manyLines = "GET / HTTP/1.1\r\n";
  for (size_t i = 0; i <= MaxHeaderLines; ++i) manyLines += "X: y\r\n";
  manyLines += "\r\n";
  // Segments come back percent-decoded, so "%2F" stays inside one segment ("a/b") and does not
  // split it. The query string is dropped. Dot segments, whether plain or escaped, empty segments,
  // NUL, short or non-hex escapes and absolute-form targets are all refused with 400. A head
  // without its blank line is only Incomplete.
  const std::vector<TCase> cases = {
      {"GET /abc/0/a%20b.mkv HTTP/1.1\r\nHost: x\r\n\r\n", THttpParse::Complete, 0, {"abc", "0", "a b.mkv"}, {}, true},
      {"HEAD /0?x=1 HTTP/1.1\r\nrange: bytes=0-9\r\nConnection: close\r\n\r\n", THttpParse::Complete, 0, {"0"}, "bytes=0-9", false},
      {"GET / HTTP/1.0\r\n\r\n", THttpParse::Complete, 0, {}, {}, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", THttpParse::Complete, 0, {}, {}, true},
      {"GET /a%2Fb HTTP/1.1\r\n\r\n", THttpParse::Complete, 0, {"a/b"}, {}, true},
      {"GET /0 HTTP/1.1\r\nHost: x\r\n", THttpParse::Incomplete, 0, {}, {}, true},
      {"", THttpParse::Incomplete, 0, {}, {}, true},
      {"GET /../etc/passwd HTTP/1.1\r\n\r\n", THttpParse::Bad, 400, {}, {}, true},
      {"GET /a/%2e%2E/b HTTP/1.1\r\n\r\n", THttpParse::Bad, 400, {}, {}, true},
      {"GET /a/./b HTTP/1.1\r\n\r\n", THttpParse::Bad, 400, {}, {}, true},
      {"GET /a//b HTTP/1.1\r\n\r\n", THttpParse::Bad, 400, {}, {}, true},
      {"GET /a%00 HTTP/1.1\r\n\r\n", THttpParse::Bad, 400, {}, {}, true},
      {"GET /a%4 HTTP/1.1\r\n\r\n", THttpParse::Bad, 400, {}, {}, true},
      {"GET /a%zz HTTP/1.1\r\n\r\n", THttpParse::Bad, 400, {}, {}, true},
      {"GET http://x/a HTTP/1.1\r\n\r\n", THttpParse::Bad, 400, {}, {}, true},
      {"GET /a HTTP/2.0\r\n\r\n", THttpParse::Bad, 505, {}, {}, true},
      {"GET /a\r\n\r\n", THttpParse::Bad, 400, {}, {}, true},
      {"G(T /a HTTP/1.1\r\n\r\n", THttpParse::Bad, 400, {}, {}, true},
      {"GET /a HTTP/1.1\r\nNo colon\r\n\r\n", THttpParse::Bad, 400, {}, {}, true},
      {"GET /a HTTP/1.1\r\nX: y\r\n folded\r\n\r\n", THttpParse::Bad, 400, {}, {}, true},
      {"POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n", THttpParse::Bad, 501, {}, {}, true},
      {"GET /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", THttpParse::Bad, 501, {}, {}, true},
      {flood, THttpParse::Bad, 431, {}, {}, true},
      {flood.substr(0, MaxRequestHead + 1), THttpParse::Bad, 431, {}, {}, true},
      {manyLines, THttpParse::Bad, 431, {}, {}, true},
  };
  for (const TCase& c : cases) {
    // Only the first 80 characters, because the flood cases are larger than MaxRequestHead.
    SCOPED_TRACE(c.Text.substr(0, 80));
    const THttpParse parse = ParseHttpRequest(c.Text);
    // ASSERT ends the whole test on a wrong status, since the fields checked after it mean nothing
    // then.
    ASSERT_EQ(parse.Status, c.Status);
    if (c.Status == THttpParse::Bad) EXPECT_EQ(parse.Code, c.Code);
    if (c.Status != THttpParse::Complete) continue;
    // Every complete case ends at its blank line, so the whole text is consumed. With two requests
    // in a row, only the first head counts: "GET /1 HTTP/1.1" is 15 bytes plus 4 for "\r\n\r\n",
    // which gives 19.
    EXPECT_EQ(parse.Consumed, c.Text.size());
    EXPECT_EQ(parse.Request.Segments, c.Segments);
    EXPECT_EQ(parse.Request.Range, c.Range);
    EXPECT_EQ(parse.Request.KeepAlive, c.KeepAlive);
  }
  // Two requests in a row: the first one's head alone is consumed.
  EXPECT_EQ(ParseHttpRequest("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n").Consumed, 19u);
}

// ResolveRange turns a header and a file size into an inclusive byte range. nullopt means there is
// no usable range and the whole file is served, while {-1, -1} means an unsatisfiable range. For
// size 100: "bytes=-10" is the last ten bytes, 90 to 99. An end past the file is clipped to 99,
// and a suffix longer than the file gives all of it. A start at or past the size gives
// unsatisfiable, and so does any range on an empty file. Reversed, multiple, non-byte, malformed
// or overflowing specs are ignored, as is a space around '='. Spaces around the whole value and
// the case of "bytes" are tolerated.
TEST(StreamServerParseTest, RangesAsATable) {
  struct TCase {
    std::optional<std::string> Header;
    int64_t Size;
    std::optional<TByteRange> Range;  // First -1: unsatisfiable
  };
  const std::vector<TCase> cases = {
      {std::nullopt, 100, std::nullopt},
      {"bytes=0-9", 100, TByteRange{0, 9}},
      {"bytes=90-", 100, TByteRange{90, 99}},
      {"bytes=90-1000", 100, TByteRange{90, 99}},
      {"bytes=-10", 100, TByteRange{90, 99}},
      {"bytes=-1000", 100, TByteRange{0, 99}},
      {" Bytes=5-5 ", 100, TByteRange{5, 5}},
      {"bytes = 5-5", 100, std::nullopt},
      {"bytes=100-", 100, TByteRange{-1, -1}},
      {"bytes=100-200", 100, TByteRange{-1, -1}},
      {"bytes=-0", 100, TByteRange{-1, -1}},
      {"bytes=0-", 0, TByteRange{-1, -1}},
      {"bytes=-5", 0, TByteRange{-1, -1}},
      {"bytes=9-0", 100, std::nullopt},
      {"bytes=0-1,5-6", 100, std::nullopt},
      {"items=0-1", 100, std::nullopt},
      {"bytes=a-b", 100, std::nullopt},
      {"bytes=-", 100, std::nullopt},
      {"bytes=99999999999999999999-", 100, std::nullopt},
  };
  for (const TCase& c : cases) {
    // An absent header is traced as "(none)".
    SCOPED_TRACE(c.Header.value_or("(none)"));
    EXPECT_EQ(ResolveRange(c.Header, c.Size), c.Range);
  }
}

// Extensions match in any case ("Film.MKV"), and an unknown or missing extension gets
// application/octet-stream. Subtitles and playlists are not playable.
TEST(StreamServerParseTest, MediaTypesAndLinks) {
  EXPECT_EQ(ContentTypeOf("Film.MKV"), "video/x-matroska");
  EXPECT_EQ(ContentTypeOf("a.mp4"), "video/mp4");
  EXPECT_EQ(ContentTypeOf("song.flac"), "audio/flac");
  EXPECT_EQ(ContentTypeOf("noext"), "application/octet-stream");
  EXPECT_EQ(ContentTypeOf("a.srt"), "application/x-subrip");
  EXPECT_TRUE(IsPlayableName("x.webm"));
  EXPECT_FALSE(IsPlayableName("x.srt"));
  EXPECT_FALSE(IsPlayableName("list.m3u"));
  // EncodeSegment escapes the space, the slash, and each of the two UTF-8 bytes of "ü".
  EXPECT_EQ(EncodeSegment("a b/ü.mkv"), "a%20b%2F%C3%BC.mkv");
  // The link is base/HASH/INDEX/encoded name, with the hash written in upper-case hex.
  EXPECT_EQ(EngineStreamLink("http://127.0.0.1:1", Basic::UniStringFromHex(std::string(40, 'a')), 3, "x y.mp4"),
            "http://127.0.0.1:1/" + std::string(40, 'A') + "/3/x%20y.mp4");
}

// ---------------------------------------------------------------------------------------------------------

constexpr const char* SeederAddress = "127.0.0.2";
// The seeder and the leecher each bind their own loopback address, apart from the server on
// 127.0.0.1. The leecher is handed the seeder's address and port directly.
constexpr const char* LeecherAddress = "127.0.0.3";

// Sends ARequest to the server and reads until it closes (requests say "Connection: close").
std::string Exchange(uint16_t APort, const std::string& ARequest) {
  // One blocking connection per call. If connect fails, the response stays empty and StatusOf
  // gives 0.
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(APort);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  std::string response;
  if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // MSG_NOSIGNAL turns a write to a connection the server already closed into an error, instead
    // of a SIGPIPE that would end the test process.
    send(socket, ARequest.data(), ARequest.size(), MSG_NOSIGNAL);
    char buffer[65536];
    // Reads until the server closes (recv returns 0) or an error occurs (negative).
    for (ssize_t n; (n = recv(socket, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<size_t>(n));
  }
  close(socket);
  return response;
}

// The status code sits at characters 9 to 11: "HTTP/1.1 404 Not Found" gives 404. A response of 12
// characters or fewer gives 0.
int StatusOf(const std::string& AResponse) { return AResponse.size() > 12 ? std::stoi(AResponse.substr(9, 3)) : 0; }

// Everything after the first blank line. Applied to a slice of several responses, it is the body
// of the first one up to the end of the slice.
std::string BodyOf(const std::string& AResponse) {
  const size_t end = AResponse.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : AResponse.substr(end + 4);
}

// The seeder owns the complete files and sends slowly. The leecher engine sits behind the stream
// server. Each test starts the download itself with StartDownload, so the server exists before any
// piece arrives.
class StreamServerTest : public testing::Test {
protected:
  // The three files come to 3,101,000 bytes, and 3101000 / 262144 ≈ 11.8 s. The slow rate leaves
  // the tests time to ask for ranges that are still missing.
  static constexpr int32_t SeederRate = 262144;  // bytes per second: the whole torrent takes about 12 s
  TestSupport::TTempDir FSeederDir, FDownloads;
  // Pieces are 16384 bytes, and the file indices 0, 1 and 2 follow the order of AddFile. The
  // 3,000,000-byte "ep 1.mkv" spans about 183 pieces. Each RandomContent seed gives different
  // bytes, so a range read from the wrong file fails.
  TestSupport::TTorrentBuilder FTorrent = TestSupport::TTorrentBuilder(16384)
                                              .Name("show")
                                              .AddFile("notes.txt", TestSupport::TTorrentBuilder::RandomContent(1000, 1))
                                              .AddFile("ep 1.mkv", TestSupport::TTorrentBuilder::RandomContent(3000000, 2))
                                              .AddFile("ep2.mp4", TestSupport::TTorrentBuilder::RandomContent(100000, 3));
  std::shared_ptr<TBittorrent> FSeeder, FEngine;
  ISeedingPtr FDownload;
  std::unique_ptr<TStreamServer> FServer;
  std::string FHash;
  // The files the server holds now, as "HASH/INDEX" (one at a time in these tests).
  struct THeld {
    std::mutex Lock;
    std::vector<std::string> Files;
  };
  std::shared_ptr<THeld> FHeld = std::make_shared<THeld>();

  // The routes call this once per file they serve and keep what it returns. The shared_ptr holds a
  // null pointer, but its deleter still runs when the last copy goes, and it removes the name
  // again. HeldFiles therefore lists the files held right now. Two holds on one file add two
  // entries, and each release removes one.
  TStreamHoldFunc Hold() const {
    return [held = FHeld](const Basic::TUniString& AInfoHash, int32_t AIndex) -> TStreamHold {
      const std::string name = AInfoHash.ToHexString() + "/" + std::to_string(AIndex);
      std::lock_guard lock(held->Lock);
      held->Files.push_back(name);
      return std::shared_ptr<void>(nullptr, [held, name](void*) {
        std::lock_guard lock(held->Lock);
        held->Files.erase(std::find(held->Files.begin(), held->Files.end(), name));
      });
    };
  }
  // A copy taken under the lock, so the caller never reads the vector while a deleter changes it.
  std::vector<std::string> HeldFiles() const {
    std::lock_guard lock(FHeld->Lock);
    return FHeld->Files;
  }

  // The seeder checks its files and must reach ssCompleted before the leecher exists, so every
  // byte the leecher gets comes from a complete seed. The server binds port 0, so its real port is
  // read later from GetPort and GetBase.
  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    FTorrent.WriteFiles(FSeederDir.Path() / "show");
    FSeeder = std::make_shared<TBittorrent>(Basic::TUniString(), 0, SeederAddress);
    FSeeder->Start();
    ISeedingPtr seed = FSeeder->AddTorrent(FTorrent.MetaFile(), FSeederDir.Path().string());
    seed->GetSpeedThrottler()->SetSendBytesPerSec(SeederRate);
    ASSERT_TRUE(TestSupport::Eventually([&] { return seed->GetStates().Contains(ssCompleted); }));
    FEngine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, LeecherAddress);
    FEngine->Start();
    FServer = std::make_unique<TStreamServer>(EngineStreamRoutes(FEngine, Hold()), "127.0.0.1", 0);
    FHash = FTorrent.InfoHash().ToHexString();
  }

  // The leecher starts with an empty directory and no trackers. Its only peer is the seeder, added
  // by address.
  void StartDownload() {
    FDownload = FEngine->AddTorrent(FTorrent.MetaFile(), FDownloads.Path().string());
    FEngine->AddPeer(FDownload->GetInfoHash(), SeederAddress, FSeeder->GetListenPort(), Net::TIPVersion::IPv4);
  }

  // The server goes first, so that no connection still reaches the engine while the engine is
  // released; the seeder goes last.
  void TearDown() override {
    FServer.reset();
    FEngine.reset();
    FSeeder.reset();
  }

  // The original bytes of file AFile, the reference for every body read back.
  const std::string& Content(size_t AFile) const { return FTorrent.Files()[AFile].Content; }
  std::string Url(const std::string& APath) const { return FServer->GetBase() + APath; }
};

// curl gets exact bytes with the right status and headers while the download runs; a range at the end of
// the file comes before the middle of the torrent; several clients at once each get their own range.
TEST_F(StreamServerTest, CurlGetsExactRangesWhileTheDownloadRuns) {
  // Skipped rather than failed on machines without curl.
  if (!TestSupport::HaveProgram("curl")) GTEST_SKIP() << "curl is not available";
  StartDownload();
  // The space in "ep 1.mkv" travels as %20.
  const std::string file = "/" + FHash + "/1/ep%201.mkv";
  TestSupport::TTempDir bodies;
  // Each call starts curl and returns without waiting. The head is written to NAME.head and the
  // body to NAME, so several clients can run at once and be checked afterwards.
  auto curl = [&](const std::string& AName, const std::vector<std::string>& AExtra) {
    std::vector<std::string> args = {"curl", "-s", "-D", (bodies.Path() / (AName + ".head")).string(), "-o",
                                     (bodies.Path() / AName).string(), "--max-time", "120"};
    args.insert(args.end(), AExtra.begin(), AExtra.end());
    args.push_back(Url(file));
    return std::make_unique<TestSupport::TChildProcess>(args);
  };
  // The last 100 KB first: the torrent is far from complete when it arrives.
  ASSERT_EQ(curl("tail", {"-r", "-100000"})->Wait(120s), 0);
  // At the seeder's rate, a download in torrent order would pass the middle long before it reached
  // the end of the file.
  EXPECT_LT(FDownload->GetPercentComplete(), 60.0) << "the end of the file came before the middle";
  EXPECT_EQ(TestSupport::ReadFile(bodies.Path() / "tail"), Content(1).substr(2900000));
  const std::string tailHead = TestSupport::ReadFile(bodies.Path() / "tail.head");
  EXPECT_NE(tailHead.find("HTTP/1.1 206"), std::string::npos) << tailHead;
  EXPECT_NE(tailHead.find("Content-Range: bytes 2900000-2999999/3000000"), std::string::npos) << tailHead;
  EXPECT_NE(tailHead.find("Content-Type: video/x-matroska"), std::string::npos) << tailHead;
  EXPECT_NE(tailHead.find("Accept-Ranges: bytes"), std::string::npos) << tailHead;
  EXPECT_NE(tailHead.find("Content-Length: 100000"), std::string::npos) << tailHead;

  struct TCase {
    std::string Name;
    std::vector<std::string> Args;
    std::string Status;
    std::string Body;
  };
  // "beyond" starts exactly at the size, so it gets 416 with "*" for the range. "head" is curl's
  // HEAD request: 200 and the full Content-Length, with no body. "whole" sends no Range and gets
  // 200.
  const std::vector<TCase> cases = {
      {"middle", {"-r", "1500000-1599999"}, "206", Content(1).substr(1500000, 100000)},
      {"open end", {"-r", "2999990-"}, "206", Content(1).substr(2999990)},
      {"start", {"-r", "0-0"}, "206", Content(1).substr(0, 1)},
      {"whole", {}, "200", Content(1)},
      {"beyond", {"-r", "3000000-"}, "416", ""},
      {"head", {"-I"}, "200", ""},
  };
  std::vector<std::unique_ptr<TestSupport::TChildProcess>> running;
  // All clients are started before any is waited for, so their ranges are served at the same time.
  for (const TCase& c : cases) running.push_back(curl(c.Name, c.Args));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    ASSERT_EQ(running[i]->Wait(120s), 0);
    const std::string head = TestSupport::ReadFile(bodies.Path() / (cases[i].Name + ".head"));
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 " + cases[i].Status) << head;
    if (cases[i].Name != "head") {
      // EXPECT_TRUE on ==, so that a mismatch does not print bodies of up to 3 MB.
      EXPECT_TRUE(TestSupport::ReadFile(bodies.Path() / cases[i].Name) == cases[i].Body);
    }
  }
  EXPECT_NE(TestSupport::ReadFile(bodies.Path() / "head.head").find("Content-Length: 3000000"), std::string::npos);
  EXPECT_NE(TestSupport::ReadFile(bodies.Path() / "beyond.head").find("Content-Range: bytes */3000000"), std::string::npos);
}

// Paths that name nothing it serves are refused, whatever they try; the playlist names the playable files.
TEST_F(StreamServerTest, RefusesWhatItDoesNotServe) {
  StartDownload();
  // A well-formed hash of no transfer gets 404, while a malformed one such as "xyz" gets 400.
  const std::string other = std::string(40, 'b');
  // 404 goes to any path that parses but names no served file: too few or too many segments, a
  // wrong name, or index 3 past the last file. 400 goes to an index that is negative, not a number
  // or overflowing, and to dot segments. The escaped "%2e%2e%2f…" decodes to a single segment
  // "../../etc/passwd", which is no dot segment, so it passes the parser and fails only as a wrong
  // name.
  const std::vector<std::pair<std::string, int>> cases = {
      {"/", 404},
      {"/" + FHash, 404},
      {"/" + FHash + "/1", 404},
      {"/" + FHash + "/1/ep%201.mkv/x", 404},
      {"/" + FHash + "/1/other.mkv", 404},
      {"/" + FHash + "/3/ep2.mp4", 404},
      {"/" + FHash + "/-1/ep2.mp4", 400},
      {"/" + FHash + "/x/ep2.mp4", 400},
      {"/" + FHash + "/99999999999999999999/ep2.mp4", 400},
      {"/" + other + "/0/notes.txt", 404},
      {"/" + other + ".m3u", 404},
      {"/xyz/0/notes.txt", 400},
      {"/" + FHash + "/0/..", 400},
      {"/" + FHash + "/../../etc/passwd", 400},
      {"/" + FHash + "/0/%2e%2e%2f%2e%2e%2fetc%2fpasswd", 404},
      {"/etc/passwd", 404},
  };
  for (const auto& [path, status] : cases) {
    SCOPED_TRACE(path);
    // "Connection: close" on each request is what lets Exchange's read loop end.
    EXPECT_EQ(StatusOf(Exchange(FServer->GetPort(), "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n")), status);
  }
  // DELETE has no body, so it gets past the parser, and the server itself refuses the method with
  // 405.
  EXPECT_EQ(StatusOf(Exchange(FServer->GetPort(), "DELETE /" + FHash + "/0/notes.txt HTTP/1.1\r\nConnection: close\r\n\r\n")), 405);
  // The links are built from the Host header, whose port 9 is not the server's. Only playable
  // files are listed, so notes.txt is left out.
  const std::string playlist =
      Exchange(FServer->GetPort(), "GET /" + FHash + ".m3u HTTP/1.1\r\nHost: 127.0.0.1:9\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(playlist), 200);
  EXPECT_EQ(BodyOf(playlist), "#EXTM3U\n#EXTINF:-1,ep 1.mkv\nhttp://127.0.0.1:9/" + FHash +
                                  "/1/ep%201.mkv\n#EXTINF:-1,ep2.mp4\nhttp://127.0.0.1:9/" + FHash + "/2/ep2.mp4\n");
  // Keep-alive: two requests on one connection, the second closes it.
  const std::string both = Exchange(FServer->GetPort(), "GET /" + FHash + "/0/notes.txt HTTP/1.1\r\nRange: bytes=0-4\r\n\r\n"
                                                        "GET /" + FHash + "/0/notes.txt HTTP/1.1\r\nRange: bytes=5-9\r\nConnection: close\r\n\r\n");
  // The search starts at 1 because the first response also begins with "HTTP/1.1 206".
  const size_t second = both.find("HTTP/1.1 206", 1);
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_EQ(BodyOf(both.substr(0, second)), Content(0).substr(0, 5));
  EXPECT_EQ(BodyOf(both.substr(second)), Content(0).substr(5, 5));
}

// A flood of headers gets 431 and the connection closed; more clients than the bound wait in the listen
// queue and are served once others leave.
TEST_F(StreamServerTest, HeadsAndConnectionsAreBounded) {
  StartDownload();
  // The head grows past the bound without ever ending. The server answers 431 and closes, and only
  // that closing lets Exchange return.
  const std::string flood = Exchange(FServer->GetPort(), "GET / HTTP/1.1\r\n" + std::string(100000, 'X'));
  EXPECT_EQ(StatusOf(flood), 431);
  std::vector<int> sockets;
  // connect succeeds once the kernel queues the connection, whether or not the server has accepted
  // it, so all MaxConnections + 8 connections succeed.
  for (size_t i = 0; i < TStreamServer::MaxConnections + 8; ++i) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(FServer->GetPort());
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockets.push_back(socket);
  }
  ASSERT_TRUE(TestSupport::Eventually([&] { return FServer->GetConnectionsCount() == TStreamServer::MaxConnections; }));
  // After a pause the count must still sit at the bound: the 8 extra connections wait unaccepted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(FServer->GetConnectionsCount(), TStreamServer::MaxConnections);
  // Closing the sockets frees the slots, so the request that follows must be served and not left
  // waiting.
  for (int socket : sockets) close(socket);
  const std::string response =
      Exchange(FServer->GetPort(), "GET /" + FHash + "/2/ep2.mp4 HTTP/1.1\r\nRange: bytes=10-19\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BodyOf(response), Content(2).substr(10, 10));
  EXPECT_TRUE(TestSupport::Eventually([&] { return FServer->GetConnectionsCount() == 0; }));
}

// A client that goes away in the middle of a range that is still missing takes its requirement back; the
// server goes on serving the others.
TEST_F(StreamServerTest, AClientThatDropsMidRangeReleasesIt) {
  StartDownload();
  // Item 1 is "ep 1.mkv", the file the client asks for below.
  const ISeedingItemPtr item = FDownload->GetItems()[1];
  // The transfer's own bookkeeping: a range that heads the required ones is not put first again, until it
  // is released.
  ASSERT_TRUE(item->Require(2000000, 500000));
  EXPECT_FALSE(item->Require(2000000, 500000));
  item->Release(2000000, 500000);
  EXPECT_TRUE(item->Require(2000000, 500000));
  // Released again, so the item is back where it started before the server makes its own request.
  item->Release(2000000, 500000);

  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(FServer->GetPort());
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // No "Connection: close", and half a megabyte that the seeder's rate cannot have delivered yet.
  // The response stays open in the middle of the range.
  const std::string request = "GET /" + FHash + "/1/ep%201.mkv HTTP/1.1\r\nRange: bytes=2000000-2499999\r\n\r\n";
  send(socket, request.data(), request.size(), MSG_NOSIGNAL);
  // A small buffer, read once: the server has started answering, and the rest is left unread when
  // the client goes away.
  char buffer[256];
  ASSERT_GT(recv(socket, buffer, sizeof buffer, 0), 0);  // the head, and possibly the first bytes
  // The server asked for the range before it answered: it heads the required ones now, and the file's
  // transfer is held running while the range is missing.
  EXPECT_FALSE(item->Require(2000000, 500000));
  // Hold was called once, for file 1, and its result is still kept.
  EXPECT_EQ(HeldFiles(), std::vector<std::string>{FHash + "/1"});
  close(socket);
  // The connection count falls to zero only after the server has noticed the drop and ended that
  // response.
  ASSERT_TRUE(TestSupport::Eventually([&] { return FServer->GetConnectionsCount() == 0; }));
  EXPECT_TRUE(HeldFiles().empty()) << "a client that went away still holds the transfer";
  // The check applies only while the range is still missing.
  if (!item->IsLoaded(2000000, 500000)) {
    EXPECT_TRUE(item->Require(2000000, 500000)) << "the range was released";
  }
  // A small range served to its end must let its hold go as well.
  const std::string response =
      Exchange(FServer->GetPort(), "GET /" + FHash + "/1/ep%201.mkv HTTP/1.1\r\nRange: bytes=2000000-2000099\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BodyOf(response), Content(1).substr(2000000, 100));
  EXPECT_TRUE(HeldFiles().empty()) << "a response that ended still holds the transfer";
}

}  // namespace
