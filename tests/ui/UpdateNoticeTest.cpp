// The update notice against a local HTTPS manifest: nothing for the same or an older build, the home page for
// a newer one without an installer, and the installer downloaded with its progress for one with an installer.

#include <atomic>
#include <cstdio>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QPushButton>

#include "Frames.Popups.h"
#include "UiTestSupport.h"

using namespace std::chrono_literals;

namespace {

// The local HTTPS server listens on this one port in every test of the fixture, and the installer
// URLs written into manifests below point at it as well.
constexpr uint16_t Port = 38443;

// The helper scripts come from the core tests' scripts folder under the source tree, so these UI
// tests share them.
std::string Script(const std::string& AName) { return TestSupport::SourceDir().string() + "/tests/core/scripts/" + AName; }

// Gives the test user of TUserTest a local HTTPS server with a certificate authority of its own,
// serving files from FServerRoot; FCA is the path of that authority's certificate.
class UpdateNoticeTest : public UiTest::TUserTest {
protected:
  TestSupport::TTempDir FServerRoot;
  std::unique_ptr<TestSupport::TChildProcess> FServer;
  std::string FCA;

  void SetUp() override {
    // The base SetUp must run first: it sets the environment, including the unreachable update URL
    // that this SetUp replaces at its end.
    TUserTest::SetUp();
    if (!TestSupport::HaveProgram("openssl") || !TestSupport::HaveProgram("/usr/bin/python3"))
      GTEST_SKIP() << "needs openssl and python3";
    const std::string root = FServerRoot.Path().string();
    // The script writes ca.pem, server.pem and server.key into the root; a non-zero exit or a run
    // past 60 s fails the test here.
    TestSupport::TChildProcess certificates({"sh", Script("make_test_ca.sh"), root});
    ASSERT_EQ(certificates.Wait(60s), 0);
    FCA = root + "/ca.pem";
    // The server's document root is the same folder where the manifest "update" and the installers
    // are written, and requests.log is read from there later.
    FServer = std::make_unique<TestSupport::TChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", Script("https_server.py"), "127.0.0.1", std::to_string(Port), root + "/server.pem",
        root + "/server.key", root});
    // Wait until the port accepts connections, so that no check runs before the server can answer.
    ASSERT_TRUE(TestSupport::WaitForTcpPort("127.0.0.1", Port, 10s));
    setenv("VIMU_UPDATE_URL", ("https://127.0.0.1:" + std::to_string(Port) + "/update").c_str(), 1);
  }

  // Starts the window, runs the check against AManifest and waits until it has ended.
  Forms::TfrmMain& CheckWith(const std::string& AManifest) {
    // The manifest is written before Start, so every fetch of /update sees this manifest.
    TestSupport::WriteFile(FServerRoot.Path() / "update", AManifest);
    Forms::TfrmMain& window = Start();
    // A local copy, so the lambdas capture the string by value and not the fixture.
    const std::string ca = FCA;
    window.SetInstallerDownload([ca](const std::string& AURL, const Core::TOnInstallerProgress& AOnProgress) {
      return Core::DownloadInstaller(AURL, AOnProgress, ca);
    });
    // Shared and atomic because the check sets it while this thread polls it, and it must outlive
    // this call if the check ends late.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    window.StartUpdateCheck([ca, finished](const Core::TIsCancelled& AIsCancelled) {
      // The flag is set only after CheckForUpdate returns, so waiting on it waits for the check's
      // end, not its start.
      auto offer = Core::CheckForUpdate(Core::TVimuCore::BuildNumber, AIsCancelled, ca);
      *finished = true;
      return offer;
    });
    EXPECT_TRUE(TestSupport::Eventually([&] { return finished->load(); }, 30s));
    // The notice reaches the window through its event queue.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    // The reference is owned by FWindow and stays valid only until FWindow is reset.
    return window;
  }
};

TEST_F(UpdateNoticeTest, NoNoticeForTheSameOrAnOlderBuildOrNoNumber) {
  for (const char* manifest : {"20170221|https://127.0.0.1/x.deb", "20170101", "next|https://127.0.0.1/x.deb", ""}) {
    Forms::TfrmMain& window = CheckWith(manifest);
    EXPECT_EQ(window.VersionLabel().text(), QString::fromUtf8("Версия 1.15")) << manifest;
    EXPECT_FALSE(window.UpdatePopup().isVisible()) << manifest;
    // The window is dropped before the next manifest, so each case goes through a whole start-up
    // of its own.
    FWindow.reset();
  }
}

TEST_F(UpdateNoticeTest, ANewerBuildWithoutInstallerOffersTheHomePage) {
  // A newer build, with nothing after the separator where an installer URL would go.
  Forms::TfrmMain& window = CheckWith("20170222|\n");
  EXPECT_EQ(window.VersionLabel().text(), QString::fromUtf8("Доступно обновление"));
  EXPECT_EQ(window.VersionLabel().property("styleClass").toString(), "update");
  // The Home page is current, so the popup opens at once, above the version label.
  ASSERT_TRUE(window.UpdatePopup().isVisible());
  EXPECT_EQ(window.UpdatePopup().Message(), QString::fromUtf8("Доступно обновление"));
  EXPECT_EQ(window.UpdatePopup().Button().text(), QString::fromUtf8("Загрузить"));
  EXPECT_TRUE(window.UpdatePopup().IsButtonShown());
  EXPECT_FALSE(window.UpdatePopup().IsProgressShown());
  // In window coordinates, the popup's bottom may reach at most 20 pixels below the top of the
  // version label.
  EXPECT_LE(window.UpdatePopup().geometry().bottom(), window.VersionLabel().mapTo(&window, QPoint(0, 0)).y() + 20);
}

