// Encrypted peer connections with independent clients, each at its own 127.x address in a private network
// namespace: libtorrent requiring encryption (RC4 alone), over TCP and over uTP alone, as the seeder zupget
// downloads from and as the peer that downloads from zupget; Transmission requiring it as a seeder; and
// libtorrent speaking no encryption, which zupget reaches in plaintext after its encrypted attempt was hung up
// on. Every transfer ends with exactly the seeder's bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "InteropSupport.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace InteropTest;
using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

const std::string SeedHost = "127.0.0.2";
const uint16_t SeedPort = 7102;
const std::string ZupgetHost = "127.0.0.3";
const uint16_t ZupgetPort = 7103;

// The transport a libtorrent peer speaks: TCP (libtorrent's uTP off, as it is by default in these tests) or
// uTP alone. Each case's peer has an address of its own, so that no client meets the one before's.
struct TTransportCase {
  const char* What;
  bool UtpOnly;
  const char* Name;
  const char* Host;
};

const TTransportCase Transports[] = {{"over TCP", false, "tcp", "127.0.0.4"}, {"over uTP alone", true, "utp", "127.0.0.5"}};

class EncryptionInteropTest : public testing::Test {
protected:
  TTempDir FDir;
  // Pieces of 32 KiB, the last one short, in two files.
  const TTorrentBuilder FTorrent = TTorrentBuilder(32768)
                                       .AddFile("a.bin", TTorrentBuilder::RandomContent(700001, 21))
                                       .AddFile("sub/b.bin", TTorrentBuilder::RandomContent(123457, 22))
                                       .Name("enc");

  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    REQUIRE(fs::exists(ZupgetPath()), "zupget");
  }

  fs::path TorrentFile() {
    const fs::path file = FDir.Path() / "enc.torrent";
    if (!fs::exists(file)) WriteFile(file, FTorrent.Bytes().AsAnsiString());
    return file;
  }

  // zupget downloading from the seeder at AHost:APort under AEncryption into ADir, until it exits.
  int DownloadFrom(const std::string& AHost, uint16_t APort, const std::string& AEncryption, const fs::path& ADir) {
    TChildProcess zupget({ZupgetPath().string(), "--dir", ADir.string(), "--bind", ZupgetHost, "--port", "0",
                          "--no-lsd", "--peer", AHost + ":" + std::to_string(APort), "--encryption", AEncryption,
                          "--timeout", "90", TorrentFile().string()},
                         FDir.Path() / "zupget.log");
    return zupget.Wait(120s);
  }

  // zupget seeding from FDir/seed under AEncryption on ZupgetHost:ZupgetPort, once it has checked its data.
  std::unique_ptr<TChildProcess> Seed(const std::string& AEncryption) {
    if (!fs::exists(FDir.Path() / "seed")) FTorrent.WriteFiles(FDir.Path() / "seed" / FTorrent.Folder());
    auto seeder = std::make_unique<TChildProcess>(
        std::vector<std::string>{ZupgetPath().string(), "--dir", (FDir.Path() / "seed").string(), "--bind", ZupgetHost,
                                 "--port", std::to_string(ZupgetPort), "--no-lsd", "--seed", "--encryption",
                                 AEncryption, "--progress", "json", TorrentFile().string()},
        FDir.Path() / "seeder.log");
    EXPECT_TRUE(WaitForText(FDir.Path() / "seeder.log", "\"done\":true", 60s)) << Log("seeder.log");
    return seeder;
  }

  void ExpectSameFiles(const fs::path& AFolder) {
    for (const TTorrentBuilder::TFile& file : FTorrent.Files())
      EXPECT_TRUE(fs::exists(AFolder / file.Path) && ReadFile(AFolder / file.Path) == file.Content)
          << file.Path << " differs";
  }

  std::string Log(const std::string& AName) { return ReadFile(FDir.Path() / AName); }
};

