// The order in which a peer's transports are tried, on loopback: a remote peer answers the handshake over
// uTP, while a TCP listener on the same port number takes connections and closes them unanswered, as peers
// that speak uTP alone do.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "Bittorrent.Dialling.h"
#include "Bittorrent.Utp.h"
#include "Net.TcpListener.h"
#include "TestSupport.h"

using namespace Bittorrent;
using namespace std::chrono_literals;
using Basic::TUniString;

namespace {

constexpr Net::TTimeout Patience = 20s;
const std::string Loopback = "127.0.0.1";

TUniString Id(char AFill) { return TUniString::Create(AFill, 20); }

// A peer on one port number: uTP that answers handshakes, TCP that takes connections and closes them.
class TUtpOnlyPeer {
public:
  TUtpOnlyPeer() {
    FTcp.Bind(Net::TSocketAddress::FromNumeric(Loopback, 0));
    FTcp.Listen(4);
    FUtp.Open(Port(), Loopback);
    FUtp.SetOnAccept([this](const IConnectionPtr& AConnection) {
      std::lock_guard lock(FLock);
      FAccepted.push_back(AConnection);
      FWake.notify_all();
    });
  }

  uint16_t Port() const { return FTcp.LocalAddress().Port(); }
  // Takes the TCP connections that are waiting, closing each; returns how many there were.
  int DropTcp() {
    int count = 0;
    while (FTcp.Accept(0ms)) ++count;
    return count;
  }
  // Answers the handshake of the next uTP connection; false when none comes.
  bool AnswerOverUtp() {
    IConnectionPtr connection;
    {
      std::unique_lock lock(FLock);
      if (!FWake.wait_for(lock, Patience, [this] { return !FAccepted.empty(); })) return false;
      connection = FAccepted.front();
      FAccepted.pop_front();
    }
    for (auto deadline = std::chrono::steady_clock::now() + Patience; std::chrono::steady_clock::now() < deadline;) {
      const auto handshake = std::dynamic_pointer_cast<IHandshakeMessage>(connection->ReceiveMessage(true));
      if (!handshake) continue;
      connection->SendMessage(std::make_shared<THandshakeMessage>(handshake->GetInfoHash(), Id('r'), true, false, true));
      FAnswered.push_back(connection);
      return true;
    }
    return false;
  }

private:
  Net::TTcpListener FTcp;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<IConnectionPtr> FAccepted;
  std::vector<IConnectionPtr> FAnswered;
  TUtpTransport FUtp;  // last: it goes first, with the accepting function that uses the fields above
};

struct TOrderCase {
  const char* What;
  bool PrefersUtp;
  int TcpTries;  // TCP connections the peer saw before the handshake came over uTP
};

}  // namespace

TEST(DiallingTest, TriesUtpFirstWhenPreferredElseAfterTcpFails) {
  const TOrderCase cases[] = {
      {"no preference: TCP, closed unanswered, then uTP", false, 1},
      {"named as preferring uTP: uTP alone", true, 0},
  };
  for (const TOrderCase& c : cases) {
    SCOPED_TRACE(c.What);
    TUtpOnlyPeer peer;
    auto transport = std::make_shared<TUtpTransport>();
    transport->Open(0, Loopback);
    TDialFactory factory(transport, std::make_shared<TEngineSettingsSource>(TEngineSettings{}));
    if (c.PrefersUtp) factory.NotePrefersUtp(Loopback, peer.Port());
    const IConnectionPtr connection = factory.CreateOutgoing({Loopback, peer.Port()});
    auto dialled = std::async(std::launch::async, [&] {
      connection->Connect();
      connection->SendMessage(std::make_shared<THandshakeMessage>(Id('h'), Id('o'), true, false, true));
      return std::dynamic_pointer_cast<IHandshakeMessage>(connection->ReceiveMessage(true));
    });
    int tcpTries = 0;
    if (c.TcpTries > 0) {
      ASSERT_TRUE(TestSupport::Eventually([&] { return (tcpTries += peer.DropTcp()) >= c.TcpTries; }));
    }
    ASSERT_TRUE(peer.AnswerOverUtp());
    const IHandshakeMessagePtr answer = dialled.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->GetPeerID(), Id('r'));
    tcpTries += peer.DropTcp();
    EXPECT_EQ(tcpTries, c.TcpTries);
    const auto fallback = std::dynamic_pointer_cast<TFallbackConnection>(connection);
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(std::dynamic_pointer_cast<TUtpConnection>(fallback->Current()));
    EXPECT_TRUE(connection->GetConnected());
    EXPECT_GT(connection->GetCounter()->GetTotalDownloaded(), 0u);
  }
}

