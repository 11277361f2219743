// Magnet links as people paste them, against libtorrent seeders that nobody announces, in a private
// network namespace: the link's x.pe is the only way to the seeder, the metadata comes from it, and a
// link's "so" leaves the other files unfetched. An x.pe host name is looked up without holding up the
// engine, through a name server of the test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Bittorrent.MagnetLink.h"
#include "Bittorrent.Seeding.h"
#include "Bittorrent.h"
#include "InteropSupport.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using namespace InteropTest;
using namespace TestSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string SeedHost = "127.0.0.1";
const uint16_t SeedPort = 7031;
const uint16_t OtherSeedPort = 7032;
const std::string EngineHost = "127.0.0.3";
constexpr int32_t PieceLength = 32768;

// RFC 4648 base32 of the 20 bytes, as a link may carry the info hash.
std::string Base32(const Basic::TUniString& AHash) {
  static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string text;
  uint32_t buffer = 0;
  int bits = 0;
  for (int32_t i = 0; i < AHash.Len(); ++i) {
    buffer = (buffer << 8) | static_cast<uint8_t>(AHash.AsView()[static_cast<size_t>(i)]);
    for (bits += 8; bits >= 5; bits -= 5) text += digits[(buffer >> (bits - 5)) & 31];
  }
  return text;
}

struct TMagnetCase {
  const char* What;
  std::string Link;
  std::set<size_t> Fetched;  // the files that the link wants
};

}  // namespace

TEST(MagnetTest, LinksAsPeoplePasteThemReachTheSeederAndFetchWhatTheyAskFor) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed for " << Python;
  TTempDir dir;
  // Whole pieces per file, so that a skipped file shares no piece with a fetched one.
  const TTorrentBuilder torrent = TTorrentBuilder(PieceLength)
                                      .Name("album")
                                      .AddFile("one.bin", TTorrentBuilder::RandomContent(4 * PieceLength, 41))
                                      .AddFile("two.bin", TTorrentBuilder::RandomContent(3 * PieceLength, 42))
                                      .AddFile("three.bin", TTorrentBuilder::RandomContent(5 * PieceLength, 43));
  const TLibtorrentPeer seeder(torrent, dir.Path(), "seed", SeedHost, SeedPort);
  ASSERT_TRUE(seeder.WaitSeeding()) << seeder.Log();

  const std::string hex = torrent.InfoHash().ToHexString();
  const std::string peer = "x.pe=" + SeedHost + ":" + std::to_string(SeedPort);
  const TMagnetCase cases[] = {
      {"the hash and a peer", "magnet:?xt=urn:btih:" + hex + "&" + peer, {0, 1, 2}},
      {"a base32 hash after a raw UTF-8 name and a tracker that does not answer",
       "magnet:?dn=Альбом 2009&tr.1=http%3A%2F%2F127.0.0.1%3A9%2Fannounce%3Fk%3D1&xt=urn:btih:" +
           Base32(torrent.InfoHash()) + "&xl=" + std::to_string(torrent.Content().size()) + "&" + peer + "\n",
       {0, 1, 2}},
      {"a hybrid link that selects files",
       "magnet:?xt=urn:btmh:1220" + std::string(64, 'a') + "&" + peer + "&so=0,2&xt=urn:btih:" + hex + "&ws=http%3A%2F%2F127.0.0.1%3A9%2F",
       {0, 2}},
  };
  for (const TMagnetCase& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_TRUE(TMagnetLink::IsValidURL(c.Link)) << c.Link;
    TTempDir downloads;
    auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, EngineHost);
    engine->Start();
    const ISeedingPtr download = engine->AddMagnet(std::make_shared<TMagnetLink>(c.Link), downloads.Path().string());
    ASSERT_TRUE(Eventually([&] { return download->GetStates().Contains(ssCompleted); }, 60s))
        << download->GetPercentComplete() << "%\n" << seeder.Log();
    const std::vector<ISeedingItemPtr> items = download->GetItems();
    ASSERT_EQ(items.size(), torrent.Files().size());
    uint64_t wanted = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const fs::path path = downloads.Path() / "album" / torrent.Files()[i].Path;
      if (c.Fetched.contains(i)) {
        wanted += torrent.Files()[i].Content.size();
        EXPECT_NE(items[i]->GetPriority(), fpSkip) << i;
        EXPECT_TRUE(ReadFile(path) == torrent.Files()[i].Content) << path;
      } else {
        EXPECT_EQ(items[i]->GetPriority(), fpSkip) << i;
        EXPECT_FALSE(fs::exists(path)) << path;
      }
    }
    EXPECT_EQ(download->GetDownloadedSize(), wanted);
  }
}

namespace {

// Points this process's resolver at 127.0.0.1 (a resolv.conf of the test's own, bound over the system's in
// a mount namespace of the process's own), with a single try that waits as long as the resolver allows.
class TOwnResolverConfig {
public:
  explicit TOwnResolverConfig(const fs::path& ADir) {
    const fs::path config = ADir / "resolv.conf";
    WriteFile(config, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(config.c_str(), SystemConfig, nullptr, MS_BIND, nullptr) != 0)
      FError = std::string("cannot bind a resolv.conf of the test's own: ") + std::strerror(errno);
  }
  ~TOwnResolverConfig() {
    if (FError.empty()) umount2(SystemConfig, MNT_DETACH);
  }
  const std::string& Error() const { return FError; }

private:
  static constexpr const char* SystemConfig = "/etc/resolv.conf";
  std::string FError;
};

// A name server on 127.0.0.1:53 that holds every question until Release, then answers each question for an
// IPv4 address with 127.0.0.1 and any other with no record, as a slow server would at last.
class THeldNameServer {
public:
  THeldNameServer() : FSocket(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FBound = FSocket >= 0 && bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (FBound) FThread = std::thread([this] { Serve(); });
  }
  ~THeldNameServer() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FSocket >= 0) close(FSocket);
  }
  bool Bound() const { return FBound; }
  // Whether a question named AName (as "seeder.test").
  bool Asked(const std::string& AName) const {
    std::lock_guard lock(FMutex);
    return FAsked.contains(AName);
  }
  void Release() { FReleased = true; }

