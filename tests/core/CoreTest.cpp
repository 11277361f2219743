// The core object on a working folder of its own: its files, its identifiers, and which settings act at
// once. The engine runs in a private network namespace, so its DHT routers and UPnP find nobody.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

#include "Bittorrent.Counter.h"
#include "Core.DownloadManager.h"
#include "CoreTestSupport.h"
#include "Core.Settings.h"
#include "Core.h"
#include "Proxy.Proxy.h"
#include "TestSupport.h"

using namespace TestSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class CoreTest : public testing::Test {
protected:
  TTempDir FDir;
  fs::path FWork = FDir.Path() / "appdata" / "Vimu";

  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    setenv("APPDATA", (FDir.Path() / "appdata").c_str(), 1);
    setenv("USERPROFILE", (FDir.Path() / "profile").c_str(), 1);
  }

  static std::string ClientID(const fs::path& AFile) {
    std::smatch match;
    const std::string text = ReadFile(AFile);
    static const std::regex form("^\\{\"ClientID\":\"([0-9A-F]{40})\"\\}$");
    return std::regex_match(text, match, form) ? match[1].str() : "not in its form: " + text;
  }
};

TEST_F(CoreTest, AFirstStartCreatesItsFilesAndAnOrderlyShutdownSavesTheDHT) {
  std::string id;
  {
    Core::TVimuCore core;
    EXPECT_EQ(core.WorkingDirectory(), FWork.string() + "/");
    EXPECT_EQ(core.Version(), "1.15");
    EXPECT_EQ(core.Build(), 20170221);
    EXPECT_EQ(core.Settings()->GetDownloadPath(), (FDir.Path() / "profile" / "Downloads").string());
    id = ClientID(FWork / "vimu.json");
    // "VT-" as hexadecimal digits.
    EXPECT_EQ(id.substr(0, 6), "56542D");
    EXPECT_FALSE(fs::exists(FWork / "dht.json"));
  }
  static const std::regex dht("^\\{\"LocalID\":\"[0-9A-F]{40}\",\"Nodes\":\\[(\\{\"ID\":\"[0-9A-F]{40}\",\"URI\":\"udp://[^\"]+\"\\},?)*\\]\\}$");
  const std::string saved = ReadFile(FWork / "dht.json");
  EXPECT_TRUE(std::regex_match(saved, dht)) << saved;
  // The next start keeps both identifiers.
  {
    Core::TVimuCore core;
    EXPECT_EQ(ClientID(FWork / "vimu.json"), id);
  }
  EXPECT_EQ(ReadFile(FWork / "dht.json").substr(0, 53), saved.substr(0, 53));
}

TEST_F(CoreTest, AClientIDThatIsNotTwentyBytesIsReplacedAndTheFileRewritten) {
  for (const std::string& bad : {std::string(38, 'A'), std::string(39, 'B'), std::string(40, 'G'), std::string("")}) {
    SCOPED_TRACE(bad);
    fs::create_directories(FWork);
    WriteFile(FWork / "vimu.json", "{\"ClientID\":\"" + bad + "\"}");
    Core::TVimuCore core;
    const std::string id = ClientID(FWork / "vimu.json");
    EXPECT_EQ(id.size(), 40u) << id;
    EXPECT_EQ(id.substr(0, 6), "56542D");
  }
}

