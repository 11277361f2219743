#pragma once
// What the interop tests share: the Python that has libtorrent, their scripts, the zupget binary, waiting
// for a line in a counterpart's log, and a libtorrent peer that seeds a torrent of the test's own.

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "TorrentBuilder.h"

namespace InteropTest {

using namespace std::chrono_literals;

inline const std::string Python = "/usr/bin/python3";  // the interpreter that has the libtorrent module

inline std::string Script(const std::string& AName) {
  return TestSupport::SourceDir().string() + "/tests/interop/scripts/" + AName;
}

inline std::filesystem::path ZupgetPath() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tools" / "zupget";
}

inline bool HaveLibtorrent() {
  if (!TestSupport::HaveProgram(Python)) return false;
  TestSupport::TChildProcess probe({Python, "-c", "import libtorrent"});
  return probe.Wait(30s) == 0;
}

// Polls a log until it holds AText (or matches it as a regular expression with ARegex).
inline bool WaitForText(const std::filesystem::path& ALog, const std::string& AText, std::chrono::milliseconds ATimeout,
                        bool ARegex = false) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  for (;;) {
    std::error_code error;
    const std::string text = std::filesystem::exists(ALog, error) ? TestSupport::ReadFile(ALog) : std::string();
    if (ARegex ? std::regex_search(text, std::regex(AText)) : text.find(AText) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// opentracker on AHost:APort (HTTP and UDP) for one info hash (hexadecimal), its files and log in ADir. Debian's
// build serves only whitelisted hashes, reading the whitelist as user nobody inside its chroot.
inline std::unique_ptr<TestSupport::TChildProcess> StartOpentracker(const std::filesystem::path& ADir,
                                                                    const std::string& AHost, uint16_t APort,
                                                                    const std::string& AInfoHash) {
  const std::filesystem::path root = ADir / "ot";
  std::filesystem::create_directories(root);
  chmod(root.c_str(), 0755);
  TestSupport::WriteFile(root / "whitelist", AInfoHash + "\n");
  chmod((root / "whitelist").c_str(), 0644);
  auto tracker = std::make_unique<TestSupport::TChildProcess>(
      std::vector<std::string>{"opentracker", "-i", AHost, "-p", std::to_string(APort), "-P", std::to_string(APort),
                               "-d", root.string(), "-w", "/whitelist"},
      ADir / "opentracker.log");
  TestSupport::WaitForTcpPort(AHost, APort, 10s);
  return tracker;
}

// How a libtorrent peer (transfer_lt.py) behaves beyond the default: it announces to no tracker and runs no
// DHT, dials the peers it learns of and sends as fast as it can.
struct TLibtorrentOptions {
  bool Tracker = false;            // announces to the torrent's trackers
  std::string Dht;                 // "host:port" of the DHT node it bootstraps from and announces through; none
  bool Outgoing = true;            // dials the peers it learns of (one that does not only answers)
  int UploadLimit = 0;             // bytes per second; 0: none
  int DownloadLimit = 0;           // bytes per second; 0: none
  bool Pex = true;                 // learns of peers from other peers' peer exchange
  bool Upload = true;              // unchokes peers (one that does not sends them no payload at all)
  std::vector<std::string> Peers;  // "host:port" to dial at once
  bool UtpOnly = false;            // speaks uTP alone (no TCP in either direction)
  std::string Encryption;          // "forced", "enabled" or "disabled" both ways; none: libtorrent's default

  TLibtorrentOptions& WithTracker() { Tracker = true; return *this; }
  TLibtorrentOptions& WithDht(const std::string& ABootstrap) { Dht = ABootstrap; return *this; }
  TLibtorrentOptions& NoOutgoing() { Outgoing = false; return *this; }
  TLibtorrentOptions& Limit(int ABytesPerSecond) { UploadLimit = ABytesPerSecond; return *this; }
  TLibtorrentOptions& LimitDownload(int ABytesPerSecond) { DownloadLimit = ABytesPerSecond; return *this; }
  TLibtorrentOptions& NoPex() { Pex = false; return *this; }
  TLibtorrentOptions& NoUpload() { Upload = false; return *this; }
  TLibtorrentOptions& OnlyUtp() { UtpOnly = true; return *this; }
  TLibtorrentOptions& Encrypt(const std::string& APolicy) { Encryption = APolicy; return *this; }
  TLibtorrentOptions& Dial(const std::string& AHost, uint16_t APort) {
    Peers.push_back(AHost + ":" + std::to_string(APort));
    return *this;
  }
};

// A libtorrent peer of a torrent that the test made: ATorrent's .torrent file is written to ADir/AName.torrent,
// and its data below ADir/AName (all of it for a seeder, none when AHasData is false, for a peer that fetches
// it first). It listens on AHost:APort. The peer runs for as long as the object lives, or until Stop.
class TLibtorrentPeer {
public:
  TLibtorrentPeer(const TestSupport::TTorrentBuilder& ATorrent, const std::filesystem::path& ADir, const std::string& AName,
                  const std::string& AHost, uint16_t APort, const TLibtorrentOptions& AOptions = {},
                  bool AHasData = true)
      : FTorrentFile(ADir / (AName + ".torrent")), FLog(ADir / (AName + ".log")) {
    const std::filesystem::path data = ADir / AName;
    std::filesystem::create_directories(data);
    TestSupport::WriteFile(FTorrentFile, ATorrent.Bytes().AsAnsiString());
    if (AHasData) ATorrent.WriteFiles(data / ATorrent.Folder());
    std::vector<std::string> args = {Python, Script("transfer_lt.py"), "seed", FTorrentFile.string(), data.string(),
                                     "--ip", AHost, "--port", std::to_string(APort),
                                     "--upload-limit", std::to_string(AOptions.UploadLimit), "--timeout", "300"};
    if (!AOptions.Tracker) args.push_back("--no-tracker");
    if (!AOptions.Outgoing) args.push_back("--no-outgoing");
    if (!AOptions.Upload) args.push_back("--no-upload");
    if (!AOptions.Pex) args.push_back("--no-pex");
    if (AOptions.DownloadLimit) args.insert(args.end(), {"--download-limit", std::to_string(AOptions.DownloadLimit)});
    if (AOptions.UtpOnly) args.push_back("--utp-only");
    if (!AOptions.Dht.empty()) args.insert(args.end(), {"--dht", AOptions.Dht});
    if (!AOptions.Encryption.empty()) args.insert(args.end(), {"--encryption", AOptions.Encryption});
    for (const std::string& peer : AOptions.Peers) args.insert(args.end(), {"--peer", peer});
    FProcess = std::make_unique<TestSupport::TChildProcess>(args, FLog);
  }

  // Until the peer has all the data.
  bool WaitSeeding() const { return WaitForText(FLog, "SEEDING", 60s); }
  // Until its log matches ARegex.
  bool WaitForLog(const std::string& ARegex) const { return WaitForText(FLog, ARegex, 60s, true); }
  std::string Log() const { return TestSupport::ReadFile(FLog); }
  const std::filesystem::path& TorrentFile() const { return FTorrentFile; }
  void Stop() { FProcess.reset(); }

private:
  std::filesystem::path FTorrentFile;
  std::filesystem::path FLog;
  std::unique_ptr<TestSupport::TChildProcess> FProcess;
};

// Every file of ATorrent below AFolder holds exactly the torrent's bytes.
inline void ExpectSameFiles(const TestSupport::TTorrentBuilder& ATorrent, const std::filesystem::path& AFolder) {
  for (const auto& file : ATorrent.Files())
    EXPECT_TRUE(TestSupport::ReadFile(AFolder / ATorrent.Folder() / file.Path) == file.Content) << file.Path;
}

}  // namespace InteropTest