private:
  struct TQuestion {
    std::string Bytes;
    sockaddr_in From{};
  };

  void Serve() {
    std::vector<TQuestion> held;
    while (!FStop) {
      pollfd descriptor{FSocket, POLLIN, 0};
      if (poll(&descriptor, 1, 20) == 1) {
        TQuestion question;
        char buffer[512];
        socklen_t length = sizeof question.From;
        const ssize_t size = recvfrom(FSocket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&question.From), &length);
        if (size > 12) {
          question.Bytes.assign(buffer, static_cast<size_t>(size));
          std::lock_guard lock(FMutex);
          FAsked.insert(Name(question.Bytes));
          held.push_back(std::move(question));
        }
      }
      if (!FReleased) continue;
      for (const TQuestion& each : held) Answer(each);
      held.clear();
    }
  }

  // The question's name, dotted; the labels start after the 12-byte header.
  static std::string Name(const std::string& AQuery) {
    std::string name;
    for (size_t at = 12; at < AQuery.size() && AQuery[at] != 0; at += 1 + static_cast<uint8_t>(AQuery[at])) {
      if (!name.empty()) name += '.';
      name += AQuery.substr(at + 1, static_cast<uint8_t>(AQuery[at]));
    }
    return name;
  }

  void Answer(const TQuestion& AQuestion) const {
    size_t end = 12;
    while (end < AQuestion.Bytes.size() && AQuestion.Bytes[end] != 0) end += 1 + static_cast<uint8_t>(AQuestion.Bytes[end]);
    end += 5;  // the name's terminating zero, the type and the class
    if (end > AQuestion.Bytes.size()) return;
    const bool ipv4 = AQuestion.Bytes[end - 4] == 0 && AQuestion.Bytes[end - 3] == 1;
    std::string answer = AQuestion.Bytes.substr(0, end);
    // A response, recursion desired and available; one question, one answer or none, no other records.
    answer.replace(2, 10, std::string("\x81\x80\x00\x01\x00", 5) + (ipv4 ? '\x01' : '\x00') + std::string(4, '\0'));
    if (ipv4) answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
    sendto(FSocket, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&AQuestion.From),
           sizeof AQuestion.From);
  }

  const int FSocket;
  bool FBound = false;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FReleased{false};
  mutable std::mutex FMutex;
  std::set<std::string> FAsked;
  std::thread FThread;
};

}  // namespace

// A link whose x.pe names a host is added at once, while the name server keeps the lookup waiting: another
// download of the same engine fetches its data meanwhile. Once the name resolves, the seeder it names is
// dialled.
TEST(MagnetTest, AHostNameInALinkIsLookedUpWithoutHoldingUpTheEngine) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed for " << Python;
  TTempDir dir;
  const TOwnResolverConfig resolver(dir.Path());
  if (!resolver.Error().empty()) GTEST_SKIP() << resolver.Error();
  THeldNameServer nameServer;
  ASSERT_TRUE(nameServer.Bound()) << "cannot listen on 127.0.0.1:53";

  const TTorrentBuilder named = TTorrentBuilder(PieceLength).SingleFile().AddFile(
      "named.bin", TTorrentBuilder::RandomContent(6 * PieceLength, 51));
  const TTorrentBuilder other = TTorrentBuilder(PieceLength).SingleFile().AddFile(
      "other.bin", TTorrentBuilder::RandomContent(6 * PieceLength, 52));
  const TLibtorrentPeer namedSeeder(named, dir.Path(), "named", SeedHost, SeedPort);
  const TLibtorrentPeer otherSeeder(other, dir.Path(), "other", SeedHost, OtherSeedPort);
  ASSERT_TRUE(namedSeeder.WaitSeeding()) << namedSeeder.Log();
  ASSERT_TRUE(otherSeeder.WaitSeeding()) << otherSeeder.Log();

  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, EngineHost);
  engine->Start();
  const ISeedingPtr waiting = engine->AddMagnet(
      std::make_shared<TMagnetLink>("magnet:?xt=urn:btih:" + named.InfoHash().ToHexString() +
                                    "&x.pe=seeder.test:" + std::to_string(SeedPort)),
      (dir.Path() / "dl").string());
  ASSERT_TRUE(Eventually([&] { return nameServer.Asked("seeder.test"); }, 30s));
  const ISeedingPtr flowing = engine->AddMagnet(
      std::make_shared<TMagnetLink>("magnet:?xt=urn:btih:" + other.InfoHash().ToHexString() + "&x.pe=" + SeedHost +
                                    ":" + std::to_string(OtherSeedPort)),
      (dir.Path() / "dl").string());
  ASSERT_TRUE(Eventually([&] { return flowing->GetStates().Contains(ssCompleted); }, 60s)) << otherSeeder.Log();
  EXPECT_EQ(waiting->GetDownloadedSize(), 0u);

  nameServer.Release();
  EXPECT_TRUE(Eventually([&] { return waiting->GetStates().Contains(ssCompleted); }, 60s))
      << waiting->GetPercentComplete() << "%\n" << namedSeeder.Log();
  EXPECT_EQ(waiting->GetDownloadedSize(), named.Content().size());
}
