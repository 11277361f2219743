// zupget against independent clients in a private network namespace, each at its own 127.x address:
// downloads from libtorrent and transmission seeders, uploads to libtorrent and aria2, a magnet link through
// opentracker, skipped files with a streamed range, and comments between two zupget instances.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "Bittorrent.MetaFile.h"
#include "InteropSupport.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace InteropTest;
using namespace TestSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string TrackerHost = "127.0.0.1";  // opentracker sees every announce from 127.0.0.1
const uint16_t TrackerPort = 6969;
const std::string SeedHost = "127.0.0.2";
const uint16_t SeedPort = 7002;
const std::string ZupgetHost = "127.0.0.3";
const uint16_t ZupgetPort = 7003;
const std::string OtherHost = "127.0.0.4";
const uint16_t OtherPort = 7004;

// Fixture that builds the seed data in SetUp; MakeTorrent must run before LibtorrentSeed,
// Opentracker or a magnet link, because they read FTorrent and FInfoHash, which only MakeTorrent
// fills in. Every log, download and torrent lives under FDir.
class TransferTest : public testing::Test {
protected:
  TTempDir FDir;
  fs::path FSeedDir, FTorrent;
  // Hex form of the torrent's info hash. It is used to whitelist the torrent in opentracker and to
  // build the magnet link.
  std::string FInfoHash;
  // Odd total size, a short last piece, an empty file, a nested folder.
  // With 64 KiB pieces sub/c.bin (file 3) holds pieces 21 to 24 alone.
  const std::vector<std::pair<std::string, size_t>> FFiles = {
      {"a.bin", 1000001}, {"empty.txt", 0}, {"sub/b.bin", 376255}, {"sub/c.bin", 262144}, {"sub/d.txt", 1234}};

  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    REQUIRE(fs::exists(ZupgetPath()), "zupget");
    REQUIRE(HaveProgram("mktorrent"), "mktorrent");
    FSeedDir = FDir.Path() / "seed";
    // Offsets in the one file of all contents: a.bin 0..1000001, empty.txt adds nothing, sub/b.bin
    // ..1376256, sub/c.bin ..1638400, sub/d.txt ..1639634. Hence 26 pieces, with piece 25 holding
    // only the 1234 bytes of sub/d.txt.
    for (size_t i = 0; i < FFiles.size(); ++i) {
      // Creates the parent folder first so the nested sub/ entries can be written. For top-level
      // files this is just multi itself.
      fs::create_directories((FSeedDir / "multi" / FFiles[i].first).parent_path());
      std::string content(FFiles[i].second, '\0');
      // The seed depends only on the file index, so each file gets different bytes and every run
      // produces the same bytes, which the later byte-for-byte comparisons rely on.
      uint32_t state = 2654435761u * (static_cast<uint32_t>(i) + 1);
      // Each byte is the top eight bits of the state after one linear congruential step. For
      // empty.txt the string is empty, so the loop never runs and a zero-length file is written.
      for (char& c : content) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
      WriteFile(FSeedDir / "multi" / FFiles[i].first, content);
    }
  }

  // A torrent of the seed folder with 64 KiB pieces, announcing to AAnnounce when given.
  void MakeTorrent(const std::string& AAnnounce = "") {
    FTorrent = FDir.Path() / "multi.torrent";
    // mktorrent's -l takes the base-2 logarithm of the piece length, so 16 gives the 65536-byte
    // pieces the piece numbers in the comments assume.
    std::vector<std::string> args = {"mktorrent", "-l", "16", "-o", FTorrent.string()};
    if (!AAnnounce.empty()) args.insert(args.end(), {"-a", AAnnounce});
    args.push_back((FSeedDir / "multi").string());
    TChildProcess mktorrent(args);
    ASSERT_EQ(mktorrent.Wait(30s), 0);
    // The hash is read back from the file mktorrent wrote, so it matches exactly what the clients
    // will see.
    FInfoHash = Bittorrent::TMetafile::FromFile(FTorrent)->InfoHash().ToHexString();
  }

  // Compares every expected file with its seed copy, except the relative paths listed in ASkipped.
  // A fatal assertion here returns from this helper only, and the calling test goes on.
  void ExpectSameFiles(const fs::path& ADownloaded, const std::vector<std::string>& ASkipped = {}) {
    for (const auto& [path, size] : FFiles) {
      if (std::find(ASkipped.begin(), ASkipped.end(), path) != ASkipped.end()) continue;
      ASSERT_TRUE(fs::exists(ADownloaded / path)) << path;
      // Comparing with == inside EXPECT_TRUE keeps a failure message to the path instead of
      // printing the contents of both files.
      EXPECT_TRUE(ReadFile(ADownloaded / path) == ReadFile(FSeedDir / "multi" / path)) << path << " differs";
    }
  }

  // Starts the Python libtorrent seeder on SeedHost:SeedPort, reading from FSeedDir. It then waits
  // up to 60 s for SEEDING in its log. AExtra passes a single extra option and ALog lets a second
  // seeder keep its own log.
  std::unique_ptr<TChildProcess> LibtorrentSeed(const std::string& AExtra = "", const std::string& ALog = "lt-seed.log") {
    std::vector<std::string> args = {Python, Script("transfer_lt.py"), "seed", FTorrent.string(), FSeedDir.string(),
                                     "--ip", SeedHost, "--port", std::to_string(SeedPort)};
    if (!AExtra.empty()) args.push_back(AExtra);
    auto seeder = std::make_unique<TChildProcess>(args, FDir.Path() / ALog);
    // EXPECT rather than ASSERT, so the caller still gets the process and its later failure shows
    // both logs.
    EXPECT_TRUE(WaitForText(FDir.Path() / ALog, "SEEDING", 60s)) << ReadFile(FDir.Path() / ALog);
    return seeder;
  }

  std::unique_ptr<TChildProcess> Opentracker() {
    // Needs FInfoHash, so MakeTorrent must already have run.
    auto tracker = StartOpentracker(FDir.Path(), TrackerHost, TrackerPort, FInfoHash);
    EXPECT_TRUE(WaitForTcpPort(TrackerHost, TrackerPort, 1s));
    return tracker;
  }

  // zupget with AArgs; its stdout and stderr go to ALog.
  std::unique_ptr<TChildProcess> Zupget(std::vector<std::string> AArgs, const std::string& ALog) {
    // AArgs is taken by value, so inserting the program path does not change the caller's vector.
    AArgs.insert(AArgs.begin(), ZupgetPath().string());
    return std::make_unique<TChildProcess>(AArgs, FDir.Path() / ALog);
  }

  // Reads a log under FDir, used to attach output to failure messages.
  std::string Log(const std::string& AName) { return ReadFile(FDir.Path() / AName); }
};