// Either transport alone is what the factory makes when the other is off; none at all is refused.
TEST(DiallingTest, SwitchesLeaveOneTransportOrNone) {
  auto transport = std::make_shared<TUtpTransport>();
  transport->Open(0, Loopback);
  auto settings = std::make_shared<TEngineSettingsSource>(TEngineSettings{});
  TDialFactory factory(transport, settings);
  settings->Change([](TEngineSettings& A) { A.UseTcp = false; });
  EXPECT_TRUE(std::dynamic_pointer_cast<TUtpConnection>(factory.CreateOutgoing({Loopback, 9})));
  settings->Change([](TEngineSettings& A) {
    A.UseTcp = true;
    A.UseUtp = false;
  });
  EXPECT_TRUE(std::dynamic_pointer_cast<TOutgoingConnection>(factory.CreateOutgoing({Loopback, 9})));
  settings->Change([](TEngineSettings& A) { A.UseTcp = false; });
  EXPECT_THROW(factory.CreateOutgoing({Loopback, 9}), Net::ESocketError);
  // uTP needs its socket.
  settings->Change([](TEngineSettings& A) { A.UseUtp = true; });
  transport->Close();
  EXPECT_THROW(factory.CreateOutgoing({Loopback, 9}), Net::ESocketError);
}

namespace {

const TUniString Torrent = TUniString::Create('t', 20);

// A peer on one port number over both transports that takes encryption as APolicy allows and answers the
// handshake of the first connection to get through, counting the connections each transport brought.
class TEncryptingPeer {
public:
  explicit TEncryptingPeer(TEncryptionPolicy APolicy) : FPolicy(APolicy) {
    FTcp.Bind(Net::TSocketAddress::FromNumeric(Loopback, 0));
    FTcp.Listen(4);
    FUtp.Open(Port(), Loopback);
    FUtp.SetOnAccept([this](const IConnectionPtr& AConnection) {
      std::lock_guard lock(FLock);
      FAccepted.push_back(AConnection);
    });
  }

  uint16_t Port() const { return FTcp.LocalAddress().Port(); }
  int TcpTries() const { return FTcpTries; }
  int UtpTries() const { return FUtpTries; }
  // Takes connections until one gets through both handshakes, which it returns, or until ATries have come
  // and failed (null).
  std::shared_ptr<TConnection> Answer(int ATries) {
    for (auto deadline = std::chrono::steady_clock::now() + Patience;
         FTcpTries + FUtpTries < ATries && std::chrono::steady_clock::now() < deadline;) {
      std::shared_ptr<TConnection> connection;
      if (std::unique_ptr<Net::TTcpSocket> socket = FTcp.Accept(20ms)) {
        ++FTcpTries;
        connection = std::make_shared<TIncomingConnection>(std::move(socket));
      } else if ((connection = NextUtp())) {
        ++FUtpTries;
      } else {
        continue;
      }
      if (Handshake(*connection)) return connection;
    }
    return nullptr;
  }

private:
  TEncryptionPolicy FPolicy;
  Net::TTcpListener FTcp;
  int FTcpTries = 0, FUtpTries = 0;
  std::mutex FLock;
  std::deque<IConnectionPtr> FAccepted;
  TUtpTransport FUtp;  // last: it goes first, with the accepting function that uses the fields above

