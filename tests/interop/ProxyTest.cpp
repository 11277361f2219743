// Our proxy clients against real proxy servers (danted, microsocks, tinyproxy) on loopback, each at its
// own 127.x address, reaching an echo server of the test's own.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "Net.TcpListener.h"
#include "Proxy.SOCKS.h"
#include "TestSupport.h"

using namespace Proxy;
using namespace TestSupport;
using namespace std::chrono_literals;

namespace {

const std::string EchoHost = "127.0.0.5";
const uint16_t EchoPort = 7000;
const uint16_t ClosedPort = 7001;  // nothing listens there
const uint16_t UdpEchoPort = 7002;

const std::string DantedHost = "127.0.0.2";        // SOCKS4 and SOCKS5, no authentication
const std::string MicrosocksHost = "127.0.0.3";    // SOCKS5 with user/password
const std::string TinyproxyHost = "127.0.0.4";     // HTTP CONNECT
const std::string TinyproxyAuthHost = "127.0.0.6"; // HTTP CONNECT with basic authorisation
// The servers are started with these credentials, while the client side gets whatever the case
// passes, so a case with other values exercises the rejection paths.
const std::string ProxyUser = "proxyuser";
const std::string ProxyPassword = "proxypass";

// Echoes every connection back to its sender and records the addresses the connections came from.
class TEchoServer {
public:
  // Binds and listens with a backlog of 15, then accepts on a thread of its own. The destructor
  // closes the listener before joining, so the acceptor has to leave Accept, and the loop ends
  // once Accept yields no socket. Each source is recorded before its echo thread starts, so a
  // connection counts even if echoing it fails.
  TEchoServer() {
    FListener.Bind(Net::TSocketAddress::FromNumeric(EchoHost, EchoPort));
    FListener.Listen(15);
    FAcceptor = std::thread([this] {
      while (auto socket = FListener.Accept(Net::InfiniteTimeout)) {
        std::lock_guard lock(FLock);
        FSources.push_back(socket->RemoteAddress().Host());
        // The accepted socket moves into a shared_ptr owned by the connection's thread; the server
        // keeps only the thread.
        FConnections.push_back(std::thread(&TEchoServer::Echo, std::shared_ptr<Net::TTcpSocket>(std::move(socket))));
      }
    });
  }
  // Order matters: closing the listener lets the acceptor finish, and only then is FConnections no
  // longer growing. Each echo thread is joined after its peer stops sending or its socket fails.
  ~TEchoServer() {
    FListener.Close();
    FAcceptor.join();
    for (auto& connection : FConnections) connection.join();
  }
  // Returns a copy taken under the lock. The tests compare it with exactly one address, so any
  // extra connection, such as a proxy's probe, fails them.
  std::vector<std::string> Sources() {
    std::lock_guard lock(FLock);
    return FSources;
  }

private:
  // Writes back all of each chunk of up to 16384 bytes until ReadSome returns 0. A socket error
  // only ends the thread; it is not reported.
  static void Echo(std::shared_ptr<Net::TTcpSocket> ASocket) {
    char buffer[16384];
    try {
      while (const size_t n = ASocket->ReadSome(buffer, sizeof buffer, 30s)) ASocket->WriteAll(buffer, n, 30s);
    } catch (const Net::ESocketError&) {}
  }