TEST_F(TransferTest, DownloadsFromALibtorrentSeeder) {
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  MakeTorrent();
  auto seeder = LibtorrentSeed();
  // The torrent has no announce URL here, so --peer is the only way zupget can find the seeder.
  auto zupget = Zupget({"--dir", (FDir.Path() / "dl").string(), "--bind", ZupgetHost, "--port", "0", "--peer",
                        SeedHost + ":" + std::to_string(SeedPort), "--progress", "json", "--timeout", "90",
                        FTorrent.string()},
                       "zupget.log");
  // The 120 s wait is longer than zupget's own 90 s timeout, so zupget's own exit code decides the
  // result.
  ASSERT_EQ(zupget->Wait(120s), 0) << Log("zupget.log");
  // zupget has already exited, so the final progress line is already in the log and 1 s is enough.
  EXPECT_TRUE(WaitForText(FDir.Path() / "zupget.log", "\"done\":true", 1s));
  ExpectSameFiles(FDir.Path() / "dl" / "multi");
}

TEST_F(TransferTest, DownloadsFromATransmissionSeeder) {
  REQUIRE(HaveProgram("transmission-daemon") && HaveProgram("transmission-remote"), "transmission");
  MakeTorrent();
  // The transmission script runs at OtherHost:OtherPort with its own state folder under FDir.
  // Nothing else uses that address in this test.
  auto seeder = std::make_unique<TChildProcess>(
      std::vector<std::string>{"bash", Script("transfer_transmission.sh"), FTorrent.string(), FSeedDir.string(),
                               OtherHost, std::to_string(OtherPort), (FDir.Path() / "transmission").string()},
      FDir.Path() / "transmission.log");
  ASSERT_TRUE(WaitForText(FDir.Path() / "transmission.log", "SEEDING", 60s)) << Log("transmission.log");
  auto zupget = Zupget({"--dir", (FDir.Path() / "dl").string(), "--bind", ZupgetHost, "--port", "0", "--peer",
                        OtherHost + ":" + std::to_string(OtherPort), "--timeout", "90", FTorrent.string()},
                       "zupget.log");
  ASSERT_EQ(zupget->Wait(120s), 0) << Log("zupget.log");
  ExpectSameFiles(FDir.Path() / "dl" / "multi");
}

