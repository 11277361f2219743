// Proxy descriptions and the handshakes against scripted proxies on loopback: the bytes we send and how
// we take wrong, hostile or refusing answers.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "Net.TcpListener.h"
#include "Proxy.HTTP.h"
#include "Proxy.SOCKS.h"

using namespace Proxy;
using namespace std::chrono_literals;

namespace {

std::string Read(Net::TTcpSocket& ASocket, size_t ASize) {
  std::string data(ASize, '\0');
  ASocket.ReadExact(data.data(), ASize, 5s);
  return data;
}

std::string ReadHeader(Net::TTcpSocket& ASocket) {
  std::string header;
  while (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) header += Read(ASocket, 1);
  return header;
}

// Stays until the client hangs up.
void Linger(Net::TTcpSocket& ASocket) {
  char byte;
  try {
    while (ASocket.ReadSome(&byte, 1, 5s) != 0) {}
  } catch (const Net::ESocketError&) {}
}

// A proxy that serves one connection with a script, on a thread of its own.
class TScriptedProxy {
public:
  using TScript = std::function<void(Net::TTcpSocket&)>;
  explicit TScriptedProxy(TScript AScript) {
    FListener.Bind(Net::TSocketAddress::FromNumeric("127.0.0.1", 0));
    FListener.Listen(1);
    FThread = std::thread([this, AScript] {
      if (auto socket = FListener.Accept(10s)) {
        try {
          AScript(*socket);
        } catch (const std::exception& e) {
          FError = e.what();
        }
      }
    });
  }
  ~TScriptedProxy() { Finish(); }
  uint16_t Port() const { return FListener.LocalAddress().Port(); }
  // Waits for the script to end, first closing the listener when AStopAccepting; returns what the script
  // raised, if anything.
  std::string Finish(bool AStopAccepting = true) {
    if (FThread.joinable()) {
      if (AStopAccepting) FListener.Close();
      FThread.join();
    }
    return FError;
  }

private:
  Net::TTcpListener FListener;
  std::thread FThread;
  std::string FError;
};

IProxyPtr Make(TProxyType AType, uint16_t APort, const std::string& AUser = "", const std::string& APassword = "") {
  return CreateProxy(AType, "127.0.0.1", APort, AUser, APassword);
}

// Runs the handshake and returns the message of the EProxyException it must raise.
std::string ProxyError(const IProxyPtr& AProxy, const std::string& AHost = "127.0.0.9", uint16_t APort = 7000,
                       Net::TTimeout ATimeout = 5s) {
  Net::TTcpSocket socket;
  try {
    ConnectThrough(AProxy, socket, AHost, APort, ATimeout);
  } catch (const EProxyException& e) {
    return e.what();
  }
  return "(no error)";
}

const std::string Socks5Granted("\x05\x00\x00\x01\x7f\x00\x00\x09\x1b\x58", 10);

}  // namespace

TEST(ProxyType, StoredBytes) {
  EXPECT_EQ(ProxyTypeFromByte(0), TProxyType::ptNone);
  EXPECT_EQ(ProxyTypeFromByte(1), TProxyType::ptSOCKS4);
  EXPECT_EQ(ProxyTypeFromByte(2), TProxyType::ptSOCKS5);
  EXPECT_EQ(ProxyTypeFromByte(3), TProxyType::ptHTTP);
  for (int bad : {4, 255, -1}) {
    try {
      ProxyTypeFromByte(bad);
      FAIL() << bad;
    } catch (const EParstProxyTypeException& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid value " + std::to_string(bad));
    }
  }
}

