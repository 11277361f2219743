// Port mappings over UPnP, PCP and NAT-PMP against miniupnpd acting as the internet gateway inside a private
// network, and the PCP/NAT-PMP client against a gateway of the test's own that answers wrongly.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core.PortForwarding.NatPmp.h"
#include "Core.PortForwarding.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::TChildProcess;
using TestSupport::TTempDir;

constexpr int32_t UDP = 0, TCP = 1;
// The gateway serves on this address; this computer's first local address is 127.0.0.1.
const std::string GatewayAddress = "10.9.0.1";

Core::TNatPmpOptions GatewayOptions(const std::string& AAddress, uint16_t APort) {
  Core::TNatPmpOptions options;
  options.Gateway = AAddress;
  options.GatewayPort = APort;
  return options;
}

std::string Script(const std::string& AName) { return TestSupport::SourceDir().string() + "/tests/core/scripts/" + AName; }

void RunToEnd(const std::vector<std::string>& AArgs, const std::filesystem::path& ALog) {
  TChildProcess child(AArgs, ALog);
  ASSERT_EQ(child.Wait(30s), 0) << TestSupport::ReadFile(ALog);
}

// Whether the gateway answers an SSDP search within ATimeout. Its HTTP port opens before it listens for
// searches, and a discovery that starts in between goes unanswered, so the gateway is ready only when it
// answers one.
bool AnswersSearches(std::chrono::milliseconds ATimeout) {
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  if (probe < 0) return false;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
  const std::string search = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
                             "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
  bool answered = false;
  for (const auto deadline = std::chrono::steady_clock::now() + ATimeout;
       !answered && std::chrono::steady_clock::now() < deadline;) {
    sendto(probe, search.data(), search.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
    // The gateway answers within the search's MX (1 s), at a moment of its choosing.
    pollfd wait{probe, POLLIN, 0};
    answered = poll(&wait, 1, 1500) == 1;
  }
  close(probe);
  return answered;
}

class PortForwardingTest : public ::testing::Test {
protected:
  // Starts miniupnpd (with PCP and NAT-PMP when ANatPmp) and waits until it answers searches.
  std::unique_ptr<TChildProcess> StartGateway(bool ANatPmp) {
    auto gateway = std::make_unique<TChildProcess>(
        std::vector<std::string>{"sh", Script("upnp_gateway.sh"), FDir.Path().string(), ANatPmp ? "yes" : "no"},
        FDir.Path() / "gateway.log");
    EXPECT_TRUE(TestSupport::WaitForTcpPort(GatewayAddress, 5000, 20s)) << TestSupport::ReadFile(FDir.Path() / "gateway.log");
    EXPECT_TRUE(AnswersSearches(20s)) << TestSupport::ReadFile(FDir.Path() / "gateway.log");
    return gateway;
  }

  // The mappings the gateway lists ("TCP 6881->10.9.0.1:6881 'description'"), as upnpc -l prints them.
  std::set<std::string> Mappings() {
    const auto log = FDir.Path() / ("upnpc-" + std::to_string(++FListings) + ".log");
    RunToEnd({"upnpc", "-u", "http://" + GatewayAddress + ":5000/rootDesc.xml", "-l"}, log);
    std::set<std::string> mappings;
    const std::regex entry(R"(^\s*\d+\s+(TCP|UDP)\s+(\d+->[\d.]+:\d+)\s+('[^']*'))");
    std::istringstream text(TestSupport::ReadFile(log));
    std::smatch match;
    for (std::string line; std::getline(text, line);)
      if (std::regex_search(line, match, entry)) mappings.insert(match[1].str() + " " + match[2].str() + " " + match[3].str());
    return mappings;
  }

  TTempDir FDir;
  int FListings = 0;
};

TEST_F(PortForwardingTest, BothMappingsReachTheGatewayForTheAddressFacingIt) {
  REQUIRE_PROGRAMS("miniupnpd", "nft", "ip", "upnpc");
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  const auto gateway = StartGateway(false);
  ASSERT_FALSE(HasFailure());

  Core::TPortForwarding forwarding;
  EXPECT_TRUE(forwarding.Add(6881, TCP, "Vimu torrent TCP listen port"));
  EXPECT_TRUE(forwarding.Add(6881, UDP, "Vimu torrent UDP listen port"));
  EXPECT_TRUE(forwarding.Add(51413, TCP, "Описание «Vimu»"));
  EXPECT_EQ(Mappings(), (std::set<std::string>{"TCP 6881->10.9.0.1:6881 'Vimu torrent TCP listen port'",
                                               "UDP 6881->10.9.0.1:6881 'Vimu torrent UDP listen port'",
                                               "TCP 51413->10.9.0.1:51413 'Описание «Vimu»'"}));

  forwarding.Remove(6881, TCP);
  forwarding.Remove(51413, TCP);
  EXPECT_EQ(Mappings(), (std::set<std::string>{"UDP 6881->10.9.0.1:6881 'Vimu torrent UDP listen port'"}));

  // What the gateway refuses raises: here a port its rules deny. (This miniupnpd answers success to removing a
  // mapping it does not have, so that refusal cannot be shown with it.)
  EXPECT_THROW(forwarding.Add(80, TCP, "Vimu torrent TCP listen port"), Core::EPortForwardingException);
  EXPECT_THROW(forwarding.Add(6881, 2, "Vimu torrent"), Core::EPortForwardingException);
  EXPECT_EQ(Mappings(), (std::set<std::string>{"UDP 6881->10.9.0.1:6881 'Vimu torrent UDP listen port'"}));
}

TEST_F(PortForwardingTest, WithoutAGatewayNothingIsMapped) {
  REQUIRE_PROGRAMS("ip");
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  // Searches do go out (to nobody) and discovery runs its full course.
  RunToEnd({"sh", "-c", "ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"}, FDir.Path() / "ip.log");
  Core::TPortForwarding forwarding;
  EXPECT_FALSE(forwarding.Add(6881, TCP, "Vimu torrent TCP listen port"));
  EXPECT_FALSE(forwarding.Add(6881, UDP, "Vimu torrent UDP listen port"));
  EXPECT_NO_THROW(forwarding.Remove(6881, TCP));
}

// The gateway's mappings over PCP: both protocols appear, are renewed before the short lifetime asked for runs
// out, and are removed when the forwarding ends.
TEST_F(PortForwardingTest, PcpMappingsAreMadeRenewedAndRemoved) {
  REQUIRE_PROGRAMS("miniupnpd", "nft", "ip", "upnpc");
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  const auto gateway = StartGateway(true);
  ASSERT_FALSE(HasFailure());
  const std::set<std::string> both{"TCP 6881->10.9.0.1:6881", "UDP 6881->10.9.0.1:6881"};
  auto listed = [&] {
    std::set<std::string> ports;
    for (const std::string& mapping : Mappings()) ports.insert(mapping.substr(0, mapping.find(" '")));
    return ports;
  };
  auto leases = [&] { return TestSupport::ReadFile(FDir.Path() / "leases"); };
  {
    Core::TNatPmpOptions options = GatewayOptions(GatewayAddress, 5351);
    options.Lifetime = 4s;
    Core::TNatPmpForwarding forwarding(6881, options);
    ASSERT_TRUE(TestSupport::Eventually([&] { return forwarding.Mapping(TCP) && forwarding.Mapping(UDP); }))
        << forwarding.LastError() << TestSupport::ReadFile(FDir.Path() / "gateway.log");
    for (const int32_t protocol : {TCP, UDP}) {
      EXPECT_EQ(forwarding.Mapping(protocol)->ExternalPort, 6881);
      EXPECT_EQ(forwarding.Mapping(protocol)->Lifetime, 4s);
    }
    EXPECT_EQ(listed(), both);
    // The leases name each mapping's expiry; a renewal moves it later while the mapping stays.
    const std::string first = leases();
    ASSERT_TRUE(TestSupport::Eventually([&] { return leases() != first; })) << first;
    EXPECT_EQ(listed(), both);
    EXPECT_EQ(forwarding.LastError(), "");
  }
  EXPECT_EQ(listed(), std::set<std::string>{});
}

TEST(DefaultGatewayTest, TheDefaultRouteWithTheLowestMetricIsTheGateway) {
  const std::string titles = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const struct {
    const char* Routes;
    std::optional<std::string> Gateway;
  } cases[] = {
      {"eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "192.168.2.1"},
      {"wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t FE01000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "10.0.1.254"},
      {"eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", std::nullopt},  // no default route
      {"eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", std::nullopt},  // a route that is down
      {"eth0\t00000000\tzz\t0003\t0\t0\t100\t00000000\n eth0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& entry : cases) EXPECT_EQ(Core::DefaultGatewayOf(titles + entry.Routes), entry.Gateway) << entry.Routes;
}

// A gateway on loopback that answers each request with what AAnswer makes of it.
class TFakeGateway {
public:
  using TAnswer = std::function<std::string(const std::string& ARequest)>;

  explicit TFakeGateway(TAnswer AAnswer) : FAnswer(std::move(AAnswer)) {
    FSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("No loopback socket for the fake gateway");
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TFakeGateway() {
    FStop = true;
    FThread.join();
    close(FSocket);
  }
  uint16_t Port() const { return FPort; }
  int Requests() const { return FRequests; }

private:
  void Serve() {
    while (!FStop) {
      pollfd wait{FSocket, POLLIN, 0};
      if (poll(&wait, 1, 20) != 1) continue;
      char buffer[1500];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n = recvfrom(FSocket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 0) continue;
      ++FRequests;
      const std::string answer = FAnswer(std::string(buffer, size_t(n)));
      sendto(FSocket, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  }

  TAnswer FAnswer;
  int FSocket = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FRequests{0};
  std::thread FThread;
};

constexpr uint16_t GrantedPort = 40000;

// The answer a well-behaved gateway gives: PCP MAP granting GrantedPort, or, from a NAT-PMP-only one,
// "unsupported version" to PCP and a NAT-PMP mapping of GrantedPort.
std::string ValidAnswer(const std::string& ARequest, bool ANatPmpOnly) {
  std::string answer;
  if (ARequest.size() == 60 && ARequest[0] == 2) {
    if (ANatPmpOnly) return std::string("\x00\x80\x00\x01\x00\x00\x00\x07", 8);
    answer = ARequest;
    answer[1] = char(0x81);
    answer[2] = answer[3] = 0;
    answer.replace(8, 16, std::string(16, '\0'));
    answer[42] = char(GrantedPort >> 8), answer[43] = char(GrantedPort & 0xFF);
  } else if (ARequest.size() == 12 && ARequest[0] == 0) {
    answer = std::string(16, '\0');
    answer[1] = char(0x80 | ARequest[1]);
    answer.replace(8, 2, ARequest.substr(4, 2));
    answer[10] = char(GrantedPort >> 8), answer[11] = char(GrantedPort & 0xFF);
    answer.replace(12, 4, ARequest.substr(8, 4));
  }
  return answer;
}

// Each answer is refused without a crash or a hang: a malformed one is ignored until the tries run out, an
// error result raises. Valid answers grant the port the gateway chose, over PCP or after falling back to
// NAT-PMP.
TEST(NatPmpClientTest, AnswersAreValidatedBeforeTheyCount) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  enum TOutcome { Granted, NoAnswer, Refused };
  const struct {
    const char* Name;
    bool NatPmpOnly;
    std::function<void(std::string&)> Spoil;
    TOutcome Outcome;
  } cases[] = {
      {"PCP", false, [](std::string&) {}, Granted},
      {"PCP short", false, [](std::string& a) { a.resize(56); }, NoAnswer},
      {"PCP empty", false, [](std::string& a) { a.clear(); }, NoAnswer},
      {"PCP wrong version", false, [](std::string& a) { a[0] = 3; }, NoAnswer},
      {"PCP wrong opcode", false, [](std::string& a) { a[1] = char(0x82); }, NoAnswer},
      {"PCP request echoed", false, [](std::string& a) { a[1] = 1; }, NoAnswer},
      {"PCP wrong nonce", false, [](std::string& a) { a[30] ^= 1; }, NoAnswer},
      {"PCP wrong protocol", false, [](std::string& a) { a[36] = 1; }, NoAnswer},
      {"PCP wrong internal port", false, [](std::string& a) { a[41] ^= 1; }, NoAnswer},
      {"PCP port 0", false, [](std::string& a) { a[42] = a[43] = 0; }, NoAnswer},
      {"PCP lifetime 0", false, [](std::string& a) { a.replace(4, 4, std::string(4, '\0')); }, NoAnswer},
      {"PCP error result", false, [](std::string& a) { a[3] = 2; }, Refused},
      {"NAT-PMP", true, [](std::string&) {}, Granted},
      {"NAT-PMP short", true, [](std::string& a) { if (a.size() == 16) a.resize(15); }, NoAnswer},
      {"NAT-PMP wrong version", true, [](std::string& a) { if (a.size() == 16) a[0] = 1; }, NoAnswer},
      {"NAT-PMP wrong opcode", true, [](std::string& a) { if (a.size() == 16) a[1] = char(0x83); }, NoAnswer},
      {"NAT-PMP wrong internal port", true, [](std::string& a) { if (a.size() == 16) a[9] ^= 1; }, NoAnswer},
      {"NAT-PMP port 0", true, [](std::string& a) { if (a.size() == 16) a[10] = a[11] = 0; }, NoAnswer},
      {"NAT-PMP error result", true, [](std::string& a) { if (a.size() == 16) a[3] = 3; }, Refused},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.Name);
    TFakeGateway gateway([&](const std::string& ARequest) {
      std::string answer = ValidAnswer(ARequest, entry.NatPmpOnly);
      entry.Spoil(answer);
      return answer;
    });
    Core::TNatPmpOptions options = GatewayOptions("127.0.0.1", gateway.Port());
    options.FirstWait = 20ms;
    Core::TNatPmpClient client(options.Gateway, options);
    for (const int32_t protocol : {TCP, UDP}) {
      switch (entry.Outcome) {
        case Granted: {
          const auto mapping = client.Map(protocol, 6881, 6881, 60s, 2);
          ASSERT_TRUE(mapping);
          EXPECT_EQ(mapping->InternalPort, 6881);
          EXPECT_EQ(mapping->ExternalPort, GrantedPort);
          EXPECT_EQ(mapping->Lifetime, 60s);
          break;
        }
        case NoAnswer: EXPECT_FALSE(client.Map(protocol, 6881, 6881, 60s, 2)); break;
        case Refused: EXPECT_THROW(client.Map(protocol, 6881, 6881, 60s, 2), Core::EPortForwardingException); break;
      }
    }
    EXPECT_EQ(client.UsesNatPmp(), entry.NatPmpOnly);
  }
}

// A forwarding whose gateway never answers ends while a request is under way, with nothing mapped and so no
// removal sent.
TEST(NatPmpClientTest, ASilentGatewayHoldsNothingUp) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  std::atomic<bool> removalAsked{false};
  TFakeGateway gateway([&](const std::string& ARequest) {
    if (ARequest.size() >= 8 && ARequest.substr(4, 4) == std::string(4, '\0')) removalAsked = true;
    return std::string();
  });
  {
    Core::TNatPmpForwarding forwarding(6881, GatewayOptions("127.0.0.1", gateway.Port()));
    ASSERT_TRUE(TestSupport::Eventually([&] { return gateway.Requests() > 0; }));
    EXPECT_FALSE(forwarding.Mapping(TCP));
  }
  EXPECT_FALSE(removalAsked);
}

}  // namespace