// Nothing but zupget seeds: libtorrent dials it directly, aria2 finds it through opentracker.
TEST_F(TransferTest, LibtorrentAndAria2DownloadFromZupgetAlone) {
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  REQUIRE(HaveProgram("aria2c") && HaveProgram("opentracker"), "aria2c and opentracker");
  // Announcing to opentracker is how aria2, which gets no --peer, finds the zupget seeder.
  MakeTorrent("http://" + TrackerHost + ":" + std::to_string(TrackerPort) + "/announce");
  auto tracker = Opentracker();
  // Listening on every address, so that the address opentracker hands out (127.0.0.1) reaches it.
  auto seeder = Zupget({"--dir", FSeedDir.string(), "--port", std::to_string(ZupgetPort), "--seed", "--progress",
                        "json", FTorrent.string()},
                       "zupget.log");
  // Waiting for "done":true ensures the seeder holds the whole torrent before either client
  // starts.
  ASSERT_TRUE(WaitForText(FDir.Path() / "zupget.log", "\"done\":true", 60s)) << Log("zupget.log");

  // No seeder runs in this test, so libtorrent can take SeedHost:SeedPort. With --no-tracker, it
  // reaches zupget only through the --peer address.
  auto libtorrent = std::make_unique<TChildProcess>(
      std::vector<std::string>{Python, Script("transfer_lt.py"), "get", FTorrent.string(), (FDir.Path() / "lt").string(),
                               "--ip", SeedHost, "--port", std::to_string(SeedPort), "--no-tracker", "--peer",
                               ZupgetHost + ":" + std::to_string(ZupgetPort), "--timeout", "90"},
      FDir.Path() / "lt.log");
  // DHT, local peer discovery and peer exchange are off, so the tracker is aria2's only source of
  // peers. With --seed-time=0, aria2 exits once it has the data.
  auto aria2 = std::make_unique<TChildProcess>(
      std::vector<std::string>{"aria2c", "--interface=" + OtherHost, "--listen-port=" + std::to_string(OtherPort),
                               "--dir=" + (FDir.Path() / "aria2").string(), "--enable-dht=false", "--enable-dht6=false",
                               "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
                               "--file-allocation=none", "--seed-time=0", "--summary-interval=0",
                               "--console-log-level=warn", FTorrent.string()},
      FDir.Path() / "aria2.log");
  // EXPECT keeps the test going, so aria2 is still waited for and both downloads are compared.
  EXPECT_EQ(libtorrent->Wait(120s), 0) << Log("lt.log");
  EXPECT_EQ(aria2->Wait(120s), 0) << Log("aria2.log");
  ExpectSameFiles(FDir.Path() / "lt" / "multi");
  ExpectSameFiles(FDir.Path() / "aria2" / "multi");
}

TEST_F(TransferTest, AMagnetLinkGetsItsMetadataFromALibtorrentSeederFoundThroughOpentracker) {
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  REQUIRE(HaveProgram("opentracker"), "opentracker");
  const std::string announce = "http://" + TrackerHost + ":" + std::to_string(TrackerPort) + "/announce";
  MakeTorrent(announce);
  auto tracker = Opentracker();
  auto seeder = LibtorrentSeed();
  // The tracker URL is percent-encoded inside the tr parameter (%3A for ':' and %2F for '/').
  // zupget gets neither the torrent file nor a --peer, so it must get the metadata from the seeder
  // the tracker returns.
  const std::string magnet = "magnet:?xt=urn:btih:" + FInfoHash + "&dn=multi&tr=http%3A%2F%2F" + TrackerHost + "%3A" +
                             std::to_string(TrackerPort) + "%2Fannounce";
  auto zupget = Zupget({"--dir", (FDir.Path() / "dl").string(), "--bind", ZupgetHost, "--port", "0", "--progress",
                        "json", "--timeout", "90", magnet},
                       "zupget.log");
  // The seeder's log is appended because a failure here can come from either side of the metadata
  // exchange.
  ASSERT_EQ(zupget->Wait(120s), 0) << Log("zupget.log") << Log("lt-seed.log");
  ExpectSameFiles(FDir.Path() / "dl" / "multi");
}