  std::shared_ptr<TConnection> NextUtp() {
    std::lock_guard lock(FLock);
    if (FAccepted.empty()) return nullptr;
    auto connection = std::dynamic_pointer_cast<TConnection>(FAccepted.front());
    FAccepted.pop_front();
    return connection;
  }
  bool Handshake(TConnection& AConnection) {
    try {
      AConnection.AcceptEncryption(FPolicy, [] { return std::vector<TUniString>{Torrent}; });
      const auto handshake = std::dynamic_pointer_cast<IHandshakeMessage>(AConnection.ReceiveMessage(true));
      if (!handshake) return false;
      AConnection.SendMessage(std::make_shared<THandshakeMessage>(handshake->GetInfoHash(), Id('r'), true, false, true));
      return true;
    } catch (const Net::ESocketError&) {
      AConnection.Disconnect();
      return false;
    }
  }
};

struct TEncryptionCase {
  const char* What;
  bool UseTcp;
  TEncryptionPolicy Ours, Theirs;
  int TcpTries, UtpTries;
  TCryptoMethod Method;  // both sides'
  bool OverUtp;
  bool Refused;
};

}  // namespace

// The encrypted stream wraps whichever transport the factory dials, and a plaintext retry redials the same
// transport before the other is tried.
TEST(DiallingTest, EncryptionGoesOverEitherTransport) {
  using enum TEncryptionPolicy;
  const TEncryptionCase cases[] = {
      {"TCP, both allowing: an obfuscated handshake, plaintext after it", true, Allowed, Allowed, 1, 0, cmPlaintext,
       false, false},
      {"TCP, the answering peer requiring: RC4", true, Allowed, Required, 1, 0, cmRC4, false, false},
      {"uTP alone, both requiring: RC4", false, Required, Required, 0, 1, cmRC4, true, false},
      {"uTP alone, a peer without encryption: plaintext on a second stream", false, Allowed, Off, 0, 2, cmPlaintext,
       true, false},
      {"TCP, a peer without encryption: plaintext on a second socket", true, Allowed, Off, 2, 0, cmPlaintext, false,
       false},
      {"required, a peer without encryption: refused over TCP, then over uTP", true, Required, Off, 1, 1, cmPlaintext,
       false, true},
  };
  for (const TEncryptionCase& c : cases) {
    SCOPED_TRACE(c.What);
    TEncryptingPeer peer(c.Theirs);
    auto transport = std::make_shared<TUtpTransport>();
    transport->Open(0, Loopback);
    auto settings = std::make_shared<TEngineSettingsSource>(TEngineSettings{});
    settings->Change([&](TEngineSettings& A) {
      A.UseTcp = c.UseTcp;
      A.Encryption = c.Ours;
    });
    TDialFactory factory(transport, settings);
    const IConnectionPtr connection =
        factory.CreateOutgoing({Loopback, peer.Port(), Net::TIPVersion::IPv4, nullptr, {}, Torrent});
    auto dialled = std::async(std::launch::async, [&]() -> IHandshakeMessagePtr {
      try {
        connection->Connect();
        connection->SendMessage(std::make_shared<THandshakeMessage>(Torrent, Id('o'), true, false, true));
        return std::dynamic_pointer_cast<IHandshakeMessage>(connection->ReceiveMessage(true));
      } catch (const Net::ESocketError&) {
        return nullptr;
      }
    });
    const std::shared_ptr<TConnection> answered = peer.Answer(c.TcpTries + c.UtpTries);
    const IHandshakeMessagePtr answer = dialled.get();
    EXPECT_EQ(peer.TcpTries(), c.TcpTries);
    EXPECT_EQ(peer.UtpTries(), c.UtpTries);
    if (c.Refused) {
      EXPECT_FALSE(answered);
      EXPECT_FALSE(answer);
      continue;
    }
    ASSERT_TRUE(answered && answer);
    IConnectionPtr used = connection;
    if (const auto fallback = std::dynamic_pointer_cast<TFallbackConnection>(connection)) used = fallback->Current();
    EXPECT_EQ(std::dynamic_pointer_cast<TUtpConnection>(used) != nullptr, c.OverUtp);
    const auto ours = std::dynamic_pointer_cast<TConnection>(used);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->GetCryptoMethod(), c.Method);
    EXPECT_EQ(answered->GetCryptoMethod(), c.Method);
  }
}
