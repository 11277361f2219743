// uTP over a routed path between namespaces (see RoutedLink.h), zupget seeding to a libtorrent peer on the far
// side: an upload over a slow line with a deep queue leaves the queue short (LEDBAT) where TCP fills it, and
// a path with a smaller MTU carries the stream in whole datagrams.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "InteropSupport.h"
#include "RoutedLink.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace InteropTest;
using namespace TestSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const uint16_t SeedPort = 7003;
const uint16_t PeerPort = 7004;
const uint16_t EchoPort = 9000;

enum class TTransport { Utp, Tcp };

// A torrent of one file of ASize bytes, its .torrent file in ADir and its data where zupget seeds it from
// (ADir/seed).
fs::path MakeSeed(const fs::path& ADir, size_t ASize) {
  const TTorrentBuilder torrent =
      TTorrentBuilder(256 * 1024).Name("line").AddFile("data.bin", TTorrentBuilder::RandomContent(ASize, 71));
  torrent.WriteFiles(ADir / "seed" / torrent.Folder());
  const fs::path file = ADir / "line.torrent";
  WriteFile(file, torrent.Bytes().AsAnsiString());
  return file;
}

// zupget seeding on the near side over one transport alone, and libtorrent fetching from it on the far side
// over the same one; both stop when the object goes.
class TUpload {
public:
  TUpload(const TRoutedLink& ALink, const fs::path& ADir, const fs::path& ATorrent, TTransport ATransport,
          const std::string& AName) {
    const bool utp = ATransport == TTransport::Utp;
    FSeeder = std::make_unique<TChildProcess>(
        std::vector<std::string>{ZupgetPath().string(), "--dir", (ADir / "seed").string(), "--bind",
                                 TRoutedLink::NearHost, "--port", std::to_string(SeedPort), utp ? "--no-tcp" : "--no-utp",
                                 "--no-lsd", "--verbose", "--seed", ATorrent.string()},
        ADir / ("zupget-" + AName + ".log"));
    std::vector<std::string> peer = {Python, Script("transfer_lt.py"), "get", ATorrent.string(),
                                     (ADir / AName).string(), "--ip", TRoutedLink::FarHost, "--port",
                                     std::to_string(PeerPort), "--no-tracker", "--timeout", "120",
                                     "--peer", TRoutedLink::NearHost + ":" + std::to_string(SeedPort)};
    if (utp) peer.push_back("--utp-only");
    FPeer = ALink.StartFar(peer, ADir / ("lt-" + AName + ".log"));
  }

private:
  std::unique_ptr<TChildProcess> FSeeder;
  std::unique_ptr<TChildProcess> FPeer;
};

struct TPing {
  double Median = 0;  // round trip, milliseconds
  int Sent = 0;
  int Received = 0;
};

// Round trips of a small UDP datagram to the echo on the far side every 50 ms for ASeconds, after AWarmup
// seconds that are not counted (an upload's start).
TPing Ping(const fs::path& ADir, const std::string& AName, int AWarmup, int ASeconds) {
  const fs::path log = ADir / ("ping-" + AName + ".log");
  TChildProcess ping({Python, Script("udp_ping.py"), "ping", TRoutedLink::FarHost, std::to_string(EchoPort),
                      "--warmup", std::to_string(AWarmup), "--duration", std::to_string(ASeconds)},
                     log);
  TPing result;
  if (ping.Wait(std::chrono::seconds(AWarmup + ASeconds + 10)) != 0) return result;
  std::smatch match;
  const std::string text = ReadFile(log);
  if (std::regex_search(text, match, std::regex(R"(median=([0-9.]+) p90=[0-9.]+ sent=(\d+) received=(\d+))"))) {
    result.Median = std::stod(match[1]);
    result.Sent = std::stoi(match[2]);
    result.Received = std::stoi(match[3]);
  }
  return result;
}