// A skipped file is not written while the rest completes; a streamed range arrives while most of the
// torrent is still missing.
TEST_F(TransferTest, SkippedFilesStayAbsentAndAStreamedRangeArrivesFirst) {
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  MakeTorrent();
  auto seeder = LibtorrentSeed();
  // Index 3 is sub/c.bin. Priority 0 skips it, so pieces 21 to 24 are never requested.
  auto zupget = Zupget({"--dir", (FDir.Path() / "dl").string(), "--bind", ZupgetHost, "--port", "0", "--peer",
                        SeedHost + ":" + std::to_string(SeedPort), "--priority", "3=0", "--timeout", "90",
                        FTorrent.string()},
                       "zupget.log");
  ASSERT_EQ(zupget->Wait(120s), 0) << Log("zupget.log");
  ExpectSameFiles(FDir.Path() / "dl" / "multi", {"sub/c.bin"});
  // The storage may create the file next to a written piece, but none of its data is fetched or written.
  const fs::path skipped = FDir.Path() / "dl" / "multi" / "sub" / "c.bin";
  if (fs::exists(skipped)) {
    // If the file exists, every one of its 262144 bytes must still be zero.
    EXPECT_EQ(ReadFile(skipped), std::string(262144, '\0'));
  }

  // Dropping the first seeder comes before starting the rate-limited one, which takes the same
  // address and port.
  seeder.reset();
  // At 200000 bytes per second, the 1639634-byte torrent takes about 8 s to send, which leaves
  // room to see the range finish early.
  auto slow = LibtorrentSeed("--upload-limit=200000", "lt-slow.log");
  // 100000 bytes from the middle of a.bin, while the seeder sends 200 kB/s of a 1.6 MB torrent.
  auto stream = Zupget({"--dir", (FDir.Path() / "stream").string(), "--bind", ZupgetHost, "--port", "0", "--peer",
                        SeedHost + ":" + std::to_string(SeedPort), "--stream", "0:450000:100000", "--out",
                        (FDir.Path() / "range.bin").string(), "--progress", "json", "--timeout", "90",
                        FTorrent.string()},
                       "stream.log");
  // The range 450000..549999 of file 0 falls in pieces 6 to 8 (450000/65536 is 6.87 and
  // 549999/65536 is 8.39), so only three of the 26 pieces are needed.
  ASSERT_EQ(stream->Wait(120s), 0) << Log("stream.log");
  EXPECT_TRUE(ReadFile(FDir.Path() / "range.bin") == ReadFile(FSeedDir / "multi" / "a.bin").substr(450000, 100000));
  std::smatch last;
  const std::string log = Log("stream.log");
  // [^\n]* cannot cross a line and $ matches only at the end of the text, so the captures come
  // from the log's final progress line.
  ASSERT_TRUE(std::regex_search(log, last, std::regex(R"(\"pieces\":(\d+),\"pieces_total\":(\d+)[^\n]*\n$)")));
  // With 26 pieces in total, fewer than 13 may be complete when the stream ends.
  EXPECT_LT(std::stoi(last[1]), std::stoi(last[2]) / 2) << "the range came before most of the torrent";
}

