// The update check and the installer download against a local HTTPS server whose certificate a test CA
// signed, inside a private network.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Core.Update.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Core::TUpdateOffer;
using TestSupport::TChildProcess;
using TestSupport::TTempDir;

// Build is the running build number the checks compare against. Only a strictly greater manifest
// number gives an offer: 20170222 does, while 20170221 and 20170220 do not.
constexpr int64_t Build = 20170221;
const std::string Host = "127.0.0.1";
// TrustedPort serves a certificate signed by the test CA and RoguePort one that is not; Server
// picks the port from the certificate's name.
constexpr uint16_t TrustedPort = 8443;
constexpr uint16_t RoguePort = 8444;
const std::string Python = "/usr/bin/python3";

// Helper scripts are taken from the source tree, not the build tree.
std::string Script(const std::string& AName) { return TestSupport::SourceDir().string() + "/tests/core/scripts/" + AName; }

std::string URL(const std::string& APath, uint16_t APort = TrustedPort) {
  return "https://" + Host + ":" + std::to_string(APort) + APath;
}

using TestSupport::TEnvironment;

class UpdateTest : public ::testing::Test {
protected:
  // SetUp skips when python3 or openssl is missing or the private network cannot be entered. It
  // then has the CA script write its files into FCertificates, starts both servers and waits for
  // their ports, so no test starts before both are listening.
  void SetUp() override {
    for (const std::string& program : {Python, std::string("openssl")})
      if (!TestSupport::HaveProgram(program)) GTEST_SKIP() << program << " is not installed";
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    TChildProcess certificates({"sh", Script("make_test_ca.sh"), FCertificates.Path().string()},
                               FCertificates.Path() / "openssl.log");
    // On failure the openssl log is printed to show why the certificates were not made.
    ASSERT_EQ(certificates.Wait(60s), 0) << TestSupport::ReadFile(FCertificates.Path() / "openssl.log");
    FTrusted = Server("server");
    FRogue = Server("rogue");
    ASSERT_TRUE(TestSupport::WaitForTcpPort(Host, TrustedPort, 20s));
    ASSERT_TRUE(TestSupport::WaitForTcpPort(Host, RoguePort, 20s));
  }

  // Both servers serve FRoot, so a file published once is reachable on either port. "server" gets
  // TrustedPort and any other name gets RoguePort.
  std::unique_ptr<TChildProcess> Server(const std::string& ACertificate) {
    const auto cert = FCertificates.Path() / ACertificate;
    return std::make_unique<TChildProcess>(std::vector<std::string>{Python, Script("https_server.py"), Host,
                          std::to_string(ACertificate == "server" ? TrustedPort : RoguePort), cert.string() + ".pem",
                          cert.string() + ".key", FRoot.Path().string()},
        FCertificates.Path() / (ACertificate + ".log"));
  }

  std::string CAFile() const { return (FCertificates.Path() / "ca.pem").string(); }
  void Publish(const std::string& AName, const std::string& AContent) const {
    TestSupport::WriteFile(FRoot.Path() / AName, AContent);
  }
  // The manifest address is set through the environment for the lifetime of the local
  // TEnvironment. The call passes no cancellation callback.
  std::optional<TUpdateOffer> Check(const std::string& AManifestURL, const std::string& ACAFile) const {
    TEnvironment url("VIMU_UPDATE_URL", AManifestURL);
    return Core::CheckForUpdate(Build, {}, ACAFile);
  }

  TTempDir FCertificates;
  // FRoot is the served directory, and the test server also writes requests.log into it.
  TTempDir FRoot;
  std::unique_ptr<TChildProcess> FTrusted;
  std::unique_ptr<TChildProcess> FRogue;
};

// A manifest is "number|installer URL". Surrounding whitespace and a trailing control byte are
// ignored, and a missing or empty URL still gives an offer with no installer. A third field is
// ignored. The number must be plain decimal digits: a sign, hex, a suffix, a space before the bar
// or an overflowing value gives nothing, while 99999999999 still fits.
TEST(UpdateManifestTest, ReadsBuildAndInstaller) {
  struct TCase {
    std::string Text;
    std::optional<TUpdateOffer> Expected;
  };
  const std::vector<TCase> cases = {
      {"20170301|https://vimu.tv/vimu.deb", TUpdateOffer{"https://vimu.tv/vimu.deb"}},
      {" \t\r\n20170222|https://a/b\r\n\x01", TUpdateOffer{"https://a/b"}},
      {"20170301|", TUpdateOffer{}},
      {"20170301", TUpdateOffer{}},
      {"20170301|https://a/b|extra", TUpdateOffer{"https://a/b"}},
      {"99999999999|https://a/b", TUpdateOffer{"https://a/b"}},
      {"20170221|https://a/b", std::nullopt},
      {"20170220|https://a/b", std::nullopt},
      {"-20170301|https://a/b", std::nullopt},
      {"new|https://a/b", std::nullopt},
      {"20170301x|https://a/b", std::nullopt},
      {"20170301 |https://a/b", std::nullopt},
      {"+20170301", std::nullopt},
      {"0x1337|https://a/b", std::nullopt},
      {"|https://a/b", std::nullopt},
      {"", std::nullopt},
      {"\r\n", std::nullopt},
      {"999999999999999999999999|https://a/b", std::nullopt},
  };
  for (const TCase& c : cases) EXPECT_EQ(Core::ParseUpdateManifest(c.Text, Build), c.Expected) << c.Text;
}

