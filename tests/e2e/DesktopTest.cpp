// The real desktop program end to end: vimu under Xvfb with an application-data, profile and download folder
// of its own, in a private network namespace, against a libtorrent seeder and against later starts of itself.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <cstring>
#include <unistd.h>

#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace TestSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string Python = "/usr/bin/python3";
const std::string SeedHost = "127.0.0.2";
constexpr uint16_t SeedPort = 6881;
constexpr uint16_t VimuPort = 7881;

fs::path VimuPath() { return fs::canonical("/proc/self/exe").parent_path().parent_path() / "dpr" / "vimu"; }

std::string MagnetOf(int AIndex) {
  char hash[41];
  std::snprintf(hash, sizeof hash, "%040x", 0xA000 + AIndex);
  return std::string("magnet:?xt=urn:btih:") + hash + "&dn=clip" + std::to_string(AIndex);
}

class DesktopTest : public testing::Test {
protected:
  TTempDir FHome;
  std::optional<TChildProcess> FDisplay;
  std::vector<std::unique_ptr<TChildProcess>> FVimus;

  fs::path Path(const std::string& AName) const { return FHome.Path() / AName; }
  fs::path WorkingFolder() const { return Path("appdata/Vimu"); }
  fs::path Downloads() const { return Path("profile/Downloads"); }

  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    if (!fs::exists(VimuPath())) GTEST_SKIP() << "vimu is not built";
    if (!HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    for (const char* folder : {"appdata/Vimu", "profile/Downloads", "all", "data", "state", "config", "cache"})
      fs::create_directories(Path(folder));
    const std::pair<const char*, const char*> variables[] = {
        {"APPDATA", "appdata"}, {"USERPROFILE", "profile"}, {"ALLUSERSPROFILE", "all"}, {"HOME", ""},
        {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"}, {"XDG_CONFIG_HOME", "config"},
        {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "cache"}};
    for (const auto& [name, folder] : variables) setenv(name, Path(folder).c_str(), 1);
    setenv("VIMU_UPDATE_URL", "https://127.0.0.1:1/update", 1);
    unsetenv("QT_QPA_PLATFORM");
    StartDisplay();
    WriteSettings("");
  }

  // An Xvfb of its own: the display numbers of other users of the machine are skipped.
  void StartDisplay() {
    for (int display = 90 + getpid() % 400, tries = 0; tries < 20; ++display, ++tries) {
      if (fs::exists("/tmp/.X" + std::to_string(display) + "-lock")) continue;
      FDisplay.emplace(std::vector<std::string>{"Xvfb", ":" + std::to_string(display), "-screen", "0", "1280x800x24",
                                                "-nolisten", "tcp", "-noreset"});
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
      if (Eventually([&] { return fs::exists(socket) || !FDisplay->Running(); }, 10s) && FDisplay->Running()) {
        setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
        return;
      }
      FDisplay.reset();
    }
    FAIL() << "no Xvfb display could start";
  }

  void WriteSettings(const std::string& AMore) {
    WriteFile(WorkingFolder() / "settings.json",
              "{\"EnableUPnP\":\"False\",\"EnableDHT\":\"False\",\"ListenPort\":\"" + std::to_string(VimuPort) + "\"" +
                  AMore + "}");
  }

  TChildProcess& StartVimu(const std::vector<std::string>& AArguments) {
    std::vector<std::string> args{VimuPath().string()};
    args.insert(args.end(), AArguments.begin(), AArguments.end());
    FVimus.push_back(std::make_unique<TChildProcess>(args, Path("vimu" + std::to_string(FVimus.size()) + ".log")));
    return *FVimus.back();
  }

  // Starts the first instance and waits until its core runs.
  TChildProcess& StartFirst(const std::vector<std::string>& AArguments = {}) {
    fs::remove(WorkingFolder() / "vimu.json");
    TChildProcess& vimu = StartVimu(AArguments);
    EXPECT_TRUE(Eventually([&] { return fs::exists(WorkingFolder() / "vimu.json") || !vimu.Running(); }, 30s));
    EXPECT_TRUE(vimu.Running()) << ReadFile(Path("vimu0.log"));
    return vimu;
  }

  // The info hashes of the downloads the program keeps: those with their torrent or magnet link in place
  // (a file still being written has a temporary name beside it).
  std::set<std::string> Downloads_() const {
    std::set<std::string> hashes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(WorkingFolder() / "torrents", error))
      if (entry.path().extension() == ".torrent" || entry.path().extension() == ".magnet")
        hashes.insert(entry.path().stem().string());
    return hashes;
  }

