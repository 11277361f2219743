// Local peer discovery: the announcement's text both ways, the budget that bounds what strangers are heard,
// and discoveries on real multicast sockets in a private network finding each other, ignoring their own
// announcements and hearing a flood only within the budget.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "Bittorrent.LocalDiscovery.h"
#include "Net.h"
#include "TestSupport.h"

using namespace Bittorrent;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Basic::TUniString;
using Basic::UniStringFromHex;

namespace {

const std::string HashA = "0123456789abcdef0123456789abcdef01234567";
const std::string HashB = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";

std::string Hash(int AIndex) {
  char text[41];
  std::snprintf(text, sizeof text, "%040x", AIndex);
  return text;
}

std::string Request(const std::string& AHeaders) { return "BT-SEARCH * HTTP/1.1\r\n" + AHeaders + "\r\n\r\n"; }

struct TFound {
  TUniString InfoHash;
  std::string Host;
  uint16_t Port;
  Net::TIPVersion IPVersion;
};

// What a discovery's handler was told, for the test thread to look at.
class TFoundPeers {
public:
  TLocalDiscovery::TOnPeer Handler() {
    return [this](const TUniString& AInfoHash, const std::string& AHost, uint16_t APort, Net::TIPVersion AVersion) {
      std::lock_guard lock(FLock);
      FFound.push_back({AInfoHash, AHost, APort, AVersion});
      return FTaking.load();
    };
  }
  std::vector<TFound> Found() const {
    std::lock_guard lock(FLock);
    return FFound;
  }
  size_t CountFrom(const std::string& AHost) const {
    size_t count = 0;
    for (const TFound& found : Found()) count += found.Host == AHost ? 1 : 0;
    return count;
  }
  bool Has(const std::string& AHash, const std::string& AHost) const {
    for (const TFound& found : Found())
      if (found.InfoHash == UniStringFromHex(AHash) && found.Host == AHost) return true;
    return false;
  }