// Another program that holds the UDP port (the DHT's, the listen port's number) does not stop the start: the
// DHT runs on a port of the system's choice, and the core says which and why.
TEST_F(CoreTest, ATakenUdpPortMovesTheDHTAndIsSaid) {
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(Core::TVimuCore::DefaultListenPort);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  {
    Core::TVimuCore core;
    ASSERT_TRUE(core.Settings()->GetEnableDHT());
    EXPECT_EQ(core.ListenPort(), Core::TVimuCore::DefaultListenPort) << "the TCP port is free";
    EXPECT_NE(core.DHTPort(), 0);
    EXPECT_NE(core.DHTPort(), Core::TVimuCore::DefaultListenPort);
    EXPECT_NE(core.DHTNotice().find("UDP port 6881 is taken"), std::string::npos) << core.DHTNotice();
    EXPECT_NE(core.DHTNotice().find(std::to_string(core.DHTPort())), std::string::npos) << core.DHTNotice();
    EXPECT_NE(core.DHTNotice().find(core.DHTPortError()), std::string::npos) << core.DHTNotice();
    EXPECT_FALSE(core.DHTPortError().empty());
  }
  close(holder);
  // With the port free again, the DHT takes it and nothing is said.
  Core::TVimuCore core;
  EXPECT_EQ(core.DHTPort(), Core::TVimuCore::DefaultListenPort);
  EXPECT_EQ(core.DHTNotice(), "");
  EXPECT_EQ(core.DHTPortError(), "");
}

TEST_F(CoreTest, LimitsTheProxyAndLocalDiscoveryActAtOnceThePortAtTheNextStart) {
  {
    Core::TVimuCore core;
    const Core::ISettingsPtr settings = core.Settings();
    settings->SetEnableDHT(false);
    const uint16_t port = core.ListenPort();
    settings->SetDownloadSpeedLimit(30000);
    settings->SetUploadSpeedLimit(4000);
    EXPECT_EQ(core.DownloadManager()->GetDownloadSpeedLimit(), 30000);
    EXPECT_EQ(core.DownloadManager()->GetUploadSpeedLimit(), 4000);
    // The downloads limit too, both ways.
    for (int32_t limit : {2, 6, 1}) {
      settings->SetDownloadsLimit(limit);
      EXPECT_EQ(core.Engine()->GetDownloadsLimit(), limit);
    }
    settings->SetProxyHost("127.0.0.9");
    settings->SetProxyPort(1080);
    EXPECT_EQ(core.Engine()->GetProxy(), nullptr);
    settings->SetProxyType(2);
    ASSERT_NE(core.Engine()->GetProxy(), nullptr);
    EXPECT_EQ(core.Engine()->GetProxy()->GetProxyType(), Proxy::TProxyType::ptSOCKS5);
    // Local peer discovery, on by default, both ways.
    EXPECT_TRUE(core.Engine()->GetLocalDiscovery());
    settings->SetEnableLocalDiscovery(false);
    EXPECT_FALSE(core.Engine()->GetLocalDiscovery());
    // The transports, both on by default, each on its own.
    EXPECT_TRUE(core.Engine()->GetUseTcp());
    EXPECT_TRUE(core.Engine()->GetUseUtp());
    settings->SetEnableUtp(false);
    EXPECT_FALSE(core.Engine()->GetUseUtp());
    EXPECT_TRUE(core.Engine()->GetUseTcp());
    settings->SetEnableTcp(false);
    settings->SetEnableUtp(true);
    EXPECT_FALSE(core.Engine()->GetUseTcp());
    EXPECT_TRUE(core.Engine()->GetUseUtp());
    // Encryption, allowed by default, follows its setting.
    EXPECT_EQ(core.Engine()->GetEncryptionPolicy(), Bittorrent::TEncryptionPolicy::Allowed);
    settings->SetEncryption(2);
    EXPECT_EQ(core.Engine()->GetEncryptionPolicy(), Bittorrent::TEncryptionPolicy::Required);
    settings->SetListenPort(7777);
    EXPECT_EQ(core.ListenPort(), port);
  }
  fs::remove(FWork / "dht.json");
  {
    Core::TVimuCore core;
    EXPECT_EQ(core.ListenPort(), 7777);
    EXPECT_EQ(core.DownloadManager()->GetDownloadSpeedLimit(), 30000);
    EXPECT_EQ(core.Engine()->GetDownloadsLimit(), 1);
    ASSERT_NE(core.Engine()->GetProxy(), nullptr);
    EXPECT_FALSE(core.Engine()->GetLocalDiscovery());
    EXPECT_FALSE(core.Engine()->GetUseTcp());
    EXPECT_EQ(core.Engine()->GetEncryptionPolicy(), Bittorrent::TEncryptionPolicy::Required);
    core.Settings()->SetEnableTcp(true);
    EXPECT_TRUE(core.Engine()->GetUseTcp());
    core.Settings()->SetEnableLocalDiscovery(true);
    EXPECT_TRUE(core.Engine()->GetLocalDiscovery());
  }
  // Without the DHT there is no DHT state to keep.
  EXPECT_FALSE(fs::exists(FWork / "dht.json"));
}