TEST(ProxyObjects, KindsAccessorsAndMarkers) {
  EXPECT_EQ(CreateProxy(TProxyType::ptNone, "host", 1, "", ""), nullptr);
  EXPECT_EQ(CreateProxy(TProxyType::ptSOCKS5, "", 1, "", ""), nullptr) << "an empty host means no proxy";

  const auto http = CreateProxy(TProxyType::ptHTTP, "proxy.example", 3128, "u", "p", Net::TIPVersion::IPv6);
  const auto socks4 = CreateProxy(TProxyType::ptSOCKS4, "s4", 1080, "", "");
  const auto socks5 = CreateProxy(TProxyType::ptSOCKS5, "s5", 1081, "", "", Net::TIPVersion::IPv4, http);
  EXPECT_EQ(http->GetProxyType(), TProxyType::ptHTTP);
  EXPECT_EQ(http->GetHost(), "proxy.example");
  EXPECT_EQ(http->GetPort(), 3128);
  EXPECT_EQ(http->GetIPVersion(), Net::TIPVersion::IPv6);
  EXPECT_EQ(http->GetUserName(), "u");
  EXPECT_EQ(http->GetPassword(), "p");
  EXPECT_EQ(http->GetChainedProxy(), nullptr);
  EXPECT_EQ(socks5->GetChainedProxy(), http);

  EXPECT_EQ(socks4->GetProxyType(), TProxyType::ptSOCKS4);
  EXPECT_EQ(socks5->GetProxyType(), TProxyType::ptSOCKS5);
  EXPECT_TRUE(std::dynamic_pointer_cast<ISOCK4Proxy>(socks4));
  EXPECT_FALSE(std::dynamic_pointer_cast<ISOCK5Proxy>(socks4));
  EXPECT_TRUE(std::dynamic_pointer_cast<ISOCK5Proxy>(socks5));
  EXPECT_FALSE(std::dynamic_pointer_cast<ISOCK4Proxy>(http));
  EXPECT_FALSE(std::dynamic_pointer_cast<ISOCK5Proxy>(http));

  // Each socket gets its own handshake object.
  EXPECT_NE(socks5->CreateTransparentProxy(), socks5->CreateTransparentProxy());
}

TEST(SocksHandshake, Socks4RequestCarriesAddressPortAndUserId) {
  std::string request;
  TScriptedProxy proxy([&](Net::TTcpSocket& s) {
    request = Read(s, 8 + 6);
    s.WriteAll(std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8), 5s);
    s.WriteAll("tunnelled", 5s);
    Linger(s);
  });
  Net::TTcpSocket socket;
  ConnectThrough(Make(TProxyType::ptSOCKS4, proxy.Port(), "alice"), socket, "127.0.0.9", 7000, 5s);
  EXPECT_EQ(Read(socket, 9), "tunnelled");
  socket.Close();
  EXPECT_EQ(proxy.Finish(), "");
  EXPECT_EQ(request, std::string("\x04\x01\x1b\x58\x7f\x00\x00\x09" "alice\x00", 14));
}

TEST(SocksHandshake, Socks5WithoutCredentialsSendsNamesToTheProxy) {
  std::string request;
  TScriptedProxy proxy([&](Net::TTcpSocket& s) {
    request = Read(s, 3);
    s.WriteAll(std::string("\x05\x00", 2), 5s);
    request += Read(s, 5 + 15 + 2);
    // A bound address given as a name, and the first tunnelled bytes in the same packet.
    s.WriteAll(std::string("\x05\x00\x00\x03\x04host\x1b\x58" "data", 15), 5s);
    Linger(s);
  });
  Net::TTcpSocket socket;
  ConnectThrough(Make(TProxyType::ptSOCKS5, proxy.Port()), socket, "tracker.example", 7000, 5s);
  EXPECT_EQ(Read(socket, 4), "data");
  socket.Close();
  EXPECT_EQ(proxy.Finish(), "");
  EXPECT_EQ(request, std::string("\x05\x01\x00" "\x05\x01\x00\x03\x0f" "tracker.example" "\x1b\x58", 3 + 5 + 15 + 2));
}