  Net::TTcpListener FListener;
  std::thread FAcceptor;
  std::mutex FLock;
  std::vector<std::string> FSources;
  std::vector<std::thread> FConnections;
};

// Echoes datagrams on a thread of its own and records the addresses they came from.
class TUdpEchoServer {
public:
  // Same pattern as TEchoServer for datagrams: the loop runs while ReceiveFrom returns a size. The
  // sender is recorded before the reply goes out.
  TUdpEchoServer() {
    FSocket.Bind(Net::TSocketAddress::FromNumeric(EchoHost, UdpEchoPort));
    FThread = std::thread([this] {
      char buffer[Net::TUdpSocket::MaxDatagramSize];
      Net::TSocketAddress from;
      while (const auto size = FSocket.ReceiveFrom(buffer, sizeof buffer, Net::InfiniteTimeout, &from)) {
        {
          std::lock_guard lock(FLock);
          FSources.push_back(from.Host());
        }
        // The reply goes to the sender's address; behind a SOCKS5 relay that is the proxy, not the
        // test.
        FSocket.SendTo(from, buffer, *size);
      }
    });
  }
  // Closing the socket first lets the thread leave ReceiveFrom so that the join can finish.
  ~TUdpEchoServer() {
    FSocket.Close();
    FThread.join();
  }
  std::vector<std::string> Sources() {
    std::lock_guard lock(FLock);
    return FSources;
  }

private:
  Net::TUdpSocket FSocket;
  std::thread FThread;
  std::mutex FLock;
  std::vector<std::string> FSources;
};

// A proxy server process with its configuration and log in a temporary folder; stopped on destruction.
class TProxyServer {
public:
  // FLog is initialised from FDir, which works only because FDir is declared before FLog. The
  // configuration is written only when one is given (microsocks takes everything as arguments).
  // The process's output goes to a .out file, and both it and the server's log go into the
  // exception when the port does not open within 10s.
  TProxyServer(const std::string& AName, const std::string& AConfig, const std::function<std::vector<std::string>(
                   const std::filesystem::path&)>& AArgs, const std::string& AHost, uint16_t APort)
      : FLog(FDir.Path() / (AName + ".log")) {
    const auto config = FDir.Path() / (AName + ".conf");
    if (!AConfig.empty()) WriteFile(config, Expand(AConfig));
    FProcess = std::make_unique<TChildProcess>(AArgs(FDir.Path()), FDir.Path() / (AName + ".out"));
    if (!WaitForTcpPort(AHost, APort, 10s))
      throw std::runtime_error(AName + " did not start: " + ReadFile(FDir.Path() / (AName + ".out")) + ReadFile(FLog));
  }
  const std::filesystem::path& Folder() const { return FDir.Path(); }

private:
  // Replaces every "$DIR", so "$DIR/danted.log" becomes the temporary folder followed by
  // "/danted.log".
  std::string Expand(std::string AText) const {
    for (size_t at; (at = AText.find("$DIR")) != std::string::npos;) AText.replace(at, 4, FDir.Path().string());
    return AText;
  }

  // Members are destroyed in reverse order, so the process is stopped before its folder is
  // removed.
  TTempDir FDir;
  std::filesystem::path FLog;
  std::unique_ptr<TChildProcess> FProcess;
};

const char* DantedConfig = R"(logoutput: $DIR/danted.log
internal: 127.0.0.2 port = 1080
external: 127.0.0.2
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
  log: error
}
socks pass {
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect udpassociate udpreply
  log: error connect
}
)";

// "Bind" makes tinyproxy's outgoing connections leave from AHost, which the expected exit
// addresses depend on. "$DIR" is left for TProxyServer::Expand to fill in.
std::string TinyproxyConfig(const std::string& AHost, uint16_t APort, bool AAuth) {
  std::string config = "Port " + std::to_string(APort) + "\nListen " + AHost + "\nBind " + AHost +
                       "\nTimeout 60\nLogFile \"$DIR/tinyproxy.log\"\nLogLevel Info\nPidFile \"$DIR/tinyproxy.pid\"\n"
                       "MaxClients 20\nAllow 127.0.0.0/8\nDisableViaHeader Yes\n";
  if (AAuth) config += "BasicAuth " + ProxyUser + " " + ProxyPassword + "\n";
  return config;
}