  // Starts vimu with a torrent of one file that a libtorrent seeder serves, and waits until the file is
  // downloaded whole; the file's name is AName.mkv.
  void DownloadFromASeeder(const std::string& AName) {
    const auto torrent =
        TTorrentBuilder(32768).AddFile(AName + ".mkv", TTorrentBuilder::RandomContent(2000000, 11)).SingleFile();
    const fs::path torrentFile = Path(AName + ".torrent");
    WriteFile(torrentFile, torrent.Bytes().AsAnsiString());
    torrent.WriteFiles(Path("seed"));

    StartFirst({torrentFile.string()});
    FSeeder = std::make_unique<TChildProcess>(
        std::vector<std::string>{Python, TestSupport::SourceDir().string() + "/tests/interop/scripts/lt_seed.py",
                                 torrentFile.string(), Path("seed").string(), SeedHost, std::to_string(SeedPort),
                                 Path("ready").string(), "--peer", "127.0.0.1:" + std::to_string(VimuPort)},
        Path("seed.log"));
    // A single-file torrent's data goes into a folder named after the file without its extension.
    const fs::path downloaded = Downloads() / AName / (AName + ".mkv");
    const std::string expected = torrent.Content();
    EXPECT_TRUE(Eventually([&] {
      std::error_code error;
      return fs::file_size(downloaded, error) == expected.size() && ReadFile(downloaded) == expected;
    }, 120s)) << ReadFile(Path("seed.log")) << ReadFile(Path("vimu0.log"));
  }

  // What ACommand printed, after it ended.
  std::string Output(const std::vector<std::string>& ACommand) {
    // The child appends to its log: each command gets it empty, else an earlier answer stays in front.
    const fs::path log = Path("command.log");
    fs::remove(log);
    TChildProcess command(ACommand, log);
    EXPECT_EQ(command.Wait(20s), 0);
    return ReadFile(log);
  }

  std::unique_ptr<TChildProcess> FSeeder;
};

bool HaveLibtorrent() {
  TChildProcess probe({Python, "-c", "import libtorrent"});
  return probe.Wait(30s) == 0;
}

TEST_F(DesktopTest, DownloadsATorrentFromALibtorrentSeeder) {
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed";
  DownloadFromASeeder("film");
}

// The completion notice goes to the desktop's notification service: a session bus and a dunst of the test's
// own, on its display.
TEST_F(DesktopTest, ACompletedDownloadIsAnnouncedByTheNotificationService) {
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed";
  if (!HaveProgram("dbus-daemon") || !HaveProgram("dunst")) GTEST_SKIP() << "dbus-daemon or dunst is not installed";
  const fs::path socket = Path("bus");
  // A bus without service files: the session bus's own would start the system's dunst, with the system's
  // configuration, for a call that comes before the test's dunst has taken its name.
  WriteFile(Path("bus.conf"),
            "<busconfig><type>session</type><listen>unix:path=" + socket.string() +
                "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>");
  TChildProcess bus({"dbus-daemon", "--config-file=" + Path("bus.conf").string(), "--nofork", "--nopidfile"},
                    Path("bus.log"));
  ASSERT_TRUE(Eventually([&] { return fs::exists(socket); }, 10s)) << ReadFile(Path("bus.log"));
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
  WriteFile(Path("dunstrc"), "[global]\n");
  TChildProcess dunst({"dunst", "-config", Path("dunstrc").string()}, Path("dunst.log"));
  ASSERT_TRUE(Eventually([&] {
    TChildProcess running({"dunstctl", "is-paused"});
    return running.Wait(10s) == 0;
  }, 20s)) << ReadFile(Path("dunst.log"));

  WriteSettings(",\"Language\":\"RU\"");
  DownloadFromASeeder("Закат & <i>море");
  // Shown at once; the history holds what was shown once it is closed.
  EXPECT_TRUE(Eventually([&] { return Output({"dunstctl", "count", "displayed"}).starts_with("1"); }, 30s))
      << ReadFile(Path("vimu0.log")) << ReadFile(Path("dunst.log"));
  Output({"dunstctl", "close-all"});
  const std::string history = Output({"dunstctl", "history"});
  EXPECT_NE(history.find("Загрузка завершена"), std::string::npos) << history;
  // The service reads no markup here: the name goes as it is, neither read as markup nor escaped.
  EXPECT_NE(history.find("\"Закат & <i>море.mkv\""), std::string::npos) << history;
  EXPECT_NE(history.find("Vimu torrent"), std::string::npos) << history;
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST_F(DesktopTest, ASecondStartHandsItsMagnetLinkToTheFirst) {
  StartFirst();
  TChildProcess& second = StartVimu({MagnetOf(1)});
  EXPECT_EQ(second.Wait(20s), 0);
  EXPECT_TRUE(Eventually([&] { return Downloads_().size() == 1; }, 20s));
  EXPECT_TRUE(FVimus.front()->Running());
}

TEST_F(DesktopTest, TwentySendersAtOnceAllArrive) {
  StartFirst();
  std::vector<TChildProcess*> senders;
  for (int i = 0; i < 20; ++i) senders.push_back(&StartVimu({MagnetOf(i)}));
  for (TChildProcess* sender : senders) EXPECT_EQ(sender->Wait(60s), 0);
  EXPECT_TRUE(Eventually([&] { return Downloads_().size() == 20; }, 30s)) << Downloads_().size();
}

TEST_F(DesktopTest, AfterSigkillTheNextStartIsTheFirstInstanceAndResumes) {
  TChildProcess& first = StartFirst({MagnetOf(7)});
  ASSERT_TRUE(Eventually([&] { return Downloads_().size() == 1; }, 20s));
  kill(first.Pid(), SIGKILL);
  first.Wait(10s);
  TChildProcess& restarted = StartFirst();
  EXPECT_EQ(Downloads_().size(), 1u);
  // It is the first instance now: it takes a later start's argument.
  TChildProcess& sender = StartVimu({MagnetOf(8)});
  EXPECT_EQ(sender.Wait(20s), 0);
  EXPECT_TRUE(Eventually([&] { return Downloads_().size() == 2; }, 20s));
  EXPECT_TRUE(restarted.Running());
}

TEST_F(DesktopTest, ASettingsValueThatCannotBeReadEndsInTheCrashLog) {
  WriteSettings(",\"DownloadsLimit\":\"abc\"");
  TChildProcess& vimu = StartVimu({});
  EXPECT_EQ(vimu.Wait(60s), 1);
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(Path("all/Vimu"))) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(std::regex_match(logs.front().filename().string(), std::regex(R"(\d{14}\.log)")));
  const std::string log = ReadFile(logs.front());
  EXPECT_NE(log.find(":\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DownloadsLimit"), std::string::npos) << log;
}