  // Whether the handler takes the peers it is told of, as for a torrent of ours.
  void SetTaking(bool AValue) { FTaking = AValue; }

private:
  mutable std::mutex FLock;
  std::vector<TFound> FFound;
  std::atomic<bool> FTaking{true};
};

std::unique_ptr<TLocalDiscovery> Discovery(const std::string& ABind, uint16_t APort, const std::vector<std::string>& AHashes,
                                           TFoundPeers& AFound) {
  std::vector<TUniString> hashes;
  for (const std::string& hash : AHashes) hashes.push_back(UniStringFromHex(hash));
  // Answers go out at once, so that a discovery's answer never waits behind its own first round.
  return std::make_unique<TLocalDiscovery>(
      ABind, [APort] { return APort; }, [hashes] { return hashes; }, AFound.Handler(), 0ms);
}

// Sends ATexts to the IPv4 group from AHost, as another client on the network would.
void SendFrom(const std::string& AHost, const std::vector<std::string>& ATexts) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  const Net::TSocketAddress local = Net::TSocketAddress::FromNumeric(AHost, 0);
  ASSERT_EQ(bind(fd, local.Data(), local.Size()), 0);
  const in_addr interface = reinterpret_cast<const sockaddr_in*>(local.Data())->sin_addr;
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface), 0);
  const Net::TSocketAddress group = Net::TSocketAddress::FromNumeric(TLocalDiscovery::GroupIPv4, TLocalDiscovery::GroupPort);
  for (const std::string& text : ATexts)
    EXPECT_EQ(sendto(fd, text.data(), text.size(), 0, group.Data(), group.Size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

#define ENTER_MULTICAST_NETWORK_OR_SKIP()                                             \
  do {                                                                                \
    ENTER_PRIVATE_NETWORK_OR_SKIP();                                                  \
    std::string multicastError;                                                       \
    if (!TestSupport::EnableLoopbackMulticast(&multicastError)) GTEST_SKIP() << multicastError; \
  } while (0)

}  // namespace

TEST(LocalDiscovery, AnnouncementsAreReadWithinBounds) {
  std::string many;
  for (int i = 0; i < 20; ++i) many += "Infohash: " + Hash(i) + "\r\n";
  struct TCase {
    const char* Name;
    std::string Text;
    bool Taken;
    uint16_t Port;
    std::vector<std::string> Hashes;
    std::string Cookie;
  };
  const std::vector<TCase> cases = {
      {"as libtorrent sends it",
       "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: 7002\r\nInfohash: " + HashA +
           "\r\ncookie: 417478d\r\n\r\n\r\n",
       true, 7002, {HashA}, "417478d"},
      {"names in any case, lines ended by LF alone, spaces around values",
       "BT-SEARCH * HTTP/1.1\nHOST: [ff15::efc0:988f]:6771\nport:  65535 \ninfohash:" + HashB + "\nCOOKIE: c\n\n", true,
       65535, {HashB}, "c"},
      {"several hashes, a malformed one skipped, a repeated one taken once",
       Request("Port: 1\r\nInfohash: " + HashA + "\r\nInfohash: 12345\r\nInfohash: " + HashA.substr(0, 39) +
               "g\r\nInfohash: " + HashB + "\r\nInfohash: " + HashA),
       true, 1, {HashA, HashB}, ""},
      {"the first 16 of 20 hashes", Request("Port: 6881\r\n" + many), true, 6881,
       {Hash(0), Hash(1), Hash(2), Hash(3), Hash(4), Hash(5), Hash(6), Hash(7), Hash(8), Hash(9), Hash(10), Hash(11),
        Hash(12), Hash(13), Hash(14), Hash(15)},
       ""},
      {"a cookie too long to be anyone's is left out",
       Request("Port: 6881\r\nInfohash: " + HashA + "\r\ncookie: " + std::string(65, 'c')), true, 6881, {HashA}, ""},
      {"headers after the blank line are not read",
       "BT-SEARCH * HTTP/1.1\r\nPort: 6881\r\n\r\nInfohash: " + HashA + "\r\n\r\n", false, 0, {}, ""},
      {"no port", Request("Infohash: " + HashA), false, 0, {}, ""},
      {"port 0", Request("Port: 0\r\nInfohash: " + HashA), false, 0, {}, ""},
      {"port 65536", Request("Port: 65536\r\nInfohash: " + HashA), false, 0, {}, ""},
      {"port with a sign", Request("Port: +80\r\nInfohash: " + HashA), false, 0, {}, ""},
      {"port with text after it", Request("Port: 80x\r\nInfohash: " + HashA), false, 0, {}, ""},
      {"no hash", Request("Port: 6881"), false, 0, {}, ""},
      {"only malformed hashes", Request("Port: 6881\r\nInfohash: " + HashA + "0"), false, 0, {}, ""},
      {"another request", "NOTIFY * HTTP/1.1\r\nPort: 6881\r\nInfohash: " + HashA + "\r\n\r\n", false, 0, {}, ""},
      {"another version", "BT-SEARCH * HTTP/1.0\r\nPort: 6881\r\nInfohash: " + HashA + "\r\n\r\n", false, 0, {}, ""},
      {"longer than a datagram we read", Request("Port: 6881\r\nInfohash: " + HashA + "\r\nX: " + std::string(1400, 'x')),
       false, 0, {}, ""},
      {"empty", "", false, 0, {}, ""},
      {"bytes of every value", "BT-SEARCH * HTTP/1.1\r\n\0\xff\r\nPort: 9\r\nInfohash: "s + HashA + "\r\n", true, 9,
       {HashA}, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto parsed = TLocalDiscoveryMessage::Parse(c.Text);
    ASSERT_EQ(parsed.has_value(), c.Taken);
    if (!c.Taken) continue;
    EXPECT_EQ(parsed->Port, c.Port);
    std::vector<std::string> hashes;
    for (const TUniString& hash : parsed->InfoHashes) hashes.push_back(hash.ToHexString());
    std::vector<std::string> expected;
    for (const std::string& hash : c.Hashes) expected.push_back(UniStringFromHex(hash).ToHexString());
    EXPECT_EQ(hashes, expected);
    EXPECT_EQ(parsed->Cookie, c.Cookie);
  }
}

TEST(LocalDiscovery, AnnouncementsAreWrittenAsOthersReadThem) {
  TLocalAnnouncement announcement{6881, {UniStringFromHex(HashA), UniStringFromHex(HashB)}, "c00c1e"};
  EXPECT_EQ(TLocalDiscoveryMessage::Format("239.192.152.143:6771", announcement),
            "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: 6881\r\nInfohash: " +
                UniStringFromHex(HashA).ToHexString() + "\r\nInfohash: " + UniStringFromHex(HashB).ToHexString() +
                "\r\ncookie: c00c1e\r\n\r\n\r\n");
  for (int i = 0; i < 30; ++i) announcement.InfoHashes.push_back(UniStringFromHex(Hash(i)));
  const std::string text = TLocalDiscoveryMessage::Format("[ff15::efc0:988f]:6771", announcement);
  EXPECT_LE(text.size(), TLocalDiscoveryMessage::MaxMessageSize);
  const auto parsed = TLocalDiscoveryMessage::Parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->InfoHashes.size(), TLocalDiscoveryMessage::MaxHashesPerMessage);
  EXPECT_EQ(parsed->Cookie, "c00c1e");
}

TEST(LocalDiscovery, TheBudgetBoundsEachSourceAndAllOfThem) {
  using TClock = TAnnouncementBudget::TClock;
  const TClock::time_point start = TClock::now();
  TAnnouncementBudget budget;
  int32_t taken = 0;
  for (int i = 0; i < 30; ++i) taken += budget.Take("10.0.0.1", start) ? 1 : 0;
  EXPECT_EQ(taken, TAnnouncementBudget::MaxMessagesPerSource);
  EXPECT_TRUE(budget.Take("10.0.0.2", start));
  // Within the window, many sources together get no more than the window's total.
  taken = 1 + TAnnouncementBudget::MaxMessagesPerSource;
  for (int i = 0; i < 1000; ++i) taken += budget.Take("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), start) ? 1 : 0;
  EXPECT_EQ(taken, TAnnouncementBudget::MaxMessagesPerWindow);
  EXPECT_FALSE(budget.Take("10.0.0.3", start + TAnnouncementBudget::RateWindow - 1ms));
  // A new window hears everyone again.
  EXPECT_TRUE(budget.Take("10.0.0.1", start + TAnnouncementBudget::RateWindow));
}

// Two discoveries on one network hear each other's torrents, each with its sender's address and announced
// port, and never their own: A's first round goes out before B is there, B's is heard by A, whose answer
// is heard by B.
TEST(LocalDiscovery, TwoDiscoveriesFindEachOtherAndNotThemselves) {
  ENTER_MULTICAST_NETWORK_OR_SKIP();
  TFoundPeers foundA, foundB;
  const auto a = Discovery("127.0.0.2", 7002, {HashA}, foundA);
  const auto b = Discovery("127.0.0.3", 7003, {HashA, HashB}, foundB);
  EXPECT_EQ(a->LastError(), "");
  ASSERT_TRUE(TestSupport::Eventually([&] { return foundA.Has(HashB, "127.0.0.3"); }, 10s));
  ASSERT_TRUE(TestSupport::Eventually([&] { return foundB.Has(HashA, "127.0.0.2"); }, 10s));
  for (const TFound& found : foundA.Found()) {
    EXPECT_EQ(found.Host, "127.0.0.3");
    EXPECT_EQ(found.Port, 7003);
    EXPECT_EQ(found.IPVersion, Net::TIPVersion::IPv4);
  }
  for (const TFound& found : foundB.Found()) EXPECT_EQ(found.Host, "127.0.0.2");
  EXPECT_NE(a->Cookie(), b->Cookie());
}

// IPv6 runs over linked interfaces (the loopback interface carries no IPv6 multicast).
TEST(LocalDiscovery, TwoDiscoveriesFindEachOtherOverIPv6) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  std::string error;
  if (!TestSupport::AddIPv6LinkPair(&error)) GTEST_SKIP() << error;
  TFoundPeers foundA, foundB;
  const auto a = Discovery("fd00::1", 7002, {HashA}, foundA);
  const auto b = Discovery("fd00::2", 7003, {HashA}, foundB);
  EXPECT_EQ(a->LastError(), "");
  EXPECT_EQ(b->LastError(), "");
  ASSERT_TRUE(TestSupport::Eventually([&] { return foundA.Has(HashA, "fd00::2"); }, 10s));
  ASSERT_TRUE(TestSupport::Eventually([&] { return foundB.Has(HashA, "fd00::1"); }, 10s));
  EXPECT_EQ(foundA.Found().front().IPVersion, Net::TIPVersion::IPv6);
  EXPECT_EQ(foundA.Found().front().Port, 7003);
}

// A source that floods the group is heard MaxMessagesPerSource times in a window; another source is heard
// all the same, and every hash of a message counts once the message is taken.
TEST(LocalDiscovery, AFloodIsHeardOnlyWithinTheBudget) {
  ENTER_MULTICAST_NETWORK_OR_SKIP();
  TFoundPeers found;
  found.SetTaking(false);
  const auto discovery = Discovery("127.0.0.2", 7002, {}, found);
  std::vector<std::string> flood;
  for (int i = 0; i < 60; ++i) flood.push_back(Request("Port: 6881\r\nInfohash: " + Hash(i) + "\r\nInfohash: " + Hash(1000 + i)));
  SendFrom("127.0.0.5", flood);
  // Datagrams to one group arrive in order: once the last one is heard, the flood before it has been read.
  SendFrom("127.0.0.6", {Request("Port: 6882\r\nInfohash: " + HashB)});
  ASSERT_TRUE(TestSupport::Eventually([&] { return found.Has(HashB, "127.0.0.6"); }, 10s));
  EXPECT_EQ(found.CountFrom("127.0.0.5"), 2u * TAnnouncementBudget::MaxMessagesPerSource);
}

// The loopback interface as systems set it up carries no multicast: a discovery bound to it stays silent and
// says why, so engines sharing a host's loopback addresses do not meet that way.
TEST(LocalDiscovery, AnInterfaceWithoutMulticastGetsNoDiscovery) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  TFoundPeers found;
  const auto discovery = Discovery("127.0.0.2", 7002, {HashA}, found);
  EXPECT_EQ(discovery->LastError(), "local peer discovery: the interface of 127.0.0.2 carries no multicast");
  std::string error;
  ASSERT_TRUE(TestSupport::EnableLoopbackMulticast(&error)) << error;
  const auto other = Discovery("127.0.0.3", 7003, {HashA}, found);
  EXPECT_EQ(other->LastError(), "");
}