// The bytes the router's queue toward the far side has sent so far.
long long LineBytes(const TRoutedLink& ALink) {
  const auto [status, text] = ALink.RunOnRouter({"tc", "-s", "qdisc", "show", "dev", "rb"});
  std::smatch match;
  return status == 0 && std::regex_search(text, match, std::regex(R"(Sent (\d+) bytes)")) ? std::stoll(match[1]) : -1;
}

// The packets of the far side's nftables counter ACounter (of table "count").
long long FarCounter(const TRoutedLink& ALink, const std::string& ACounter) {
  const auto [status, text] = ALink.RunFar({"nft", "list", "counter", "ip", "count", ACounter});
  std::smatch match;
  return status == 0 && std::regex_search(text, match, std::regex(R"(packets (\d+))")) ? std::stoll(match[1]) : -1;
}

// zupget uploads over uTP alone to libtorrent across a path that carries 1280 bytes toward the far side;
// the far side counts the datagrams that reach the peer and the IP fragments that arrive.
void ExpectWholeDatagramsOverASmallerMtu(bool ADropIcmp) {
  TTempDir dir;
  TLinkShape shape;
  shape.Mtu = 1280;
  shape.DropIcmp = ADropIcmp;
  const TRoutedLink link(shape);
  ASSERT_TRUE(link.Error().empty()) << link.Error();
  for (const std::vector<std::string>& step :
       std::vector<std::vector<std::string>>{{"nft", "add", "table", "ip", "count"},
                                             {"nft", "add", "counter", "ip", "count", "fragments"},
                                             {"nft", "add", "counter", "ip", "count", "datagrams"},
                                             {"nft", "add", "chain", "ip", "count", "in",
                                              "{ type filter hook prerouting priority -450; }"},
                                             {"nft", "add", "rule", "ip", "count", "in", "ip", "frag-off", "&",
                                              "0x3fff", "!=", "0", "counter", "name", "fragments"},
                                             {"nft", "add", "rule", "ip", "count", "in", "udp", "dport",
                                              std::to_string(PeerPort), "counter", "name", "datagrams"}})
    ASSERT_EQ(link.RunFar(step).first, 0) << link.RunFar(step).second;
  const size_t size = 6 * 1024 * 1024 + 321;
  const fs::path torrent = MakeSeed(dir.Path(), size);
  const auto seeder = std::make_unique<TChildProcess>(
      std::vector<std::string>{ZupgetPath().string(), "--dir", (dir.Path() / "seed").string(), "--bind",
                               TRoutedLink::NearHost, "--port", std::to_string(SeedPort), "--no-tcp", "--no-lsd",
                               "--seed", torrent.string()},
      dir.Path() / "zupget.log");
  const auto peer = link.StartFar({Python, Script("transfer_lt.py"), "get", torrent.string(), (dir.Path() / "got").string(),
                                   "--ip", TRoutedLink::FarHost, "--port", std::to_string(PeerPort), "--no-tracker",
                                   "--utp-only", "--timeout", "90", "--peer",
                                   TRoutedLink::NearHost + ":" + std::to_string(SeedPort)},
                                  dir.Path() / "lt.log");
  ASSERT_EQ(peer->Wait(120s), 0) << ReadFile(dir.Path() / "lt.log") << ReadFile(dir.Path() / "zupget.log");
  EXPECT_TRUE(ReadFile(dir.Path() / "got" / "line" / "data.bin") == ReadFile(dir.Path() / "seed" / "line" / "data.bin"));
  const long long datagrams = FarCounter(link, "datagrams"), fragments = FarCounter(link, "fragments");
  ASSERT_GT(datagrams, static_cast<long long>(size / 1400));
  // Only a probe that was too large is sent again in fragments, a handful in all; a stream whose packets did
  // not fit would arrive wholly in fragments.
  EXPECT_LT(fragments, datagrams / 100) << fragments << " fragments for " << datagrams << " datagrams";
}

}  // namespace