// Starts each proxy server the first time a test asks for it.
class TProxyLab {
public:
  // One danted server serves both SOCKS4 and SOCKS5; AType only picks the client's protocol.
  // AChained, when given, is the proxy through which danted itself is reached.
  IProxyPtr Danted(TProxyType AType, IProxyPtr AChained = nullptr) {
    Start("danted", [] {
      return std::make_unique<TProxyServer>("danted", DantedConfig, [](const std::filesystem::path& ADir) {
        return std::vector<std::string>{"danted", "-f", (ADir / "danted.conf").string(), "-p", (ADir / "danted.pid").string()};
      }, DantedHost, 1080);
    });
    return CreateProxy(AType, DantedHost, 1080, "", "", Net::TIPVersion::IPv4, std::move(AChained));
  }
  // The server always requires ProxyUser and ProxyPassword, and "-b" makes it dial out from its
  // own host. AUser and APassword are only what the client offers.
  IProxyPtr Microsocks(const std::string& AUser, const std::string& APassword, IProxyPtr AChained = nullptr) {
    Start("microsocks", [] {
      return std::make_unique<TProxyServer>("microsocks", "", [](const std::filesystem::path&) {
        return std::vector<std::string>{"microsocks", "-i", MicrosocksHost, "-p", "1081", "-b", MicrosocksHost,
                                        "-u", ProxyUser, "-P", ProxyPassword};
      }, MicrosocksHost, 1081);
    });
    return CreateProxy(TProxyType::ptSOCKS5, MicrosocksHost, 1081, AUser, APassword, Net::TIPVersion::IPv4, std::move(AChained));
  }
  // The two tinyproxy variants differ in host, port and BasicAuth, and their keys in Start include
  // the host, so both can run in one lab.
  IProxyPtr Tinyproxy(IProxyPtr AChained = nullptr) { return StartTinyproxy(TinyproxyHost, 8888, false, "", "", std::move(AChained)); }
  IProxyPtr TinyproxyAuth(const std::string& AUser, const std::string& APassword, IProxyPtr AChained = nullptr) {
    return StartTinyproxy(TinyproxyAuthHost, 8889, true, AUser, APassword, std::move(AChained));
  }

private:
  IProxyPtr StartTinyproxy(const std::string& AHost, uint16_t APort, bool AAuth, const std::string& AUser,
                           const std::string& APassword, IProxyPtr AChained) {
    // The [&] capture is used only within this call, because Start runs AStart at once or not at
    // all. Both instances are named "tinyproxy", but each TProxyServer has its own folder, so
    // their files do not clash.
    Start("tinyproxy " + AHost, [&] {
      return std::make_unique<TProxyServer>("tinyproxy", TinyproxyConfig(AHost, APort, AAuth), [](const std::filesystem::path& ADir) {
        return std::vector<std::string>{"tinyproxy", "-d", "-c", (ADir / "tinyproxy.conf").string()};
      }, AHost, APort);
    });
    return CreateProxy(TProxyType::ptHTTP, AHost, APort, AUser, APassword, Net::TIPVersion::IPv4, std::move(AChained));
  }
  // A second request under the same key ignores AStart. If AStart throws, nothing is stored and
  // the next request tries again.
  void Start(const std::string& AKey, const std::function<std::unique_ptr<TProxyServer>()>& AStart) {
    if (!FServers.count(AKey)) FServers[AKey] = AStart();
  }

  std::map<std::string, std::unique_ptr<TProxyServer>> FServers;
};

// Reports the first program that is missing through AMissing.
bool HaveProxyServers(std::string* AMissing) {
  for (const char* program : {"danted", "microsocks", "tinyproxy"})
    if (!HaveProgram(program)) {
      *AMissing = program;
      return false;
    }
  return true;
}

// The test skips, returning from its body, when there is no private network or when a proxy
// program is missing.
#define ENTER_PROXY_LAB_OR_SKIP()                                         \
  ENTER_PRIVATE_NETWORK_OR_SKIP();                                        \
  do {                                                                    \
    std::string missing;                                                  \
    if (!HaveProxyServers(&missing)) GTEST_SKIP() << missing << " is not installed"; \
  } while (0)

struct TReachCase {
  const char* FName;
  std::function<IProxyPtr(TProxyLab&)> FProxy;
  // With a chain, this is the outermost proxy, the one given as AChained.
  std::string FFirstHop;  // the address our socket is connected to
  std::string FExit;      // the address the echo server sees
};

class ProxyReach : public testing::TestWithParam<TReachCase> {};
// Makes gtest print a case by its name.
void PrintTo(const TReachCase& ACase, std::ostream* AStream) { *AStream << ACase.FName; }

}  // namespace

