// zupget --serve against a rate-limited libtorrent seeder in a private network namespace: players' tools
// (ffprobe, curl) read the files over HTTP while the download runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "Bittorrent.MetaFile.h"
#include "InteropSupport.h"
#include "TestSupport.h"

using namespace InteropTest;
using namespace TestSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string SeedHost = "127.0.0.2";
const uint16_t SeedPort = 7102;
const std::string ZupgetHost = "127.0.0.3";
const uint16_t ServePort = 8080;
constexpr int SeederRate = 400000;  // bytes per second: the film takes about 15 s

class StreamServeTest : public testing::Test {
protected:
  TTempDir FDir;
  fs::path FFilm, FTorrent;
  std::unique_ptr<TChildProcess> FSeeder, FZupget;

  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    REQUIRE(fs::exists(ZupgetPath()), "zupget");
    REQUIRE(HaveProgram("mktorrent") && HaveProgram("ffmpeg") && HaveProgram("ffprobe") && HaveProgram("curl"),
            "mktorrent, ffmpeg, ffprobe and curl");
    REQUIRE(HaveLibtorrent(), "python3-libtorrent");
    // An MP4 as a camera or a plain ffmpeg run writes it: the index ("moov") after the media, at the end.
    FFilm = FDir.Path() / "seed" / "film" / "film.mp4";
    fs::create_directories(FFilm.parent_path());
    TChildProcess ffmpeg({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc=size=640x360:rate=25:duration=20", "-c:v", "libx264", "-preset", "ultrafast",
                          "-b:v", "3M", "-minrate", "3M", "-maxrate", "3M", "-bufsize", "1M", "-g", "25", FFilm.string()});
    ASSERT_EQ(ffmpeg.Wait(120s), 0);
    const std::string film = ReadFile(FFilm);
    ASSERT_GT(film.rfind("moov"), film.size() / 2) << "the index is at the end";
    FTorrent = FDir.Path() / "film.torrent";
    TChildProcess mktorrent({"mktorrent", "-l", "16", "-o", FTorrent.string(), (FDir.Path() / "seed" / "film").string()});
    ASSERT_EQ(mktorrent.Wait(30s), 0);
    FSeeder = std::make_unique<TChildProcess>(
        std::vector<std::string>{Python, Script("transfer_lt.py"), "seed", FTorrent.string(), (FDir.Path() / "seed").string(),
                                 "--ip", SeedHost, "--port", std::to_string(SeedPort), "--no-tracker",
                                 "--upload-limit", std::to_string(SeederRate), "--timeout", "300"},
        FDir.Path() / "seed.log");
    ASSERT_TRUE(WaitForText(FDir.Path() / "seed.log", "SEEDING", 60s)) << ReadFile(FDir.Path() / "seed.log");
    FZupget = std::make_unique<TChildProcess>(
        std::vector<std::string>{ZupgetPath().string(), "--dir", (FDir.Path() / "dl").string(), "--bind", ZupgetHost,
                                 "--port", "0", "--peer", SeedHost + ":" + std::to_string(SeedPort), "--serve",
                                 ZupgetHost + ":" + std::to_string(ServePort), "--progress", "json", FTorrent.string()},
        FDir.Path() / "zupget.log");
    ASSERT_TRUE(WaitForText(FDir.Path() / "zupget.log", "serving http://" + ZupgetHost, 30s)) << ZupgetLog();
  }

  std::string ZupgetLog() const { return ReadFile(FDir.Path() / "zupget.log"); }
  std::string Url(const std::string& APath) const {
    return "http://" + ZupgetHost + ":" + std::to_string(ServePort) + APath;
  }

  // The pieces present and in all, from zupget's latest progress line.
  std::pair<int, int> Pieces() const {
    const std::string log = ZupgetLog();
    const std::regex line(R"("pieces":(\d+),"pieces_total":(\d+))");
    std::pair<int, int> result{-1, -1};
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
      result = {std::stoi((*it)[1].str()), std::stoi((*it)[2].str())};
    return result;
  }

  // Runs AArgs with output to ALog; its exit status.
  int Run(const std::vector<std::string>& AArgs, const std::string& ALog) const {
    TChildProcess process(AArgs, FDir.Path() / ALog);
    return process.Wait(120s);
  }
};

// ffprobe finds the film's streams over HTTP while most of it is missing: its index at the end was fetched
// before the middle. curl then gets exact ranges, and the playlist names the film.
TEST_F(StreamServeTest, FfprobeAndCurlReadTheFilmWhileItDownloads) {
  ASSERT_EQ(Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                 Url("/0/film.mp4")},
                "ffprobe.log"),
            0)
      << ReadFile(FDir.Path() / "ffprobe.log") << ZupgetLog();
  const auto [present, total] = Pieces();
  EXPECT_LT(present, total / 2) << "the index at the end came before the middle of the film";
  EXPECT_EQ(ReadFile(FDir.Path() / "ffprobe.log"), "h264,640,360\n");

  const std::string film = ReadFile(FFilm);
  const auto size = static_cast<int64_t>(film.size());
  struct TCase {
    std::string Name;
    std::string Range;
    std::string Path;
    int64_t First, Length;
  };
  const std::vector<TCase> cases = {
      {"middle", std::to_string(size / 2) + "-" + std::to_string(size / 2 + 99999), "/0", size / 2, 100000},
      {"tail", "-4096", "/0/film.mp4", size - 4096, 4096},
      {"head", "0-1023", "/0", 0, 1024},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path body = FDir.Path() / (c.Name + ".bin");
    ASSERT_EQ(Run({"curl", "-s", "-f", "-D", (FDir.Path() / (c.Name + ".head")).string(), "-r", c.Range, "-o",
                   body.string(), Url(c.Path)},
                  c.Name + ".log"),
              0);
    EXPECT_TRUE(ReadFile(body) == film.substr(static_cast<size_t>(c.First), static_cast<size_t>(c.Length)));
    const std::string head = ReadFile(FDir.Path() / (c.Name + ".head"));
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 206") << head;
    EXPECT_NE(head.find("Content-Type: video/mp4"), std::string::npos) << head;
  }
  ASSERT_EQ(Run({"curl", "-s", "-f", "-o", (FDir.Path() / "list.m3u").string(), Url("/playlist.m3u")}, "list.log"), 0);
  EXPECT_EQ(ReadFile(FDir.Path() / "list.m3u"), "#EXTM3U\n#EXTINF:-1,film.mp4\n" + Url("/0/film.mp4") + "\n");
  // A wrong name or index is refused.
  EXPECT_NE(Run({"curl", "-s", "-f", "-o", "/dev/null", Url("/0/other.mp4")}, "wrong.log"), 0);
  EXPECT_NE(Run({"curl", "-s", "-f", "-o", "/dev/null", Url("/1")}, "wrong.log"), 0);
}

}  // namespace