// Whether a TCP connection to AAddress:APort is taken.
bool Reaches(const std::string& AAddress, uint16_t APort) {
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(APort);
  inet_pton(AF_INET, AAddress.c_str(), &address.sin_addr);
  const bool reached = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(client);
  return reached;
}

// The files' server listens where the settings say, on the loopback address unless the user named another,
// and the links the window hands out reach it from this computer.
TEST_F(CoreTest, TheStreamServerListensOnTheAddressOfTheSettings) {
  struct TCase {
    const char* Setting;  // nullptr: not in the file
    const char* LinkHost;
    bool FromLoopback, FromOtherLoopback;
  };
  const TCase cases[] = {
      {nullptr, "127.0.0.1", true, false},
      {"127.0.0.2", "127.0.0.2", false, true},
      {"0.0.0.0", "127.0.0.1", true, true},
      {"localhost", "127.0.0.1", true, false},  // not numeric: the default
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Setting ? c.Setting : "default");
    fs::create_directories(FWork);
    WriteFile(FWork / "settings.json",
              std::string("{\"EnableDHT\":\"False\"") + (c.Setting ? std::string(",\"StreamAddress\":\"") + c.Setting + "\"" : "") + "}");
    Core::TVimuCore core;
    const std::string base = core.StreamBase();
    const std::string prefix = std::string("http://") + c.LinkHost + ":";
    ASSERT_EQ(base.substr(0, prefix.size()), prefix) << base;
    const auto port = static_cast<uint16_t>(std::stoi(base.substr(prefix.size())));
    EXPECT_EQ(Reaches("127.0.0.1", port), c.FromLoopback);
    EXPECT_EQ(Reaches("127.0.0.2", port), c.FromOtherLoopback);
  }
}

// A player that asks the files' server for a range of a paused download gets it: the download runs while
// the response waits (as it does for the Player page) and is paused again once the response is sent.
TEST(CoreStreamTest, ARangeOfAPausedDownloadResumesItUntilTheRangeIsSent) {
  using Bittorrent::ssPaused;
  ::CoreTest::TSwarm swarm;
  START_SWARM_OR_SKIP(swarm);
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not available";
  TEnvironment appData("APPDATA", (swarm.Dir.Path() / "appdata").string());
  fs::create_directories(swarm.Dir.Path() / "appdata" / "Vimu");
  WriteFile(swarm.Dir.Path() / "appdata" / "Vimu" / "settings.json", R"({"EnableDHT":"False","EnableUPnP":"False"})");
  const TTorrentBuilder torrent = TTorrentBuilder(65536)
                                      .Name("show")
                                      .AddFile("ep1.mkv", TTorrentBuilder::RandomContent(4 * 1024 * 1024, 7))
                                      .AddFile("notes.txt", TTorrentBuilder::RandomContent(1000, 8));
  const fs::path file = swarm.Seed(torrent, "show", 400 * 1024);
  Core::TVimuCore core;
  const Core::IDownloadPtr download = core.DownloadManager()->AddTorrent(file.string(), (swarm.Dir.Path() / "downloads").string());
  download->Pause();
  ASSERT_TRUE(Eventually([&] { return download->States().Contains(ssPaused); }, 10s));
  const Core::IFilePtr episode = download->Files()[0];
  const int64_t tail = static_cast<int64_t>(episode->GetFileSize()) - 100000;
  ASSERT_FALSE(episode->IsLoaded(tail, 100000));

  const fs::path body = swarm.Dir.Path() / "tail", head = swarm.Dir.Path() / "tail.head";
  TChildProcess curl(std::vector<std::string>{"curl", "-s", "-D", head.string(), "-o", body.string(), "--max-time", "60", "-r", "-100000",
                      core.StreamBase() + "/" + torrent.InfoHash().ToHexString() + "/0/ep1.mkv"});
  ASSERT_TRUE(Eventually([&] { return !download->States().Contains(ssPaused); }, 10s)) << "the waiting range left it paused";
  // The pause dropped the seeder (a paused download keeps no outgoing peers): the test hands it again.
  core.Engine()->AddPeer(torrent.InfoHash(), ::CoreTest::SeedHost, ::CoreTest::SeedPort, Net::TIPVersion::IPv4);
  ASSERT_EQ(curl.Wait(60s), 0);
  EXPECT_NE(ReadFile(head).find("HTTP/1.1 206"), std::string::npos) << ReadFile(head);
  EXPECT_TRUE(ReadFile(body) == torrent.Files()[0].Content.substr(static_cast<size_t>(tail)));
  EXPECT_TRUE(Eventually([&] { return download->States().Contains(ssPaused); }, 10s)) << "the user's pause was lost";
}

