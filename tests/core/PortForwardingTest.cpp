// UPnP port mappings against miniupnpd acting as the internet gateway inside a private network.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Core.PortForwarding.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::TChildProcess;
using TestSupport::TTempDir;

constexpr int32_t UDP = 0, TCP = 1;
// The gateway serves on this address; this computer's first local address is 127.0.0.1.
const std::string GatewayAddress = "10.9.0.1";

std::string Script(const std::string& AName) { return std::string(VIMU_SOURCE_DIR) + "/tests/core/scripts/" + AName; }

#define REQUIRE_PROGRAMS(...)                                                   \
  do {                                                                          \
    for (const char* program : {__VA_ARGS__})                                   \
      if (!TestSupport::HaveProgram(program)) GTEST_SKIP() << program << " is not installed"; \
  } while (0)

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
  TChildProcess gateway({"sh", Script("upnp_gateway.sh"), FDir.Path().string()}, FDir.Path() / "gateway.log");
  ASSERT_TRUE(TestSupport::WaitForTcpPort(GatewayAddress, 5000, 20s)) << TestSupport::ReadFile(FDir.Path() / "gateway.log");
  ASSERT_TRUE(AnswersSearches(20s)) << TestSupport::ReadFile(FDir.Path() / "gateway.log");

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

}  // namespace