TEST(UpdateManifestTest, TheAddressCanBeReplacedByTheEnvironment) {
  {
    TEnvironment url("VIMU_UPDATE_URL", "https://127.0.0.1:1/update");
    EXPECT_EQ(Core::UpdateManifestURL(), "https://127.0.0.1:1/update");
  }
  // An empty variable counts as unset, and the built-in address is used.
  TEnvironment empty("VIMU_UPDATE_URL", "");
  EXPECT_EQ(Core::UpdateManifestURL(), "https://vimu.tv/update");
}

// The same parsing over HTTPS; the CRLF after the URL is dropped.
TEST_F(UpdateTest, ManifestsFromTheServer) {
  struct TCase {
    std::string Manifest;
    std::optional<TUpdateOffer> Expected;
  };
  const std::vector<TCase> cases = {
      {"20170301|" + URL("/vimu-1.16.deb") + "\r\n", TUpdateOffer{URL("/vimu-1.16.deb")}},
      {"20170301|", TUpdateOffer{}},
      {"20170301", TUpdateOffer{}},
      {"20170221|" + URL("/vimu-1.16.deb"), std::nullopt},
      {"20160101|" + URL("/vimu-1.16.deb"), std::nullopt},
      {"latest|" + URL("/vimu-1.16.deb"), std::nullopt},
      {"", std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Manifest);
    Publish("update", c.Manifest);
    EXPECT_EQ(Check(URL("/update"), CAFile()), c.Expected);
  }
  // The request names the program.
  EXPECT_EQ(TestSupport::ReadFile(FRoot.Path() / "requests.log"), [&] {
    std::string log;
    // One log line per case shows that each check made exactly one request.
    for (size_t i = 0; i < cases.size(); ++i) log += "/update Vimu torrent\n";
    return log;
  }());
}

TEST_F(UpdateTest, AnyFailureGivesNothing) {
  Publish("update", "20170301|" + URL("/vimu-1.16.deb"));
  // 100000 x's make the body exceed what a check accepts, although the text would otherwise parse
  // as an offer.
  Publish("large", "20170301|" + std::string(100000, 'x'));
  ASSERT_TRUE(Check(URL("/redirect/5/update"), CAFile()));  // the control case: five redirects are followed
  struct TCase {
    std::string Name, ManifestURL, CAFile;
  };
  // With an empty CA file the test CA is not trusted. Port 9 has no listener inside the private
  // network.
  const std::vector<TCase> cases = {
      {"no server", "https://127.0.0.1:9/update", CAFile()},
      {"not found", URL("/status/404"), CAFile()},
      {"server error", URL("/status/500"), CAFile()},
      {"six redirects", URL("/redirect/6/update"), CAFile()},
      {"certificate not signed by the CA", URL("/update", RoguePort), CAFile()},
      {"CA not trusted by the system", URL("/update"), ""},
      {"plain HTTP", "http://127.0.0.1:8443/update", CAFile()},
      {"manifest too large", URL("/large"), CAFile()},
      {"truncated", URL("/truncated/update"), CAFile()},
  };
  // Every failure gives nullopt rather than an exception.
  for (const TCase& c : cases) EXPECT_EQ(Check(c.ManifestURL, c.CAFile), std::nullopt) << c.Name;
}

TEST_F(UpdateTest, TheInstallerArrivesWithItsExactBytes) {
  std::string installer(3 * 1024 * 1024 + 17, '\0');
  // The odd length is not a multiple of common buffer sizes, and each byte is computed from its
  // index, so a dropped, repeated or reordered chunk changes the content.
  for (size_t i = 0; i < installer.size(); ++i) installer[i] = char((i * 2654435761u) >> 13);
  Publish("vimu-1.16.deb", installer);
  TTempDir temporary;
  // TMPDIR points at a private directory so the test can check where the installer lands.
  TEnvironment tmpdir("TMPDIR", temporary.Path().string());

  std::vector<std::pair<int64_t, int64_t>> progress;
  // Two redirects and a query string: the installer check accepts the URL by its path.
  const std::optional<std::string> path = Core::DownloadInstaller(
      URL("/redirect/2/vimu-1.16.deb?from=update"),
      [&](int64_t ADone, int64_t ATotal) {
        progress.emplace_back(ADone, ATotal);
        return true;
      },
      CAFile());
  ASSERT_TRUE(path);
  const std::filesystem::path file(*path);
  EXPECT_EQ(file.parent_path(), temporary.Path());
  // The file goes into TMPDIR with a "tmp" prefix and the suffix checked on the next line.
  EXPECT_TRUE(file.filename().string().starts_with("tmp")) << *path;
  EXPECT_TRUE(file.filename().string().ends_with("_vimu_update.deb")) << *path;
  EXPECT_TRUE(TestSupport::ReadFile(file) == installer);
  ASSERT_FALSE(progress.empty());
  // The last report gives the full size as both done and total, and done never decreases.
  EXPECT_EQ(progress.back(), std::make_pair(int64_t(installer.size()), int64_t(installer.size())));
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].first, progress[i].first);
}

