#pragma once
// What the user-interface tests share: a user of their own (application data, profile and download folders
// under a temporary folder, never the real home), settings written before the window starts its core, torrent
// files, and a window that runs the program's whole start-up.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>
#include <unistd.h>

#include "Core.DownloadManager.h"
#include "Core.Settings.h"
#include "Forms.Main.h"
#include "TestSupport.h"

namespace UiTest {

// A bencoded single-file torrent named AName; its data need not exist.
inline std::string TorrentText(const std::string& AName, int64_t ALength = 100000) {
  const std::string pieces((ALength + 16383) / 16384 * 20, '\x5a');
  return "d8:announce22:http://127.0.0.1:1/ann4:infod6:lengthi" + std::to_string(ALength) + "e4:name" +
         std::to_string(AName.size()) + ":" + AName + "12:piece lengthi16384e6:pieces" + std::to_string(pieces.size()) +
         ":" + pieces + "ee";
}

inline const char* const Magnet = "magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn=clip";

class TUserTest : public testing::Test {
protected:
  TestSupport::TTempDir FHome;
  std::unique_ptr<Forms::TfrmMain> FWindow;

  std::filesystem::path Path(const std::string& AName) const { return FHome.Path() / AName; }
  std::filesystem::path WorkingFolder() const { return Path("appdata/Vimu"); }

  void SetUp() override {
    static int instance = 0;
    for (const char* folder : {"appdata/Vimu", "profile/Downloads", "all", "data", "state", "config", "cache", "runtime"})
      std::filesystem::create_directories(Path(folder));
    SetEnv("APPDATA", "appdata");
    SetEnv("USERPROFILE", "profile");
    SetEnv("ALLUSERSPROFILE", "all");
    SetEnv("HOME", "");
    SetEnv("XDG_DATA_HOME", "data");
    SetEnv("XDG_STATE_HOME", "state");
    SetEnv("XDG_CONFIG_HOME", "config");
    SetEnv("XDG_CACHE_HOME", "cache");
    // The window takes its default language from the locale.
    setenv("LANG", "ru_RU.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    // Nothing answers here: the start-up's update check ends at once.
    setenv("VIMU_UPDATE_URL", "https://127.0.0.1:1/update", 1);
    FListenPort = static_cast<uint16_t>(20000 + (getpid() * 7 + ++instance * 13) % 30000);
  }

  void TearDown() override { FWindow.reset(); }

  // The settings file the core reads at start: no UPnP, the DHT as asked, a port of this test's own.
  void WriteSettings(bool AEnableDHT = false, const std::string& AMore = "") {
    TestSupport::WriteFile(WorkingFolder() / "settings.json",
                           std::string("{\"EnableUPnP\":\"False\",\"EnableDHT\":\"") + (AEnableDHT ? "True" : "False") +
                               "\",\"ListenPort\":\"" + std::to_string(FListenPort) + "\"" + AMore + "}");
  }

  Forms::TfrmMain& Start(const std::vector<std::string>& AArguments = {}) {
    if (!std::filesystem::exists(WorkingFolder() / "settings.json")) WriteSettings();
    FWindow.reset();
    FWindow = std::make_unique<Forms::TfrmMain>(AArguments);
    FWindow->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(FWindow.get()));
    return *FWindow;
  }

  Core::ISettings& Settings() const { return *FWindow->VimuCore()->Settings(); }
  uint16_t ListenPort() const { return FListenPort; }
  Core::IDownloadManager& Manager() const { return *FWindow->VimuCore()->DownloadManager(); }

  std::string WriteTorrent(const std::string& AFileName, const std::string& AName) const {
    TestSupport::WriteFile(Path(AFileName), TorrentText(AName));
    return Path(AFileName).string();
  }

  void Press(QWidget* ATarget, const QString& AKeyText) {
    const QKeyCombination key = QKeySequence(AKeyText)[0];
    QTest::keyClick(ATarget, key.key(), key.keyboardModifiers());
  }

private:
  uint16_t FListenPort = 0;

  void SetEnv(const char* AName, const char* AFolder) { setenv(AName, Path(AFolder).c_str(), 1); }
};

}  // namespace UiTest