// Storage that refuses the data stops the transfer with the disk-error exit code and one line naming the
// path and the reason. The full and the read-only disks are small file systems mounted for zupget alone.
TEST_F(TransferTest, StorageFailuresEndWithExitCode3AndSayThePathAndTheReason) {
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  REQUIRE(HaveProgram("setpriv") && HaveProgram("unshare"), "setpriv and unshare");
  MakeTorrent();
  auto seeder = LibtorrentSeed();
  // The setpriv case runs as uid 65534, which must be able to enter FDir and read the torrent.
  chmod(FDir.Path().c_str(), 0755);  // the unprivileged case reads the torrent from here
  chmod(FTorrent.c_str(), 0644);
  // unshare gives a private mount namespace, so the tmpfs is seen by zupget alone. In the sh
  // script, $0 is the mount options and $1 the mount point. shift drops $1, and exec runs the
  // rest, zupget's command line.
  const std::vector<std::string> mountTmpfs = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                               "mount -t tmpfs -o \"$0\" tmpfs \"$1\" && shift && exec \"$@\""};
  struct TCase {
    const char* FName;
    // Runs on the empty download folder before zupget starts, to put something in the torrent's
    // way.
    std::function<void(const fs::path& ADir)> FPrepare;
    std::vector<std::string> FWrapper;  // the command zupget runs under; "DIR" stands for its folder
    std::string FExpected;              // after the folder, as a regular expression
  };
  const TCase cases[] = {
      {"a file where the torrent's folder belongs",
       [](const fs::path& ADir) { WriteFile(ADir / "multi", "in the way"); }, {}, "/multi/[^:]+: Not a directory"},
      {"a folder where a file belongs", [](const fs::path& ADir) { fs::create_directories(ADir / "multi" / "a.bin"); },
       {}, "/multi/a.bin: Is a directory"},
      {"a folder the user may not write", [](const fs::path&) {},
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, "/multi/[^:]+: Permission denied"},
      {"a full disk", [](const fs::path&) {}, {"size=256k", "DIR"}, "/multi/[^:]+: No space left on device"},
      {"a read-only disk", [](const fs::path&) {}, {"ro", "DIR"}, "/multi/[^:]+: Read-only file system"},
  };
  // Each case gets its own folder dlN and log zupgetN.log, so one case cannot affect the next.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    const fs::path dir = FDir.Path() / ("dl" + std::to_string(i));
    fs::create_directories(dir);
    // Mode 0755 lets the unprivileged case enter the folder, while writing there still fails.
    chmod(dir.c_str(), 0755);
    c.FPrepare(dir);
    std::vector<std::string> command;
    // A two-item wrapper ending in DIR means tmpfs options. For example, {"size=256k", "DIR"}
    // becomes unshare ... sh -c ... size=256k <dir> zupget .... Any other wrapper, including an
    // empty one, is put in front of zupget as it stands.
    if (c.FWrapper.size() == 2 && c.FWrapper[1] == "DIR") {
      command = mountTmpfs;
      command.insert(command.end(), {c.FWrapper[0], dir.string()});
    } else {
      command = c.FWrapper;
    }
    command.insert(command.end(), {ZupgetPath().string(), "--dir", dir.string(), "--bind", ZupgetHost, "--port", "0",
                                   "--peer", SeedHost + ":" + std::to_string(SeedPort), "--progress", "none",
                                   "--timeout", "60", FTorrent.string()});
    const std::string logName = "zupget" + std::to_string(i) + ".log";
    TChildProcess zupget(command, FDir.Path() / logName);
    // 3 is the disk-error exit code. The 90 s wait is longer than zupget's 60 s timeout.
    EXPECT_EQ(zupget.Wait(90s), 3) << c.FName << "\n" << Log(logName);
    const std::string expected = "zupget: disk error, the transfer stopped: Cannot open file " +
                                 std::regex_replace(dir.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                 c.FExpected + "\n";
    // The trailing \n in the pattern requires the message to end its line right after the reason.
    EXPECT_TRUE(std::regex_search(Log(logName), std::regex(expected))) << c.FName << "\n" << Log(logName);
  }
}

