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
    TDialFactory factory(transport);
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
  TDialFactory factory(transport);
  factory.SetUseTcp(false);
  EXPECT_TRUE(std::dynamic_pointer_cast<TUtpConnection>(factory.CreateOutgoing({Loopback, 9})));
  factory.SetUseTcp(true);
  factory.SetUseUtp(false);
  EXPECT_TRUE(std::dynamic_pointer_cast<TOutgoingConnection>(factory.CreateOutgoing({Loopback, 9})));
  factory.SetUseTcp(false);
  EXPECT_THROW(factory.CreateOutgoing({Loopback, 9}), Net::ESocketError);
  // uTP needs its socket.
  factory.SetUseUtp(true);
  transport->Close();
  EXPECT_THROW(factory.CreateOutgoing({Loopback, 9}), Net::ESocketError);
}