TEST_P(ProxyReach, TunnelCarriesDataBothWays) {
  ENTER_PROXY_LAB_OR_SKIP();
  TEchoServer echo;
  TProxyLab lab;
  const IProxyPtr proxy = GetParam().FProxy(lab);

  Net::TTcpSocket socket;
  ConnectThrough(proxy, socket, EchoHost, EchoPort, 10s);
  EXPECT_EQ(socket.RemoteAddress().Host(), GetParam().FFirstHop);

  // Writing happens on another thread while this one reads; writing all 256 KiB before reading
  // could block once both directions' buffers fill. The pattern varies bytes: at i=1 the byte is
  // 131, and at i=512 it is (67072 ^ 1) truncated to a char, which is 1.
  std::string sent(256 * 1024, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 131) ^ (i >> 9));
  auto writer = std::async(std::launch::async, [&] { socket.WriteAll(sent, 20s); });
  std::string received(sent.size(), '\0');
  socket.ReadExact(received.data(), received.size(), 20s);
  // get rethrows any exception from the writer.
  writer.get();
  EXPECT_TRUE(received == sent);
  EXPECT_EQ(echo.Sources(), std::vector<std::string>{GetParam().FExit});
}

// In each chained case the socket reaches the chain's first proxy and the echo server sees the
// last one. For example, Socks5BehindHttp is connected to tinyproxy and exits at danted. The names
// double as test names.
INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyReach,
    testing::Values(
        TReachCase{"Socks4", [](TProxyLab& l) { return l.Danted(TProxyType::ptSOCKS4); }, DantedHost, DantedHost},
        TReachCase{"Socks5", [](TProxyLab& l) { return l.Danted(TProxyType::ptSOCKS5); }, DantedHost, DantedHost},
        TReachCase{"Socks5WithCredentials", [](TProxyLab& l) { return l.Microsocks(ProxyUser, ProxyPassword); },
                   MicrosocksHost, MicrosocksHost},
        TReachCase{"HttpConnect", [](TProxyLab& l) { return l.Tinyproxy(); }, TinyproxyHost, TinyproxyHost},
        TReachCase{"HttpConnectWithCredentials", [](TProxyLab& l) { return l.TinyproxyAuth(ProxyUser, ProxyPassword); },
                   TinyproxyAuthHost, TinyproxyAuthHost},
        TReachCase{"Socks5BehindHttp", [](TProxyLab& l) { return l.Danted(TProxyType::ptSOCKS5, l.Tinyproxy()); },
                   TinyproxyHost, DantedHost},
        TReachCase{"Socks5WithCredentialsBehindHttpWithCredentials",
                   [](TProxyLab& l) { return l.Microsocks(ProxyUser, ProxyPassword, l.TinyproxyAuth(ProxyUser, ProxyPassword)); },
                   TinyproxyAuthHost, MicrosocksHost},
        TReachCase{"Socks4BehindSocks5", [](TProxyLab& l) { return l.Danted(TProxyType::ptSOCKS4, l.Microsocks(ProxyUser, ProxyPassword)); },
                   MicrosocksHost, DantedHost}),
    [](const testing::TestParamInfo<TReachCase>& AInfo) { return std::string(AInfo.param.FName); });

namespace {

struct TFailCase {
  const char* FName;
  std::function<IProxyPtr(TProxyLab&)> FProxy;
  uint16_t FTargetPort;
  const char* FExpected;  // in the message
};

class ProxyFailure : public testing::TestWithParam<TFailCase> {};
void PrintTo(const TFailCase& ACase, std::ostream* AStream) { *AStream << ACase.FName; }

}  // namespace