// The leecher dials from its --bind address (the seeder refuses 127.0.0.1); texts are UTF-8 on both ends.
TEST_F(TransferTest, TwoZupgetsExchangeRatedComments) {
  // Only zupget takes part in this test, so nothing beyond the fixture's checks is required.
  MakeTorrent();
  // The comment argument is rating:text. The text holds Cyrillic and an emoji to exercise UTF-8 on
  // both ends.
  auto seeder = Zupget({"--dir", FSeedDir.string(), "--bind", SeedHost, "--port", std::to_string(SeedPort), "--seed",
                        "--comment", "5:Отличное качество \U0001F44D", "--progress", "json", FTorrent.string()},
                       "seeder.log");
  ASSERT_TRUE(WaitForText(FDir.Path() / "seeder.log", "\"done\":true", 60s)) << Log("seeder.log");
  auto leecher = Zupget({"--dir", (FDir.Path() / "dl").string(), "--bind", ZupgetHost, "--port", "0", "--peer",
                         SeedHost + ":" + std::to_string(SeedPort), "--seed", "--comment", "3:Thanks for seeding",
                         "--progress", "json", FTorrent.string()},
                        "leecher.log");
  // Both logs are polled, so it does not matter which side receives its comment first.
  EXPECT_TRUE(WaitForText(FDir.Path() / "leecher.log", "comment: 5 Отличное качество \U0001F44D", 60s)) << Log("leecher.log");
  EXPECT_TRUE(WaitForText(FDir.Path() / "seeder.log", "comment: 3 Thanks for seeding", 60s)) << Log("seeder.log");
  // ASSERT, because comparing files before the leecher finishes would fail for the wrong reason.
  ASSERT_TRUE(WaitForText(FDir.Path() / "leecher.log", "\"done\":true", 60s)) << Log("leecher.log");
  ExpectSameFiles(FDir.Path() / "dl" / "multi");
}

// Bad input ends zupget at once with exit code 1 and a one-line reason.
TEST(Zupget, BadInputGivesExitCode1AndOneLine) {
  if (!fs::exists(ZupgetPath())) GTEST_SKIP() << "zupget is not built";
  TTempDir dir;
  // The bencode is a dictionary whose info value is an integer rather than a dictionary.
  WriteFile(dir.Path() / "broken.torrent", "d4:infoi3ee");
  // Among these, the fifth comment ends with a lone 0xE9 byte, which is not valid UTF-8. The last
  // case lists a magnet link, which carries no file list.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--port", "70000", "x.torrent"},
      {"--priority", "1=9", "x.torrent"},
      {"--comment", "7:too many stars", "x.torrent"},
      {"--comment", "5:caf\xE9", "x.torrent"},
      {"--stream", "0:10", "x.torrent"},
      {"--peer", "nohost", "x.torrent"},
      {"--progress", "loud", "x.torrent"},
      {(dir.Path() / "missing.torrent").string()},
      {(dir.Path() / "broken.torrent").string()},
      {"magnet:?xt=urn:btih:1234"},
      {"--dir", "", "x.torrent"},
      {"--out", "", "--stream", "0", "x.torrent"},
      {"--timeout", "0.5abc", "x.torrent"},
      {"--timeout", "inf", "x.torrent"},
      {"--timeout", "nan", "x.torrent"},
      {"--timeout", "-1", "x.torrent"},
      {"--download-limit", "4X", "x.torrent"},
      {"--download-limit", "-1K", "x.torrent"},
      {"--upload-limit", "3G", "x.torrent"},
      {"--upload-limit", "M", "x.torrent"},
      {"--torrent-download-limit", "1.5Q", "x.torrent"},
      {"--torrent-upload-limit", "", "x.torrent"},
      {"--list", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> command = {ZupgetPath().string()};
    command.insert(command.end(), cases[i].begin(), cases[i].end());
    const fs::path log = dir.Path() / ("out" + std::to_string(i) + ".log");
    TChildProcess zupget(command, log);
    // On failure, the message names the first argument so the failing case can be found.
    EXPECT_EQ(zupget.Wait(30s), 1) << (cases[i].empty() ? "(no arguments)" : cases[i].front());
    const std::string output = ReadFile(log);
    // Exactly one newline means the reason fits on a single line with nothing printed before or
    // after.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(output.rfind("zupget: ", 0), 0u) << output;
  }
}

