// Datagram sockets on loopback.

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <string>

#include "Net.UdpSocket.h"
#include "TestSupport.h"

using namespace Net;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<TUdpSocket> Bound(const char* AHost = "127.0.0.1") {
  auto socket = std::make_unique<TUdpSocket>();
  socket->Bind(TSocketAddress::FromNumeric(AHost, 0));
  return socket;
}

std::string Receive(TUdpSocket& ASocket, TSocketAddress* AFrom = nullptr) {
  std::array<char, TUdpSocket::MaxDatagramSize> buffer;
  const auto size = ASocket.ReceiveFrom(buffer.data(), buffer.size(), 2s, AFrom);
  if (!size) throw std::runtime_error("no datagram");
  return std::string(buffer.data(), *size);
}

}  // namespace

TEST(UdpSocket, RoundTripReportsTheSender) {
  auto server = Bound();
  TUdpSocket client;  // never bound: the first send picks its port
  client.SendTo(server->LocalAddress(), "query", 5);
  TSocketAddress from;
  EXPECT_EQ(Receive(*server, &from), "query");
  EXPECT_EQ(from.Host(), "127.0.0.1");
  EXPECT_EQ(from.Port(), client.LocalAddress().Port());

  server->SendTo(from, "answer", 6);
  server->SendTo(from, "", 0);  // an empty datagram is a datagram too
  EXPECT_EQ(Receive(client, &from), "answer");
  EXPECT_EQ(from, server->LocalAddress());
  EXPECT_EQ(Receive(client), "");
}

TEST(UdpSocket, ConnectedSocketHearsOnlyItsPeer) {
  auto server = Bound();
  auto stranger = Bound("127.0.0.3");
  TUdpSocket client;
  client.Connect(server->LocalAddress());
  client.Send("hello", 5);
  TSocketAddress from;
  EXPECT_EQ(Receive(*server, &from), "hello");

  stranger->SendTo(from, "noise", 5);
  server->SendTo(from, "reply", 5);
  EXPECT_EQ(Receive(client), "reply");
  char byte;
  EXPECT_FALSE(client.ReceiveFrom(&byte, 1, 20ms).has_value());
}

TEST(UdpSocket, ReceiveTimesOutAndReportsTruncation) {
  auto server = Bound();
  char small[4];
  EXPECT_FALSE(server->ReceiveFrom(small, sizeof small, 20ms).has_value());
  EXPECT_FALSE(server->IsClosed());

  TUdpSocket client;
  client.SendTo(server->LocalAddress(), "0123456789", 10);
  const auto size = server->ReceiveFrom(small, sizeof small, 2s);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, 10u) << "the full length tells the caller that the datagram did not fit";
  EXPECT_EQ(std::string(small, 4), "0123");
}

TEST(UdpSocket, OversizedDatagramIsAClearError) {
  auto server = Bound();
  const std::string huge(TUdpSocket::MaxDatagramSize + 1, 'x');
  TUdpSocket client;
  try {
    client.SendTo(server->LocalAddress(), huge.data(), huge.size());
    FAIL() << "sent an impossible datagram";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.ErrorCode(), EMSGSIZE);
    EXPECT_NE(std::string(e.what()).find("Cannot send to " + server->LocalAddress().ToString()), std::string::npos);
  }
}

TEST(UdpSocket, BlockedReceiveWakesWhenClosed) {
  auto server = Bound();
  auto receive = std::async(std::launch::async, [&] {
    char byte;
    return server->ReceiveFrom(&byte, 1, InfiniteTimeout);
  });
  EXPECT_EQ(receive.wait_for(50ms), std::future_status::timeout);
  server->Close();
  ASSERT_EQ(receive.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(receive.get().has_value());
  EXPECT_TRUE(server->IsClosed());
  EXPECT_THROW(server->SendTo(server->LocalAddress(), "x", 1), EConnectionClosed);
}

TEST(UdpSocket, PortInUseCannotBeBound) {
  auto server = Bound();
  TUdpSocket second;
  EXPECT_THROW(second.Bind(server->LocalAddress()), ESocketError);
}

// A socket on every address hears IPv4 and IPv6 senders, shows an IPv4 one as IPv4, and answers it at that
// address, whether sent to or connected to.
TEST(UdpSocket, ServesIPv4AndIPv6AtOnce) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  TUdpSocket server;
  server.BindAny(0);
  const uint16_t port = server.LocalAddress().Port();
  for (const char* host : {"127.0.0.2", "::1"}) {
    SCOPED_TRACE(host);
    auto client = Bound(host);
    client->SendTo(TSocketAddress::FromNumeric(host, port), "query", 5);
    TSocketAddress from;
    EXPECT_EQ(Receive(server, &from), "query");
    EXPECT_EQ(from, client->LocalAddress());
    server.SendTo(from, "answer", 6);
    EXPECT_EQ(Receive(*client), "answer");

    TUdpSocket connected;
    connected.BindAny(0);
    connected.Connect(client->LocalAddress());
    connected.Send("again", 5);
    EXPECT_EQ(Receive(*client, &from), "again");
    EXPECT_EQ(from.Port(), connected.LocalAddress().Port());
    EXPECT_EQ(from.IPVersion(), TSocketAddress::FromNumeric(host, 0).IPVersion());
  }
}