// Arguments with a bar, a line break and bytes that are not UTF-8 reach the running instance whole, each as
// the one argument it was: a magnet link whose name holds a bar and a path never adds that file, and a file
// whose name holds them is found.
TEST_F(DesktopTest, HandedOverArgumentsArriveAsGiven) {
  StartFirst();
  const auto torrent = [](const char* AName, int ASeed) {
    return TTorrentBuilder(16384).AddFile(AName, TTorrentBuilder::RandomContent(20000, ASeed)).SingleFile();
  };
  const auto smuggled = torrent("smuggled.mkv", 3), named = torrent("named.mkv", 4);
  const fs::path smuggledFile = Path("smuggled.torrent"), namedFile = Path("x|y\nz \xff\xfe.torrent");
  WriteFile(smuggledFile, smuggled.Bytes().AsAnsiString());
  WriteFile(namedFile, named.Bytes().AsAnsiString());
  TChildProcess& second = StartVimu({MagnetOf(2) + "|" + smuggledFile.string(), namedFile.string()});
  EXPECT_EQ(second.Wait(20s), 0);
  // The bar belongs to the link's name: the link is added whole and the path inside it is not a torrent of
  // its own (the smuggled torrent's hash must not be among the downloads).
  char linkHash[41];
  std::snprintf(linkHash, sizeof linkHash, "%040X", 0xA002);
  const std::set<std::string> expected{linkHash, named.InfoHash().ToHexString()};
  ASSERT_EQ(expected.count(smuggled.InfoHash().ToHexString()), 0u);
  EXPECT_TRUE(Eventually([&] { return Downloads_() == expected; }, 20s)) << Downloads_().size();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Downloads_(), expected);
}

// The runtime folder's hand-over sockets.
std::vector<fs::path> Sockets(const fs::path& AFolder) {
  std::vector<fs::path> sockets;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(AFolder, error))
    if (entry.is_socket(error)) sockets.push_back(entry.path());
  return sockets;
}

// A termination signal runs the same quit as the tray menu: the DHT state is written, the hand-over socket
// removed, and the exit code is 0.
TEST_F(DesktopTest, TerminationSignalsQuitInOrder) {
  WriteFile(WorkingFolder() / "settings.json", "{\"EnableUPnP\":\"False\",\"EnableDHT\":\"True\",\"ListenPort\":\"" +
                                                    std::to_string(VimuPort) + "\"}");
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove(WorkingFolder() / "dht.json");
    TChildProcess& vimu = StartFirst();
    ASSERT_TRUE(Eventually([&] { return Sockets(Path("cache")).size() == 1; }, 30s));
    const auto sent = std::chrono::steady_clock::now();
    kill(vimu.Pid(), signal);
    EXPECT_EQ(vimu.Wait(30s), 0);
    std::printf("[ MEASURE  ] %s: ended %lld ms after the signal\n", strsignal(signal),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - sent).count()));
    EXPECT_TRUE(fs::exists(WorkingFolder() / "dht.json"));
    EXPECT_TRUE(Sockets(Path("cache")).empty());
    FVimus.clear();
  }
}

}  // namespace
