/*
 * Checks the UDP client and listener against each other over loopback. The recording listener
 * stores each datagram with its sender under a mutex, wakes any waiting Next(), and can answer
 * through the same listener socket. The client tests buffer typed writes into one datagram and
 * read replies back field by field. The listener tests cover the sender's address, stop and
 * restart, exceptions thrown by the callback, and binding a port already in use.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "Net.UdpSocket.h"
#include "UDP.Client.h"
#include "UDP.Server.h"

using namespace std::chrono_literals;
using Basic::TUniString;

namespace {

// One received datagram together with the host and port it came from.
struct TDatagram {
  std::string Host;
  uint16_t Port;
  TUniString Data;
};

// A listener on a free loopback port that records what it receives and, when told, answers each datagram.
class TRecordingListener {
public:
  // Binding port 0 lets the system choose the port, and Port() reads the chosen port back from the
  // listener.
  explicit TRecordingListener(const std::string& ABindHost = "127.0.0.1") : FListener(0, ABindHost) {
    FListener.SetOnReceive([this](const std::string& AHost, uint16_t APort, const TUniString& AData) {
      // The answer is copied under FLock and then called outside it. Sending therefore never holds
      // the lock that Next() waits on.
      std::function<TUniString(const TUniString&)> answer;
      {
        std::lock_guard lock(FLock);
        FReceived.push_back({AHost, APort, AData});
        answer = FAnswer;
      }
      // Waiters are notified after the lock is released, so a woken Next() does not block straight
      // away on FLock.
      FWake.notify_all();
      if (answer) FListener.SendUniString(AHost, APort, answer(AData));
    });
  }

  UDP::TUDPListener& Listener() { return FListener; }
  uint16_t Port() const { return FListener.BoundPort(); }
  void AnswerWith(std::function<TUniString(const TUniString&)> AAnswer) {
    std::lock_guard lock(FLock);
    FAnswer = std::move(AAnswer);
  }
  // The next datagram received, waiting at most ATimeout.
  std::optional<TDatagram> Next(std::chrono::milliseconds ATimeout = 5s) {
    std::unique_lock lock(FLock);
    // The predicate also covers datagrams queued before the call and spurious wakeups. nullopt
    // comes back only if the queue is still empty after ATimeout.
    if (!FWake.wait_for(lock, ATimeout, [this] { return !FReceived.empty(); })) return std::nullopt;
    TDatagram result = FReceived.front();
    FReceived.pop_front();
    return result;
  }

private:
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TDatagram> FReceived;
  std::function<TUniString(const TUniString&)> FAnswer;
  UDP::TUDPListener FListener;  // last: stopped before the fields its callback uses go away
};

// ATimeout is passed to the client's constructor; the timeout test shortens it to 100ms.
UDP::TUDPClient ConnectedClient(uint16_t APort, std::chrono::milliseconds ATimeout = 2s) {
  UDP::TUDPClient client(ATimeout);
  client.SetHost("127.0.0.1");
  client.SetPort(APort);
  client.Connect();
  return client;
}

}  // namespace

TEST(UDPClientTest, WritesIntegersInNetworkOrderAsOneDatagram) {
  TRecordingListener server;
  auto client = ConnectedClient(server.Port());
  client.WriteBufferOpen();
  client.Write(uint64_t{0x41727101980});
  client.Write(int32_t{-2});
  client.Write(uint16_t{0x1AE1});
  client.Write(uint8_t{0x7F});
  client.Write(uint32_t{0x01020304}, false);
  client.WriteUniString("xy");
  client.WriteBufferFlush();
  client.WriteBufferFlush();  // empty: nothing is sent
  const auto got = server.Next();
  ASSERT_TRUE(got);
  // Traced: uint64 0x41727101980 becomes 0000041727101980, int32 -2 becomes FFFFFFFE, then 1AE1
  // and 7F. The uint32 written with false comes out as 04030201, and "xy" as 7879.
  EXPECT_EQ(got->Data.ToHexString(), "0000041727101980FFFFFFFE1AE17F040302017879");
  EXPECT_EQ(got->Host, "127.0.0.1");
  // No second datagram within 200ms shows that all the writes left as one datagram and that the
  // empty flush sent nothing.
  EXPECT_FALSE(server.Next(200ms));
}

TEST(UDPClientTest, FlushesToAGivenAddressWithoutConnecting) {
  TRecordingListener server;
  UDP::TUDPClient client(1s);
  client.Write(uint16_t{7});
  // The client never connects, so the flush itself names the host, port and IP version.
  client.WriteBufferFlush("127.0.0.1", server.Port(), Net::TIPVersion::IPv4);
  const auto got = server.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data.ToHexString(), "0007");
}

TEST(UDPClientTest, ReadsFieldsFromOneDatagramAndRefusesToReadPastIt) {
  TRecordingListener server;
  // The reply is 17 bytes: int32 1 (4 bytes), int64 2 (8), int16 -2 (FFFE, 2), then 0A 0B 0C.
  // After the first read, 13 bytes remain.
  server.AnswerWith([](const TUniString&) { return Basic::UniStringFromHex("000000010000000000000002FFFE0A0B0C"); });
  auto client = ConnectedClient(server.Port());
  client.WriteUniString("?");
  client.WriteBufferFlush();
  EXPECT_EQ(client.ReadInt32(), 1);
  EXPECT_EQ(client.InputBufferSize(), 13);
  EXPECT_EQ(client.ReadInt64(), 2);
  EXPECT_EQ(client.ReadInt16(), -2);
  EXPECT_THROW(client.ReadUniString(4), UDP::EUDPReadException);  // 3 bytes left: nothing consumed
  EXPECT_EQ(client.ReadByte(), 0x0A);
  EXPECT_EQ(client.ReadBytes(2), (Basic::TBytes{0x0B, 0x0C}));
  EXPECT_TRUE(client.InputBufferIsEmpty());
}

TEST(UDPClientTest, NoDatagramWithinTheTimeOut) {
  TRecordingListener server;  // never answers
  auto client = ConnectedClient(server.Port(), 100ms);
  // The listener never answers, so the 50ms check finds nothing, and the read then fails with
  // EUDPReadException.
  EXPECT_FALSE(client.CheckForDataOnSource(50ms));
  EXPECT_THROW(client.ReadInt32(), UDP::EUDPReadException);
}

TEST(UDPClientTest, ConnectedClientIgnoresDatagramsFromOtherSenders) {
  TRecordingListener server;
  TRecordingListener stranger;
  auto client = ConnectedClient(server.Port(), 300ms);
  // The client's own port, learnt from a datagram it sends.
  client.WriteUniString("hello");
  client.WriteBufferFlush();
  const auto hello = server.Next();
  ASSERT_TRUE(hello);
  // The stranger sends from its own port to the client's port, so the source differs from the
  // server the client connected to.
  stranger.Listener().SendUniString("127.0.0.1", hello->Port, "spoof");
  EXPECT_FALSE(client.CheckForDataOnSource(200ms));
  // The same client port, now reached from the server's address and port, does deliver.
  server.Listener().SendUniString("127.0.0.1", hello->Port, "real");
  ASSERT_TRUE(client.CheckForDataOnSource(2s));
  EXPECT_EQ(client.ReadUniString(4), TUniString("real"));
}

TEST(UDPServerTest, DeliversSenderAndBytesAndAnswersFromItsPort) {
  TRecordingListener server;
  server.AnswerWith([](const TUniString& AData) { return AData + TUniString("!"); });
  Net::TUdpSocket peer;
  peer.Bind(Net::TSocketAddress::FromNumeric("127.0.0.3", 0));
  // A 60000-byte payload must arrive whole; the answer appends "!", giving the 60001 bytes checked
  // below.
  const TUniString payload = TUniString::Create(0xA5, 60000);
  peer.SendTo(Net::TSocketAddress::FromNumeric("127.0.0.1", server.Port()), payload.Data(), 60000);
  const auto got = server.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Host, "127.0.0.3");
  EXPECT_EQ(got->Port, peer.LocalAddress().Port());
  EXPECT_EQ(got->Data, payload);

  TUniString answer = TUniString::Create(65535);
  Net::TSocketAddress from;
  // A 65535-byte buffer holds any UDP payload. from shows that the answer left from the listener's
  // bound port.
  const auto size = peer.ReceiveFrom(answer.MutableData(), 65535, 2000ms, &from);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 60001u);
  EXPECT_EQ(from.Port(), server.Port());
}

TEST(UDPServerTest, StopEndsReceivingAndStartResumesOnTheSamePort) {
  TRecordingListener server;
  const uint16_t port = server.Port();
  Net::TUdpSocket peer;
  const auto target = Net::TSocketAddress::FromNumeric("127.0.0.1", port);
  server.Listener().Stop();
  EXPECT_FALSE(server.Listener().Active());
  // Once stopped, the listener cannot send; port 9 is only a destination.
  EXPECT_THROW(server.Listener().SendUniString("127.0.0.1", 9, "x"), Net::ESocketError);
  peer.SendTo(target, "a", 1);
  // "a" is sent while the listener is stopped. Only "b" arrives after Start, so "a" was never
  // queued for later.
  EXPECT_FALSE(server.Next(200ms));
  server.Listener().Start();
  // Start binds the same port again rather than a new free one.
  EXPECT_EQ(server.Port(), port);
  peer.SendTo(target, "b", 1);
  const auto got = server.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, TUniString("b"));
}

TEST(UDPServerTest, CallbackErrorsDoNotEndTheListener) {
  std::mutex lock;
  std::condition_variable wake;
  int calls = 0;
  UDP::TUDPListener listener(0, "127.0.0.1");
  listener.SetOnReceive([&](const std::string&, uint16_t, const TUniString&) {
    {
      std::lock_guard guard(lock);
      ++calls;
    }
    wake.notify_all();
    // Every call throws. Reaching two calls shows the listener kept receiving after the first
    // exception.
    throw std::runtime_error("bad datagram");
  });
  Net::TUdpSocket peer;
  const auto target = Net::TSocketAddress::FromNumeric("127.0.0.1", listener.BoundPort());
  for (int i = 0; i < 2; ++i) peer.SendTo(target, "x", 1);
  std::unique_lock guard(lock);
  EXPECT_TRUE(wake.wait_for(guard, 5s, [&] { return calls == 2; }));
}

TEST(UDPServerTest, APortInUseCannotBeBound) {
  UDP::TUDPListener first(0, "127.0.0.1");
  // The second bind of the same host and port throws while the first listener still holds it.
  EXPECT_THROW(UDP::TUDPListener(first.BoundPort(), "127.0.0.1"), Net::ESocketError);
}