TEST(SocksHandshake, Socks5WithCredentialsLogsInAndSendsIPv6Addresses) {
  std::string request;
  TScriptedProxy proxy([&](Net::TTcpSocket& s) {
    request = Read(s, 4);
    s.WriteAll(std::string("\x05\x02", 2), 5s);
    request += Read(s, 1 + 1 + 4 + 1 + 6);
    s.WriteAll(std::string("\x01\x00", 2), 5s);
    request += Read(s, 4 + 16 + 2);
    s.WriteAll(std::string("\x05\x00\x00\x04", 4) + std::string(16, '\0') + "\x1b\x58", 5s);
    Linger(s);
  });
  Net::TTcpSocket socket;
  ConnectThrough(Make(TProxyType::ptSOCKS5, proxy.Port(), "user", "secret"), socket, "::1", 7000, 5s);
  socket.Close();
  EXPECT_EQ(proxy.Finish(), "");
  const std::string expected = std::string("\x05\x02\x00\x02", 4) + std::string("\x01\x04user\x06secret", 13) +
                               std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01" + "\x1b\x58";
  EXPECT_EQ(request, expected);
}

// Each wrong answer ends the handshake with a message that says what went wrong.
TEST(SocksHandshake, WrongAnswersAreClearErrors) {
  struct TCase {
    const char* FName;
    TProxyType FType;
    const char* FUser;
    std::string FGreetingReply;  // SOCKS5: answer to the greeting
    std::string FReply;          // the answer to the connect request or the login
    const char* FExpected;
  };
  const TCase cases[] = {
      {"socks4 rejected", TProxyType::ptSOCKS4, "", "", std::string("\x00\x5b\0\0\0\0\0\0", 8),
       "refused the connection to 127.0.0.9:7000: request rejected or failed"},
      {"socks4 garbage", TProxyType::ptSOCKS4, "", "", "HTTP/1.0 400", "not a SOCKS4 answer"},
      {"socks4 hangs up", TProxyType::ptSOCKS4, "", "", "", "no complete answer: Connection closed by"},
      {"socks5 refused", TProxyType::ptSOCKS5, "", std::string("\x05\x00", 2), std::string("\x05\x05\x00\x01", 4),
       "refused the connection to 127.0.0.9:7000: connection refused"},
      {"socks5 wants auth", TProxyType::ptSOCKS5, "", "\x05\xff", "", "requires authentication, but no user name is set"},
      {"socks5 unasked method", TProxyType::ptSOCKS5, "", "\x05\x02", "", "chose authentication method 2, which was not offered"},
      {"socks5 wrong version", TProxyType::ptSOCKS5, "", std::string("\x04\x00", 2), "", "not a SOCKS5 answer (version byte 4)"},
      {"socks5 bad address type", TProxyType::ptSOCKS5, "", std::string("\x05\x00", 2), std::string("\x05\x00\x00\x07", 4),
       "answered with the unknown address type 7"},
      {"socks5 short address", TProxyType::ptSOCKS5, "", std::string("\x05\x00", 2), std::string("\x05\x00\x00\x01\x7f", 5),
       "no complete answer"},
      {"socks5 bad login", TProxyType::ptSOCKS5, "bob", "\x05\x02", "\x01\x01",
       "rejected the user name or password of user \"bob\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FName);
    TScriptedProxy proxy([&](Net::TTcpSocket& s) {
      const std::string user = c.FUser;
      if (c.FType == TProxyType::ptSOCKS5) {
        Read(s, user.empty() ? 3 : 4);
        s.WriteAll(c.FGreetingReply, 5s);
        if (c.FGreetingReply == "\x05\x02" && !user.empty()) {
          Read(s, 2 + user.size() + 1 + 2);  // the login, with the password "pw"
          return s.WriteAll(c.FReply, 5s);
        }
        if (c.FGreetingReply != std::string("\x05\x00", 2)) return;
      }
      Read(s, c.FType == TProxyType::ptSOCKS4 ? 9 : 10);  // the whole connect request to 127.0.0.9
      s.WriteAll(c.FReply, 5s);  // and hang up: a short answer stays short
    });
    const std::string error = ProxyError(Make(c.FType, proxy.Port(), c.FUser, "pw"));
    EXPECT_NE(error.find(c.FExpected), std::string::npos) << error;
    EXPECT_EQ(error.rfind(c.FType == TProxyType::ptSOCKS4 ? "SOCKS4 proxy 127.0.0.1:" : "SOCKS5 proxy 127.0.0.1:", 0), 0u) << error;
  }
}

TEST(SocksHandshake, Socks4CannotReachIPv6) {
  TScriptedProxy proxy([](Net::TTcpSocket& s) { Linger(s); });
  EXPECT_NE(ProxyError(Make(TProxyType::ptSOCKS4, proxy.Port()), "::1").find("SOCKS4 cannot reach the IPv6 address ::1"),
            std::string::npos);
}

TEST(HTTPTunnel, RequestAuthorisesAndLeavesTunnelledBytesUnread) {
  std::string request;
  TScriptedProxy proxy([&](Net::TTcpSocket& s) {
    request = ReadHeader(s);
    s.WriteAll("HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\nHELLO", 5s);
    Linger(s);
  });
  Net::TTcpSocket socket;
  ConnectThrough(Make(TProxyType::ptHTTP, proxy.Port(), "proxyuser", "proxypass"), socket, "::1", 6881, 5s);
  EXPECT_EQ(Read(socket, 5), "HELLO");
  socket.Close();
  EXPECT_EQ(proxy.Finish(), "");
  EXPECT_EQ(request,
            "CONNECT [::1]:6881 HTTP/1.1\r\nHost: [::1]:6881\r\n"
            "Proxy-Authorization: Basic cHJveHl1c2VyOnByb3h5cGFzcw==\r\n\r\n");
}

TEST(HTTPTunnel, WrongAnswersAreClearErrors) {
  struct TCase { const char* FName; std::string FReply; const char* FExpected; };
  const TCase cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "HTTP proxy 127.0.0.1:%u: refused the tunnel to 127.0.0.9:7000: 407 Proxy Authentication Required"},
      {"502 bare newlines", "HTTP/1.0 502 Bad Gateway\n\n", "refused the tunnel to 127.0.0.9:7000: 502 Bad Gateway"},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", "not an HTTP answer: \"SSH-2.0-OpenSSH\""},
      {"no status code", "HTTP/1.1 OK\r\n\r\n", "not an HTTP answer"},
      {"hangs up", "HTTP/1.1 200 OK\r\n", "no complete answer: Connection closed"},
      {"endless header", "HTTP/1.1 200 OK\r\n" + std::string(64 * 1024, 'x'), "answer header longer than 16384 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FName);
    TScriptedProxy proxy([&](Net::TTcpSocket& s) {
      ReadHeader(s);
      try {
        s.WriteAll(c.FReply, 5s);
      } catch (const Net::ESocketError&) {}  // the client may stop reading an endless header
    });
    const std::string error = ProxyError(Make(TProxyType::ptHTTP, proxy.Port()));
    const std::string expected = Basic::Format(c.FExpected, proxy.Port());
    EXPECT_NE(error.find(expected), std::string::npos) << error;
  }
}