TEST_F(UpdateNoticeTest, ANewerBuildWithAnInstallerDownloadsItOnce) {
  const std::string installer(300000, 'i');
  TestSupport::WriteFile(FServerRoot.Path() / "vimu-1.16.deb", installer);
  Forms::TfrmMain& window = CheckWith("20170300|https://127.0.0.1:" + std::to_string(Port) + "/vimu-1.16.deb");
  Frames::TfrUpdate& popup = window.UpdatePopup();
  ASSERT_TRUE(popup.isVisible());
  popup.Button().click();
  // The button is hidden as soon as the click starts the download.
  EXPECT_FALSE(popup.IsButtonShown());
  ASSERT_TRUE(TestSupport::Eventually([&] {
    // Events are processed inside the predicate, so progress and end messages reach the popup
    // while the test waits.
    QApplication::processEvents();
    return popup.Message() == QString::fromUtf8("Загрузка завершена");
  }, 30s)) << popup.Message().toStdString();
  EXPECT_TRUE(popup.IsButtonShown());
  EXPECT_FALSE(popup.IsProgressShown());
  EXPECT_EQ(popup.Button().text(), QString::fromUtf8("Установить"));
  EXPECT_EQ(window.VersionLabel().text(), QString::fromUtf8("Загрузка завершена"));
  // The manifest and the installer were each fetched once.
  const std::string log = TestSupport::ReadFile(FServerRoot.Path() / "requests.log");
  size_t installers = 0;
  // Counts every occurrence of the file name in the log, resuming one character past each hit; a
  // second fetch would make the count 2.
  for (size_t at = 0; (at = log.find("vimu-1.16.deb", at)) != std::string::npos; ++at) ++installers;
  EXPECT_EQ(installers, 1u) << log;
}

// The popup offers the download again after a failure, and the same installer arrives once it is there.
TEST_F(UpdateNoticeTest, AFailedInstallerDownloadCanBeRetried) {
  // The installer file does not exist yet, so the first download must fail.
  Forms::TfrmMain& window = CheckWith("20170300|https://127.0.0.1:" + std::to_string(Port) + "/vimu-1.17.deb");
  Frames::TfrUpdate& popup = window.UpdatePopup();
  ASSERT_TRUE(popup.isVisible());
  popup.Button().click();
  ASSERT_TRUE(TestSupport::Eventually([&] {
    QApplication::processEvents();
    return popup.Message() == QString::fromUtf8("Не удалось загрузить обновление");
  }, 30s)) << popup.Message().toStdString();
  EXPECT_TRUE(popup.IsButtonShown());
  EXPECT_EQ(popup.Button().text(), QString::fromUtf8("Повторить"));
  // The file is created only now, so the retry click finds it.
  TestSupport::WriteFile(FServerRoot.Path() / "vimu-1.17.deb", std::string(1000, 'i'));
  popup.Button().click();
  EXPECT_TRUE(TestSupport::Eventually([&] {
    QApplication::processEvents();
    return popup.Message() == QString::fromUtf8("Загрузка завершена");
  }, 30s)) << popup.Message().toStdString();
  EXPECT_EQ(popup.Button().text(), QString::fromUtf8("Установить"));
}

TEST_F(UpdateNoticeTest, AnInstallerOfAnotherKindIsRefusedWithAMessage) {
  TestSupport::WriteFile(FServerRoot.Path() / "vimu.desktop", "[Desktop Entry]\nExec=sh\n");
  Forms::TfrmMain& window = CheckWith("20170300|https://127.0.0.1:" + std::to_string(Port) + "/vimu.desktop");
  Frames::TfrUpdate& popup = window.UpdatePopup();
  ASSERT_TRUE(popup.isVisible());
  popup.Button().click();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(popup.Message(), QString::fromUtf8(
                                 "Этот файл обновления не устанавливается автоматически. Загрузите обновление с сайта."));
  EXPECT_EQ(TestSupport::ReadFile(FServerRoot.Path() / "requests.log").find("vimu.desktop"), std::string::npos);
}

// The window goes while its update check waits on a server that never answers: it does not wait for it.
TEST_F(UpdateNoticeTest, QuittingDoesNotWaitForAStalledCheck) {
  // The silent server accepts connections but never answers; TEnvironment points the update URL at
  // it for the rest of this test.
  const TestSupport::TSilentServer server;
  const TestSupport::TEnvironment url("VIMU_UPDATE_URL",
                                     "https://127.0.0.1:" + std::to_string(server.Port()) + "/update");
  Forms::TfrmMain& window = Start();
  auto started = std::make_shared<std::atomic<bool>>(false);
  const std::string ca = FCA;
  window.StartUpdateCheck([ca, started](const Core::TIsCancelled& AIsCancelled) {
    *started = true;
    return Core::CheckForUpdate(Core::TVimuCore::BuildNumber, AIsCancelled, ca);
  });
  ASSERT_TRUE(TestSupport::Eventually([&] { return started->load(); }));
  // Wait a little more, so the transfer is under way and stalled when the window goes.
  std::this_thread::sleep_for(500ms);
  const auto before = std::chrono::steady_clock::now();
  // Destroying the window is the quit that is timed.
  FWindow.reset();
  const auto took = std::chrono::steady_clock::now() - before;
  // The stalled transfer alone would hold the quit for 30 s (its low-speed limit).
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::printf("[ MEASURE  ] the window went %lld ms after the quit, its update check stalled\n", ms);
  // Ten seconds is well under the 30 s that the stalled transfer alone would take.
  EXPECT_LT(took, 10s) << ms << " ms";
}

}  // namespace