// Inputs that read as what a person means: a time-out too long to reach is no time-out, limits take units,
// and --list shows each file's index for --priority and --stream.
TEST(Zupget, LongTimeOutsLimitsWithUnitsAndTheFileList) {
  if (!fs::exists(ZupgetPath())) GTEST_SKIP() << "zupget is not built";
  TTempDir dir;
  // 40000 + 3 = 40003 bytes, and 40003 / 1024 is about 39.07, which the --list line below shows as
  // 39.1 KiB.
  const auto torrent = TTorrentBuilder(16384).Name("album").AddFile("a.bin", std::string(40000, 'a'))
                           .AddFile("sub/b.txt", "bee");
  WriteFile(dir.Path() / "album.torrent", torrent.Bytes().AsAnsiString());

  for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
           {"--timeout", "1e10"}, {"--timeout", "1e300"}, {"--download-limit", "4M", "--upload-limit", "500k"},
           {"--torrent-download-limit", "2M", "--torrent-upload-limit", "64K"}}) {
    std::vector<std::string> command = {ZupgetPath().string(), "--dir", (dir.Path() / "dl").string(), "--port", "0",
                                        "--bind", "127.0.0.1", "--progress", "json"};
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back((dir.Path() / "album.torrent").string());
    const fs::path log = dir.Path() / "run.log";
    TChildProcess zupget(command, log);
    // Running, with nobody to download from: two progress lines, then an interrupt.
    EXPECT_TRUE(WaitForText(log, R"("t":[^\n]*\n\{"t":)", 30s, true)) << extra[1] << "\n" << ReadFile(log);
    kill(zupget.Pid(), SIGINT);
    // 130 is 128 plus SIGINT's number 2, the usual exit code for a program stopped by an
    // interrupt.
    EXPECT_EQ(zupget.Wait(30s), 130) << extra[1] << "\n" << ReadFile(log);
  }

  const fs::path log = dir.Path() / "list.log";
  TChildProcess list({ZupgetPath().string(), "--list", (dir.Path() / "album.torrent").string()}, log);
  EXPECT_EQ(list.Wait(30s), 0);
  // The file index in the first column is the number that --priority and --stream take.
  EXPECT_EQ(ReadFile(log), "album: 2 files, 39.1 KiB\n"
                           "    0         40000  a.bin\n"
                           "    1             3  sub/b.txt\n");
}

// The summary names where the data lies: the file of a one-file torrent inside the folder the engine keeps it
// in, else the torrent's folder.
TEST(Zupget, TheSummaryNamesWhereTheDataLies) {
  if (!fs::exists(ZupgetPath())) GTEST_SKIP() << "zupget is not built";
  TTempDir dir;
  const std::string film(40000, 'f');
  // Said is the path the summary must name, relative to --dir. Its first component (film or album)
  // names each case's folder, torrent and log.
  const struct {
    TTorrentBuilder Torrent;
    std::vector<std::pair<fs::path, std::string>> Present;  // relative to --dir
    fs::path Said;
  } cases[] = {
      {TTorrentBuilder(16384).Name("film.mkv").AddFile("film.mkv", film), {{"film/film.mkv", film}}, "film/film.mkv"},
      {TTorrentBuilder(16384).Name("album").AddFile("a.bin", film).AddFile("sub/b.txt", "bee"),
       {{"album/a.bin", film}, {"album/sub/b.txt", "bee"}},
       "album"},
  };
  for (const auto& c : cases) {
    const fs::path downloads = dir.Path() / ("dl-" + c.Said.begin()->string());
    // The data is written beforehand, so zupget finds the torrent complete and exits 0 with no
    // peers.
    for (const auto& [path, data] : c.Present) {
      fs::create_directories((downloads / path).parent_path());
      WriteFile(downloads / path, data);
    }
    const fs::path torrent = dir.Path() / (c.Said.begin()->string() + ".torrent");
    WriteFile(torrent, c.Torrent.Bytes().AsAnsiString());
    const fs::path log = dir.Path() / (c.Said.begin()->string() + ".log");
    TChildProcess zupget({ZupgetPath().string(), "--dir", downloads.string(), "--port", "0", "--bind", "127.0.0.1",
                          "--progress", "text", torrent.string()},
                         log);
    ASSERT_EQ(zupget.Wait(30s), 0) << ReadFile(log);
    // The trailing ", " makes sure the whole path is named, not just a prefix of a longer one.
    EXPECT_NE(ReadFile(log).find("zupget: done: " + (downloads / c.Said).string() + ", "), std::string::npos)
        << ReadFile(log);
  }
}

}  // namespace