// Only an EProxyException counts; any other exception fails the test. No case may reach the echo
// server: ClosedPort has no listener there, and rejected credentials stop the tunnel before any
// connection to the target.
TEST_P(ProxyFailure, IsAClearError) {
  ENTER_PROXY_LAB_OR_SKIP();
  TEchoServer echo;
  TProxyLab lab;
  const IProxyPtr proxy = GetParam().FProxy(lab);
  Net::TTcpSocket socket;
  try {
    ConnectThrough(proxy, socket, EchoHost, GetParam().FTargetPort, 10s);
    FAIL() << "the tunnel opened";
  } catch (const EProxyException& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().FExpected), std::string::npos) << e.what();
  }
  EXPECT_TRUE(echo.Sources().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyFailure,
    testing::Values(
        TFailCase{"Socks4ClosedPort", [](TProxyLab& l) { return l.Danted(TProxyType::ptSOCKS4); }, ClosedPort,
                  "SOCKS4 proxy 127.0.0.2:1080: refused the connection to 127.0.0.5:7001"},
        TFailCase{"Socks5ClosedPort", [](TProxyLab& l) { return l.Danted(TProxyType::ptSOCKS5); }, ClosedPort,
                  "SOCKS5 proxy 127.0.0.2:1080: refused the connection to 127.0.0.5:7001: connection refused"},
        TFailCase{"HttpClosedPort", [](TProxyLab& l) { return l.Tinyproxy(); }, ClosedPort,
                  "HTTP proxy 127.0.0.4:8888: refused the tunnel to 127.0.0.5:7001"},
        TFailCase{"ChainedClosedPort", [](TProxyLab& l) { return l.Danted(TProxyType::ptSOCKS5, l.Tinyproxy()); }, ClosedPort,
                  "SOCKS5 proxy 127.0.0.2:1080: refused the connection to 127.0.0.5:7001"},
        TFailCase{"Socks5WrongPassword", [](TProxyLab& l) { return l.Microsocks(ProxyUser, "wrong"); }, EchoPort,
                  "SOCKS5 proxy 127.0.0.3:1081: rejected the user name or password of user \"proxyuser\""},
        TFailCase{"Socks5NoCredentials", [](TProxyLab& l) { return l.Microsocks("", ""); }, EchoPort,
                  "SOCKS5 proxy 127.0.0.3:1081: requires authentication, but no user name is set"},
        // tinyproxy answers a wrong password with 401 and a missing one with 407.
        TFailCase{"HttpWrongPassword", [](TProxyLab& l) { return l.TinyproxyAuth(ProxyUser, "wrong"); }, EchoPort,
                  "HTTP proxy 127.0.0.6:8889: refused the tunnel to 127.0.0.5:7000: 401"},
        TFailCase{"HttpNoCredentials", [](TProxyLab& l) { return l.TinyproxyAuth("", ""); }, EchoPort,
                  "HTTP proxy 127.0.0.6:8889: refused the tunnel to 127.0.0.5:7000: 407"},
        TFailCase{"ChainedWrongPassword",
                  [](TProxyLab& l) { return l.Danted(TProxyType::ptSOCKS5, l.TinyproxyAuth(ProxyUser, "wrong")); },
                  EchoPort, "HTTP proxy 127.0.0.6:8889: refused the tunnel to 127.0.0.2:1080: 401"}),
    [](const testing::TestParamInfo<TFailCase>& AInfo) { return std::string(AInfo.param.FName); });

TEST(ProxyUdp, Socks5RelayCarriesDatagrams) {
  ENTER_PROXY_LAB_OR_SKIP();
  TUdpEchoServer echo;
  TProxyLab lab;
  // The relay is set up through danted's UDP associate; the address it returns is danted's, as the
  // next line checks.
  TSocks5UdpRelay relay(lab.Danted(TProxyType::ptSOCKS5), 10s);
  EXPECT_EQ(relay.RelayAddress().Host(), DantedHost);

  const std::string sent = "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe";
  relay.SendTo(EchoHost, UdpEchoPort, sent.data(), sent.size());
  char buffer[1024];
  TSocksEndpoint from;
  // The sender reported here is the echo server's endpoint, taken from the relay, rather than
  // danted's address, while the echo server itself saw only danted.
  const auto size = relay.ReceiveFrom(buffer, sizeof buffer, 5s, &from);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(std::string(buffer, *size), sent);
  EXPECT_EQ(from.FHost, EchoHost);
  EXPECT_EQ(from.FPort, UdpEchoPort);
  EXPECT_EQ(echo.Sources(), std::vector<std::string>{DantedHost});
}