// A line of 4 Mbit/s whose queue holds 600 ms. The sending side's TCP is Reno, loss-based as the CUBIC of
// most desktops (this machine's default, BBR, keeps its own queue short, which is no reference): its upload
// fills the queue up to its losses. An upload over uTP keeps the queue near LEDBAT's target of 100 ms, so a
// ping across the line waits far less behind it. Margins are wide and relative: the test is about the
// congestion control's behaviour, not about speed.
TEST(UtpLinkTest, AnUploadOverUtpLeavesTheQueueOfASlowLineShortWhereTcpFillsIt) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  REQUIRE(fs::exists(ZupgetPath()), "zupget");
  REQUIRE_PROGRAMS("tc", "nsenter", "sysctl");
  TTempDir dir;
  const TRoutedLink link({.Rate = "4mbit", .QueueLatency = "600ms"});
  ASSERT_TRUE(link.Error().empty()) << link.Error();
  TChildProcess reno({"sysctl", "-qw", "net.ipv4.tcp_congestion_control=reno"});
  ASSERT_EQ(reno.Wait(10s), 0);
  // Larger than either upload sends while measured, so that neither ends early.
  const fs::path torrent = MakeSeed(dir.Path(), 24 * 1024 * 1024);
  const auto echo = link.StartFar({Python, Script("udp_ping.py"), "echo", TRoutedLink::FarHost, std::to_string(EchoPort)});

  const TPing idle = Ping(dir.Path(), "idle", 1, 3);
  ASSERT_GT(idle.Received, 0) << "the echo does not answer";
  TPing loaded[2];
  for (const TTransport transport : {TTransport::Utp, TTransport::Tcp}) {
    const std::string name = transport == TTransport::Utp ? "utp" : "tcp";
    SCOPED_TRACE(name);
    const TUpload upload(link, dir.Path(), torrent, transport, name);
    const long long before = LineBytes(link);
    loaded[static_cast<int>(transport)] = Ping(dir.Path(), name, 6, 8);
    EXPECT_GT(loaded[static_cast<int>(transport)].Received, 0);
    // The upload ran: the line carried at least a quarter of what it can in those 14 seconds (4 Mbit/s).
    EXPECT_GT(LineBytes(link) - before, 14 * 500000 / 4)
        << ReadFile(dir.Path() / ("lt-" + name + ".log")) << ReadFile(dir.Path() / ("zupget-" + name + ".log"));
  }
  const double utpAdded = loaded[static_cast<int>(TTransport::Utp)].Median - idle.Median;
  const double tcpAdded = loaded[static_cast<int>(TTransport::Tcp)].Median - idle.Median;
  // TCP's upload must have loaded the line for the comparison to mean anything.
  EXPECT_GT(tcpAdded, 200) << "TCP did not fill the queue";
  EXPECT_LT(utpAdded, 150) << "uTP's upload added " << utpAdded << " ms, TCP's " << tcpAdded << " ms";
  EXPECT_LT(utpAdded, tcpAdded / 2) << "uTP's upload added " << utpAdded << " ms, TCP's " << tcpAdded << " ms";
}

// The path toward the far side carries 1280 bytes (IPv6's least MTU) where the near side's link carries 1500.
// The stream's probes find what the path carries and its packets then fit: whether the router answers a probe
// too large with ICMP (the kernel then knows the path's MTU) or drops it silently (a path that hides it).
TEST(UtpLinkTest, APathWithASmallerMtuCarriesTheStreamInWholeDatagrams) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  REQUIRE(fs::exists(ZupgetPath()), "zupget");
  REQUIRE_PROGRAMS("nsenter", "nft");
  ExpectWholeDatagramsOverASmallerMtu(false);
}

TEST(UtpLinkTest, APathThatHidesItsSmallerMtuCarriesTheStreamInWholeDatagrams) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE(HaveLibtorrent(), "python3-libtorrent");
  REQUIRE(fs::exists(ZupgetPath()), "zupget");
  REQUIRE_PROGRAMS("nsenter", "nft");
  ExpectWholeDatagramsOverASmallerMtu(true);
}