TEST_F(CoreTest, ASettingThatCannotBeConvertedStopsTheStart) {
  fs::create_directories(FWork);
  WriteFile(FWork / "settings.json", "{\"DownloadsLimit\":\"abc\"}");
  EXPECT_THROW(Core::TVimuCore(), std::exception);
}

// Working folders as a hand-edited file, an older version or a failing disk may leave them: every one
// starts, with the defaults in place of what cannot be used.
TEST_F(CoreTest, DamagedWorkingFoldersAllStart) {
  const std::string downloads = (FDir.Path() / "profile" / "Downloads").string();
  struct TCase {
    const char* Name;
    std::function<void()> Damage;
    std::vector<std::string> Replaced;
  };
  const auto settings = [&](const std::string& AText) { return [&, AText] { WriteFile(FWork / "settings.json", AText); }; };
  const auto vimu = [&](const std::string& AText) { return [&, AText] { WriteFile(FWork / "vimu.json", AText); }; };
  const std::vector<TCase> cases = {
      {"ListenPort -1", settings("{\"ListenPort\":\"-1\",\"EnableDHT\":\"False\"}"), {"ListenPort"}},
      {"ListenPort true", settings("{\"ListenPort\":true,\"EnableDHT\":\"False\"}"), {"ListenPort"}},
      {"DownloadsLimit -1", settings("{\"DownloadsLimit\":\"-1\"}"), {"DownloadsLimit"}},
      {"ProxyType 5", settings("{\"ProxyType\":\"5\",\"ProxyHost\":\"127.0.0.9\"}"), {"ProxyType"}},
      {"several at once", settings("{\"DownloadSpeedLimit\":\"-1\",\"ProxyPort\":\"65536\",\"DownloadPath\":\"\"}"),
       {"DownloadPath", "DownloadSpeedLimit", "ProxyPort"}},
      {"empty download folder", settings("{\"DownloadPath\":\"\"}"), {"DownloadPath"}},
      {"relative download folder", settings("{\"DownloadPath\":\"films\"}"), {"DownloadPath"}},
      {"settings that are no JSON", settings("{\"ListenPort\":"), {}},
      {"vimu.json empty", vimu(""), {}},
      {"vimu.json of binary bytes", vimu(std::string("\xff\0\x01{", 4)), {}},
      {"vimu.json an array", vimu("[\"ClientID\"]"), {}},
      {"vimu.json a folder", [&] { fs::create_directories(FWork / "vimu.json" / "x"); }, {}},
      {"dht.json a folder", [&] { fs::create_directories(FWork / "dht.json" / "x"); }, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(FWork);
    fs::create_directories(FWork);
    c.Damage();
    std::unique_ptr<Core::TVimuCore> core;
    ASSERT_NO_THROW(core = std::make_unique<Core::TVimuCore>());
    std::vector<std::string> replaced = core->Settings()->GetReplacedValues();
    std::sort(replaced.begin(), replaced.end());
    EXPECT_EQ(replaced, c.Replaced);
    EXPECT_EQ(core->Settings()->GetDownloadPath(), downloads);
    EXPECT_EQ(core->Settings()->GetProxyType(), 0);
    EXPECT_GE(core->Settings()->GetDownloadsLimit(), 1);
    // New downloads go into the full folder.
    const Core::IDownloadPtr download =
        core->DownloadManager()->AddMagnet("magnet:?xt=urn:btih:00000000000000000000000000000000000000a1&dn=clip",
                                           core->Settings()->GetDownloadPath());
    EXPECT_TRUE(download->DownloadPath().starts_with(downloads)) << download->DownloadPath();
  }
}

// A start that changes nothing writes nothing: the client identifier's file keeps its inode.
TEST_F(CoreTest, AnUnchangedVimuJsonIsNotWrittenAgain) {
  { Core::TVimuCore core; }
  const std::string id = ClientID(FWork / "vimu.json");
  struct stat before {};
  ASSERT_EQ(stat((FWork / "vimu.json").c_str(), &before), 0);
  { Core::TVimuCore core; }
  struct stat after {};
  ASSERT_EQ(stat((FWork / "vimu.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ClientID(FWork / "vimu.json"), id);
}

// The helper of the full-disk test: this same test program, started in a mount namespace of its own where the
// working folder is a small file system that a filler file has filled.
TEST(FullDiskHelper, StartAndChangeASetting) {
  const char* filler = std::getenv("VIMU_FULL_DISK_FILLER");
  if (!filler) GTEST_SKIP() << "runs only as the full-disk test's child";
  Core::TVimuCore core;
  core.Settings()->SetDownloadSpeedLimit(5000);
  EXPECT_EQ(core.DownloadManager()->GetDownloadSpeedLimit(), 5000);
  EXPECT_NE(core.Settings()->GetSaveError(), "");
  EXPECT_FALSE(core.Settings()->Flush());
  fs::remove(filler);
  EXPECT_TRUE(core.Settings()->Flush());
  const std::string settings = ReadFile(fs::path(filler).parent_path() / "settings.json");
  EXPECT_NE(settings.find("\"DownloadSpeedLimit\":\"5000\""), std::string::npos) << settings;
}

// A start on a full working folder goes on (nothing it reads unchanged is written again), a change of a
// setting is in effect at once, and the file takes it once there is room.
TEST_F(CoreTest, AFullWorkingFolderStartsAndSavesTheSettingsOnceThereIsRoom) {
  if (std::getenv("VIMU_FULL_DISK_FILLER")) GTEST_SKIP() << "the helper runs no other test";
  if (!HaveProgram("unshare") || getuid() != 0) GTEST_SKIP() << "needs root and unshare for a file system of its own";
  {
    Core::TVimuCore core;
    core.Settings()->SetEnableDHT(false);
    core.Settings()->SetEnableUPnP(false);
  }
  const fs::path seed = FDir.Path() / "seed";
  fs::copy(FWork, seed, fs::copy_options::recursive);
  const std::string script = "mount -t tmpfs -o size=256k tmpfs '" + FWork.string() + "' && cp -a '" + seed.string() +
                             "/.' '" + FWork.string() + "/' && (dd if=/dev/zero of='" + FWork.string() +
                             "/filler' bs=4096 2>/dev/null; true) && exec '" + fs::canonical("/proc/self/exe").string() +
                             "' --gtest_filter=FullDiskHelper.*";
  setenv("VIMU_FULL_DISK_FILLER", (FWork / "filler").c_str(), 1);
  TChildProcess child({"unshare", "-m", "--propagation", "private", "sh", "-c", script}, FDir.Path() / "helper.log");
  unsetenv("VIMU_FULL_DISK_FILLER");
  EXPECT_EQ(child.Wait(60s), 0) << ReadFile(FDir.Path() / "helper.log");
  EXPECT_NE(ReadFile(FDir.Path() / "helper.log").find("[  PASSED  ] 1 test"), std::string::npos)
      << ReadFile(FDir.Path() / "helper.log");
}

}  // namespace
