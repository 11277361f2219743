// The core object on a working folder of its own: its files, its identifiers, and which settings act at
// once. The engine runs in a private network namespace, so its DHT routers and UPnP find nobody.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "Bittorrent.Counter.h"
#include "Core.DownloadManager.h"
#include "Core.Settings.h"
#include "Core.h"
#include "Proxy.Proxy.h"
#include "TestSupport.h"

using namespace TestSupport;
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

TEST_F(CoreTest, LimitsAndTheProxyActAtOnceThePortAtTheNextStart) {
  {
    Core::TVimuCore core;
    const Core::ISettingsPtr settings = core.Settings();
    settings->SetEnableDHT(false);
    const uint16_t port = core.ListenPort();
    settings->SetDownloadSpeedLimit(30000);
    settings->SetUploadSpeedLimit(4000);
    EXPECT_EQ(core.DownloadManager()->GetDownloadSpeedLimit(), 30000);
    EXPECT_EQ(core.DownloadManager()->GetUploadSpeedLimit(), 4000);
    settings->SetProxyHost("127.0.0.9");
    settings->SetProxyPort(1080);
    EXPECT_EQ(core.Engine()->GetProxy(), nullptr);
    settings->SetProxyType(2);
    ASSERT_NE(core.Engine()->GetProxy(), nullptr);
    EXPECT_EQ(core.Engine()->GetProxy()->GetProxyType(), Proxy::TProxyType::ptSOCKS5);
    settings->SetListenPort(7777);
    EXPECT_EQ(core.ListenPort(), port);
  }
  fs::remove(FWork / "dht.json");
  {
    Core::TVimuCore core;
    EXPECT_EQ(core.ListenPort(), 7777);
    EXPECT_EQ(core.DownloadManager()->GetDownloadSpeedLimit(), 30000);
    ASSERT_NE(core.Engine()->GetProxy(), nullptr);
  }
  // Without the DHT there is no DHT state to keep.
  EXPECT_FALSE(fs::exists(FWork / "dht.json"));
}

TEST_F(CoreTest, ASettingThatCannotBeConvertedStopsTheStart) {
  fs::create_directories(FWork);
  WriteFile(FWork / "settings.json", "{\"DownloadsLimit\":\"abc\"}");
  EXPECT_THROW(Core::TVimuCore(), std::exception);
}

}  // namespace