TEST_F(UpdateTest, AFailedInstallerDownloadLeavesNoFile) {
  // Decoys are published with a script body, so only the installer check keeps them from being
  // fetched.
  Publish("vimu.deb", std::string(1024 * 1024, 'v'));
  for (const char* other : {"vimu.desktop", "vimu.jar", "vimu.run", "vimu.sh", "vimu", "vimu.deb.desktop"})
    Publish(other, "#!/bin/sh\n");
  TTempDir temporary;
  TEnvironment tmpdir("TMPDIR", temporary.Path().string());
  struct TCase {
    std::string Name, URL;
    bool Abort;
  };
  const std::vector<TCase> cases = {
      {"not found", URL("/missing.deb"), false},
      {"server error", URL("/status/503"), false},
      {"truncated", URL("/truncated/vimu.deb"), false},
      {"certificate not signed by the CA", URL("/vimu.deb", RoguePort), false},
      {"no server", "https://127.0.0.1:9/vimu.deb", false},
      {"six redirects", URL("/redirect/6/vimu.deb"), false},
      {"plain HTTP", "http://127.0.0.1:8443/vimu.deb", false},
      {"aborted by the user", URL("/vimu.deb"), true},
      // What the desktop would run or open as something else than a package is never fetched.
      {"a desktop entry", URL("/vimu.desktop"), false},
      {"a Java archive", URL("/vimu.jar"), false},
      {"a script", URL("/vimu.sh"), false},
      {"a self-extracting archive", URL("/vimu.run"), false},
      {"no extension", URL("/vimu"), false},
      {"a package name before another extension", URL("/vimu.deb.desktop"), false},
      {"a package extension in the query only", URL("/vimu.desktop?type=.deb"), false},
  };
  for (const TCase& c : cases) {
    // When aborting, the callback returns true only while nothing has arrived, so the abort comes
    // after the transfer has started.
    const auto path = Core::DownloadInstaller(c.URL, [&](int64_t ADone, int64_t) { return !c.Abort || ADone == 0; },
                                              CAFile());
    EXPECT_EQ(path, std::nullopt) << c.Name;
    // A failed or aborted download must leave no partial file behind.
    EXPECT_TRUE(std::filesystem::is_empty(temporary.Path())) << c.Name;
  }
  // Even with no progress callback, a .deb path downloads.
  EXPECT_TRUE(Core::DownloadInstaller(URL("/vimu.deb"), {}, CAFile()));  // the control case
  // The refused names never reached the server, so the check happens before connecting.
  EXPECT_EQ(TestSupport::ReadFile(FRoot.Path() / "requests.log").find("/vimu.desktop"), std::string::npos);
  // The extension matches case-insensitively and the query is ignored.
  EXPECT_TRUE(Core::IsInstallerURL("https://vimu.tv/Vimu-1.16.DEB?from=update"));
}

// A server that takes the connection and never answers: only the cancellation ends the check early.
TEST_F(UpdateTest, ACancelledCheckEndsAtOnceWhileTheServerNeverAnswers) {
  // TSilentServer takes connections and never replies.
  const TestSupport::TSilentServer server;
  TEnvironment url("VIMU_UPDATE_URL", "https://127.0.0.1:" + std::to_string(server.Port()) + "/update");
  std::atomic<bool> cancelled = false;
  // The check runs on another thread, and its cancellation callback reads the atomic flag.
  auto check = std::async(std::launch::async, [&] {
    return Core::CheckForUpdate(Build, [&] { return cancelled.load(); }, CAFile());
  });
  // Still waiting for the server after a while: the check has stalled.
  EXPECT_EQ(check.wait_for(1500ms), std::future_status::timeout);
  cancelled = true;
  // The stall itself would last 30 s (the transfer's low-speed limit).
  ASSERT_EQ(check.wait_for(10s), std::future_status::ready);
  // A cancelled check gives nullopt, like any other failure.
  EXPECT_EQ(check.get(), std::nullopt);
}

}  // namespace