// libtorrent forced to RC4 refuses a plaintext peer and any choice of plaintext in the handshake, so a
// download that completes went encrypted.
TEST_F(EncryptionInteropTest, DownloadsFromALibtorrentSeederThatRequiresEncryption) {
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  for (const TTransportCase& transport : Transports) {
    SCOPED_TRACE(transport.What);
    const std::string name = std::string("seed-") + transport.Name;
    TLibtorrentOptions options = TLibtorrentOptions().Encrypt("forced");
    if (transport.UtpOnly) options.OnlyUtp();
    const TLibtorrentPeer seeder(FTorrent, FDir.Path(), name, transport.Host, SeedPort, options);
    ASSERT_TRUE(seeder.WaitSeeding()) << seeder.Log();
    const fs::path downloads = FDir.Path() / ("dl-" + name);
    ASSERT_EQ(DownloadFrom(transport.Host, SeedPort, "required", downloads), 0) << Log("zupget.log") << seeder.Log();
    ExpectSameFiles(downloads / FTorrent.Folder());
  }
}

// The incoming side: libtorrent dials zupget, over TCP or over uTP, and zupget takes encrypted peers alone.
TEST_F(EncryptionInteropTest, ALibtorrentPeerThatRequiresEncryptionDownloadsFromZupget) {
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  const std::unique_ptr<TChildProcess> seeder = Seed("required");
  for (const TTransportCase& transport : Transports) {
    SCOPED_TRACE(transport.What);
    const std::string name = std::string("leech-") + transport.Name;
    TLibtorrentOptions options = TLibtorrentOptions().Encrypt("forced").Dial(ZupgetHost, ZupgetPort);
    if (transport.UtpOnly) options.OnlyUtp();
    const TLibtorrentPeer leecher(FTorrent, FDir.Path(), name, transport.Host, SeedPort, options, false);
    ASSERT_TRUE(leecher.WaitSeeding()) << leecher.Log() << Log("seeder.log");
    ExpectSameFiles(FDir.Path() / name / FTorrent.Folder());
  }
}

TEST_F(EncryptionInteropTest, DownloadsFromATransmissionSeederThatRequiresEncryption) {
  REQUIRE(HaveProgram("transmission-daemon") && HaveProgram("transmission-remote"), "transmission");
  FTorrent.WriteFiles(FDir.Path() / "seed" / FTorrent.Folder());
  // Transmission's "encryption" 2: encrypted peers alone.
  const TChildProcess seeder({"bash", Script("transfer_transmission.sh"), TorrentFile().string(),
                              (FDir.Path() / "seed").string(), SeedHost, std::to_string(SeedPort),
                              (FDir.Path() / "transmission").string(), "tcp", "2"},
                             FDir.Path() / "transmission.log");
  ASSERT_TRUE(WaitForText(FDir.Path() / "transmission.log", "SEEDING", 60s)) << Log("transmission.log");
  ASSERT_EQ(DownloadFrom(SeedHost, SeedPort, "required", FDir.Path() / "dl"), 0) << Log("zupget.log");
  ExpectSameFiles(FDir.Path() / "dl" / FTorrent.Folder());
}

// libtorrent with encryption off hangs up on our encrypted attempt; the dial again in plaintext gets the data.
TEST_F(EncryptionInteropTest, ReachesALibtorrentSeederWithoutEncryptionInPlaintext) {
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  const TLibtorrentPeer seeder(FTorrent, FDir.Path(), "lt", SeedHost, SeedPort, TLibtorrentOptions().Encrypt("disabled"));
  ASSERT_TRUE(seeder.WaitSeeding()) << seeder.Log();
  ASSERT_EQ(DownloadFrom(SeedHost, SeedPort, "allowed", FDir.Path() / "dl"), 0) << Log("zupget.log") << seeder.Log();
  ExpectSameFiles(FDir.Path() / "dl" / FTorrent.Folder());
}

}  // namespace