TEST(HTTPTunnel, HostThatWouldInjectHeadersIsRefusedBeforeSending) {
  std::string received = "(nothing)";
  TScriptedProxy proxy([&](Net::TTcpSocket& s) {
    char byte;
    received = s.ReadSome(&byte, 1, 5s) == 0 ? "" : "request";
  });
  const std::string error = ProxyError(Make(TProxyType::ptHTTP, proxy.Port()), "evil.example\r\nX-Injected: 1");
  EXPECT_NE(error.find("invalid target host"), std::string::npos) << error;
  proxy.Finish(false);
  EXPECT_EQ(received, "");
}

TEST(ProxyHandshake, SilentProxyTimesOut) {
  for (TProxyType type : {TProxyType::ptSOCKS4, TProxyType::ptSOCKS5, TProxyType::ptHTTP}) {
    TScriptedProxy proxy([](Net::TTcpSocket& s) { Linger(s); });
    const std::string error = ProxyError(Make(type, proxy.Port()), "127.0.0.9", 7000, 200ms);
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  }
}

// The relay: the association request, the datagram header and what is dropped on the way back.
TEST(SocksUdpRelay, WrapsAndUnwrapsDatagrams) {
  Net::TUdpSocket relay;
  relay.Bind(Net::TSocketAddress::FromNumeric("127.0.0.1", 0));
  const uint16_t relayPort = relay.LocalAddress().Port();
  std::string request;
  TScriptedProxy proxy([&](Net::TTcpSocket& s) {
    request = Read(s, 3);
    s.WriteAll(std::string("\x05\x00", 2), 5s);
    request += Read(s, 10);
    // An unspecified bound address: the relay is at the proxy's own address.
    s.WriteAll(std::string("\x05\x00\x00\x01\x00\x00\x00\x00", 8) + std::string{char(relayPort >> 8), char(relayPort & 0xFF)}, 5s);
    Linger(s);
  });
  TSocks5UdpRelay client(Make(TProxyType::ptSOCKS5, proxy.Port()), 5s);
  EXPECT_EQ(request, std::string("\x05\x01\x00" "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13));
  EXPECT_EQ(client.RelayAddress(), relay.LocalAddress());

  client.SendTo("tracker.example", 6969, "ping", 4);
  char buffer[100];
  Net::TSocketAddress from;
  auto size = relay.ReceiveFrom(buffer, sizeof buffer, 2s, &from);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(std::string(buffer, *size), std::string("\0\0\0\x03\x0ftracker.example\x1b\x39ping", 3 + 2 + 15 + 2 + 4));

  const std::string header("\0\0\0\x01\x7f\x00\x00\x09\x1b\x58", 10);  // from 127.0.0.9:7000
  Net::TUdpSocket stranger;
  stranger.SendTo(from, (header + "stranger").data(), header.size() + 8);
  const std::vector<std::string> dropped = {
      std::string("\0\0\x01", 3) + header.substr(3) + "fragment",
      std::string("\0\0\0\x07", 4) + "unknown type",
      std::string("\0\0\0\x03\x20short", 9),
      std::string("\0\0", 2),
  };
  for (const auto& datagram : dropped) relay.SendTo(from, datagram.data(), datagram.size());
  relay.SendTo(from, (header + "pong").data(), header.size() + 4);

  TSocksEndpoint sender;
  size = client.ReceiveFrom(buffer, sizeof buffer, 2s, &sender);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(std::string(buffer, *size), "pong");
  EXPECT_EQ(sender.FHost, "127.0.0.9");
  EXPECT_EQ(sender.FPort, 7000);
  EXPECT_FALSE(client.ReceiveFrom(buffer, sizeof buffer, 20ms).has_value());
}

TEST(SocksUdpRelay, NeedsASocks5ProxyThatAgrees) {
  EXPECT_THROW(TSocks5UdpRelay(Make(TProxyType::ptHTTP, 1), 1s), EProxyException);
  EXPECT_THROW(TSocks5UdpRelay(Make(TProxyType::ptSOCKS4, 1), 1s), EProxyException);
  TScriptedProxy proxy([&](Net::TTcpSocket& s) {
    Read(s, 3);
    s.WriteAll(std::string("\x05\x00", 2), 5s);
    Read(s, 10);
    s.WriteAll(std::string("\x05\x07\x00\x01", 4), 5s);
  });
  try {
    TSocks5UdpRelay relay(Make(TProxyType::ptSOCKS5, proxy.Port()), 5s);
    FAIL() << "association accepted";
  } catch (const EProxyException& e) {
    EXPECT_NE(std::string(e.what()).find("refused to relay datagrams from 0.0.0.0:0: command not supported"), std::string::npos)
        << e.what();
  }
}
