#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Bittorrent.Connection.h"
#include "Bittorrent.Server.h"
#include "Net.TcpListener.h"

using namespace Bittorrent;
using namespace std::chrono_literals;
using Basic::TUniString;

namespace {

using TClock = std::chrono::steady_clock;

TConnectionTimeouts ShortTimeouts() {
  TConnectionTimeouts timeouts;
  timeouts.Connect = 2000ms;
  timeouts.Read = 300ms;
  timeouts.Handshake = 300ms;
  timeouts.IncomingHandshake = 200ms;
  timeouts.Write = 300ms;
  return timeouts;
}

// An outgoing connection dialled to a listener on loopback, and the raw socket accepted for it.
struct TDialled {
  Net::TTcpListener Listener;
  std::shared_ptr<TOutgoingConnection> Outgoing;
  std::unique_ptr<Net::TTcpSocket> Remote;

  explicit TDialled(const TConnectionTimeouts& ATimeouts = ShortTimeouts()) {
    Listener.Bind(Net::TSocketAddress::FromNumeric("127.0.0.1", 0));
    Listener.Listen(4);
    Outgoing = std::make_shared<TOutgoingConnection>("localhost", Listener.LocalAddress().Port(), nullptr,
                                                     Net::TIPVersion::IPv4, ATimeouts);
    Outgoing->Connect();
    Remote = Listener.Accept(2000ms);
  }

  void RemoteWrite(const TUniString& AData) { Remote->WriteAll(AData.Data(), AData.Len(), 1000ms); }
};

template <typename T>
std::chrono::milliseconds TimeOf(T AAction) {
  const auto start = TClock::now();
  AAction();
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start);
}

}  // namespace

TEST(ConnectionTest, OutgoingAndIncomingExchangeAndCountMessages) {
  TDialled dialled;
  ASSERT_TRUE(dialled.Remote);
  TOutgoingConnection& out = *dialled.Outgoing;
  EXPECT_EQ(out.GetHost(), "127.0.0.1");  // the name resolved at construction
  EXPECT_EQ(out.GetPort(), dialled.Listener.LocalAddress().Port());
  EXPECT_EQ(out.GetConnectionType(), ctOutgoing);
  EXPECT_TRUE(out.GetConnected());
  out.Connect();  // already connected: nothing happens
  EXPECT_TRUE(out.GetConnected());

  auto in = std::make_shared<TIncomingConnection>(std::move(dialled.Remote), ShortTimeouts());
  EXPECT_EQ(in->GetConnectionType(), ctIncoming);
  EXPECT_EQ(in->GetHost(), "127.0.0.1");
  in->Connect();  // nothing for an incoming connection

  // Nothing to read: no message, nothing counted.
  EXPECT_EQ(in->ReceiveMessage(false), nullptr);
  EXPECT_EQ(in->GetCounter()->GetTotalDownloaded(), 0u);

  const TUniString infoHash = TUniString::Create('i', 20);
  out.SendMessage(std::make_shared<THandshakeMessage>(infoHash, TUniString::Create('p', 20), true, false, true));
  out.SendMessage(std::make_shared<THaveMessage>(7));
  out.SendMessage(std::make_shared<TPieceMessage>(1, 0, TUniString::Create('b', MaxBlockLength)));
  EXPECT_EQ(out.GetCounter()->GetTotalUploaded(), 68u + 5u + 9u + MaxBlockLength);

  auto handshake = std::dynamic_pointer_cast<IHandshakeMessage>(in->ReceiveMessage(true));
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->GetInfoHash(), infoHash);
  auto have = std::dynamic_pointer_cast<IHaveMessage>(in->ReceiveMessage(false));
  ASSERT_TRUE(have);
  EXPECT_EQ(have->GetPieceIndex(), 7);
  auto piece = std::dynamic_pointer_cast<IPieceMessage>(in->ReceiveMessage(false));
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->GetBlock(), TUniString::Create('b', MaxBlockLength));
  EXPECT_EQ(in->GetCounter()->GetTotalDownloaded(), 68u + 5u + 9u + MaxBlockLength);

  // The remote side closes: the connection notices; our own Disconnect is idempotent and quiet.
  in->Disconnect();
  EXPECT_FALSE(in->GetConnected());
  in->Disconnect();
  EXPECT_THROW(in->SendMessage(std::make_shared<TChokeMessage>()), Basic::EAssertionFailed);
  EXPECT_THROW(in->ReceiveMessage(false), Basic::EAssertionFailed);
  for (int i = 0; i < 100 && out.GetConnected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(out.GetConnected());
}

TEST(ConnectionTest, HandshakeWaitsDependOnTheDirection) {
  TDialled dialled;
  auto in = std::make_shared<TIncomingConnection>(std::move(dialled.Remote), ShortTimeouts());
  IMessagePtr message;
  // An accepted peer that says nothing gets the short incoming wait, a dialled one the handshake time-out.
  EXPECT_GE(TimeOf([&] { message = in->ReceiveMessage(true); }), 190ms);
  EXPECT_EQ(message, nullptr);
  EXPECT_GE(TimeOf([&] { message = dialled.Outgoing->ReceiveMessage(true); }), 290ms);
  EXPECT_EQ(message, nullptr);
}

// A peer that starts a message and stalls, or trickles it byte by byte, costs at most the read time-out:
// the deadline covers the whole message.
TEST(ConnectionTest, StalledOrTricklingMessageEndsAtTheReadTimeout) {
  TDialled stalled;
  stalled.RemoteWrite(Basic::UniStringFromHex("0000006407000000"));
  ASSERT_TRUE(stalled.Outgoing->GetConnected());
  std::chrono::milliseconds spent;
  spent = TimeOf([&] { EXPECT_THROW(stalled.Outgoing->ReceiveMessage(false), Net::ETimeoutError); });
  EXPECT_GE(spent, 290ms);
  EXPECT_LT(spent, 5000ms);

  TDialled trickling;
  std::atomic<bool> stop{false};
  trickling.RemoteWrite(Basic::UniStringFromHex("0000006407"));
  ASSERT_TRUE(trickling.Outgoing->GetConnected());
  std::thread trickle([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      std::this_thread::sleep_for(50ms);
      trickling.RemoteWrite(TUniString("x"));
    }
  });
  spent = TimeOf([&] { EXPECT_THROW(trickling.Outgoing->ReceiveMessage(false), Net::ETimeoutError); });
  stop = true;
  trickle.join();
  EXPECT_LT(spent, 2000ms);
}

// A handshake trickled a byte at a time ends at the handshake time-out in both directions, however long the
// read time-out of ordinary messages is (the bound only tells that time-out from the minute-long one).
TEST(ConnectionTest, TricklingHandshakeEndsAtTheHandshakeTimeout) {
  TConnectionTimeouts timeouts = ShortTimeouts();
  timeouts.Read = 60000ms;
  for (const bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "accepted" : "dialled");
    TDialled dialled(timeouts);
    IConnectionPtr waiting = dialled.Outgoing;
    Net::TTcpSocket* trickler = dialled.Remote.get();
    Net::TTcpSocket client;
    if (accepted) {
      client.Connect(dialled.Listener.LocalAddress(), 2000ms);
      waiting = std::make_shared<TIncomingConnection>(dialled.Listener.Accept(2000ms), timeouts);
      trickler = &client;
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      for (int i = 0; i < 400 && !stop; ++i) {
        trickler->WriteAll("\x13", 1000ms);
        std::this_thread::sleep_for(20ms);
      }
    });
    std::chrono::milliseconds spent;
    spent = TimeOf([&] { EXPECT_THROW(waiting->ReceiveMessage(true), Net::ETimeoutError); });
    stop = true;
    trickle.join();
    EXPECT_LT(spent, 5000ms);
  }
}

TEST(ConnectionTest, OversizedLengthIsRefusedBeforeReading) {
  TDialled dialled;
  dialled.RemoteWrite(Basic::UniStringFromHex("7FFFFFFF07"));
  std::chrono::milliseconds spent;
  spent = TimeOf([&] { EXPECT_THROW(dialled.Outgoing->ReceiveMessage(false), EParseMessageLengthException); });
  EXPECT_LT(spent, 250ms);  // refused at once, not after waiting for 2 GiB that never come
}

// A peer that never reads cannot hold the writing thread: the write ends at the write time-out.
TEST(ConnectionTest, WritesToAPeerThatDoesNotReadTimeOut) {
  TDialled dialled;
  auto piece = std::make_shared<TPieceMessage>(0, 0, TUniString::Create('z', MaxBlockLength));
  bool timedOut = false;
  for (int i = 0; i < 2000 && !timedOut; ++i) {
    try {
      dialled.Outgoing->SendMessage(piece);
    } catch (const Net::ETimeoutError&) {
      timedOut = true;
    }
  }
  EXPECT_TRUE(timedOut);
}

// A batch goes on the wire exactly as its messages encoded one after the other: blocks of any size beside
// messages of every other kind, whole, and in slices under an upload limit that cut through headers and blocks.
TEST(ConnectionTest, ABatchGoesOnTheWireAsItsMessagesEncoded) {
  std::vector<IMessagePtr> batch;
  for (int32_t i = 0; i < 12; ++i) {
    const int32_t size = i % 3 == 0 ? MaxBlockLength : i % 3 == 1 ? 1 : 5000 + i;
    batch.push_back(std::make_shared<TPieceMessage>(i, i * MaxBlockLength, TUniString::Create('a' + i, size)));
    if (i % 4 == 0) batch.push_back(std::make_shared<THaveMessage>(1000 + i));
  }
  batch.push_back(std::make_shared<TKeepAliveMessage>());
  batch.push_back(std::make_shared<TRequestMessage>(3, 16384, 16384));
  batch.push_back(std::make_shared<TPieceMessage>(77, 0, TUniString()));
  // A block served from its piece refers to the piece's buffer: on the wire it is the block alone.
  const TUniString piece = TUniString::FromRandom(3 * MaxBlockLength);
  const auto served = std::make_shared<TPieceMessage>(78, MaxBlockLength, piece, MaxBlockLength + 100, 3000);
  EXPECT_EQ(served->Encode(), TPieceMessage(78, MaxBlockLength, piece.Copy(MaxBlockLength + 100, 3000)).Encode());
  batch.push_back(served);
  batch.push_back(std::make_shared<TPieceMessage>(79, 0, piece, 0, MaxBlockLength));
  TUniString expected;
  uint64_t counted = 0;
  for (const IMessagePtr& message : batch) {
    expected += message->Encode();
    counted += message->GetMessageSize();
  }

  for (const int32_t limit : {0, 400 * 1024}) {
    SCOPED_TRACE(limit);
    TDialled dialled;
    auto throttle = std::make_shared<TSpeedCounter>();
    throttle->SetSendBytesPerSec(limit);
    throttle->AddChildCounter(dialled.Outgoing->GetCounter());
    auto writer = std::async(std::launch::async, [&] { dialled.Outgoing->SendMessages(batch); });
    TUniString received = TUniString::Create(expected.Len());
    dialled.Remote->ReadExact(received.MutableData(), static_cast<size_t>(received.Len()), 5000ms);
    writer.get();
    EXPECT_EQ(received, expected);
    EXPECT_EQ(dialled.Outgoing->GetCounter()->GetTotalUploaded(), counted);
  }
}

// Messages leave in batches of our own, so neither end of a peer connection waits for Nagle's algorithm.
TEST(ConnectionTest, PeerConnectionsSendWithoutDelay) {
  struct TProbe : TIncomingConnection {
    using TIncomingConnection::TIncomingConnection;
    static bool NoDelay(const Net::TTcpSocket& ASocket) {
      int value = 0;
      socklen_t size = sizeof value;
      return ::getsockopt(ASocket.NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0 && value != 0;
    }
    bool NoDelay() const { return NoDelay(static_cast<const Net::TTcpSocket&>(*FStream->Beneath())); }
  };
  struct TOutgoingProbe : TOutgoingConnection {
    using TOutgoingConnection::TOutgoingConnection;
    bool NoDelay() const { return TProbe::NoDelay(static_cast<const Net::TTcpSocket&>(*FStream->Beneath())); }
  };
  Net::TTcpListener listener;
  listener.Bind(Net::TSocketAddress::FromNumeric("127.0.0.1", 0));
  listener.Listen(4);
  listener.SetNoDelay(false);  // what an accepted socket would otherwise inherit
  TOutgoingProbe outgoing("127.0.0.1", listener.LocalAddress().Port(), nullptr, Net::TIPVersion::IPv4, ShortTimeouts());
  outgoing.Connect();
  std::unique_ptr<Net::TTcpSocket> accepted = listener.Accept(2000ms);
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(TProbe::NoDelay(*accepted));
  TProbe incoming(std::move(accepted), ShortTimeouts());
  EXPECT_TRUE(outgoing.NoDelay());
  EXPECT_TRUE(incoming.NoDelay());
}

namespace {

// Collects the connections a server hands over; a gate can hold the handlers.
struct TAcceptLog {
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<IConnectionPtr> Connections;
  bool Open = true;

  TServerConnectHandler Handler() {
    return [this](const IConnectionPtr& AConnection) {
      std::unique_lock lock(Lock);
      Connections.push_back(AConnection);
      Changed.notify_all();
      Changed.wait_for(lock, 5s, [this] { return Open; });
    };
  }
  bool WaitFor(size_t ACount) {
    std::unique_lock lock(Lock);
    return Changed.wait_for(lock, 5s, [&] { return Connections.size() >= ACount; });
  }
  void Release() {
    std::lock_guard lock(Lock);
    Open = true;
    Changed.notify_all();
  }
};

std::unique_ptr<Net::TTcpSocket> Dial(uint16_t APort) {
  auto socket = std::make_unique<Net::TTcpSocket>();
  socket->Connect(Net::TSocketAddress::FromNumeric("127.0.0.1", APort), 2000ms);
  return socket;
}

}  // namespace

TEST(ServerTest, AcceptsAndHandsOverEachConnection) {
  TAcceptLog log;
  TServer server(ShortTimeouts());
  server.SetBindings({{"127.0.0.1", 0}});
  server.SetOnConnect(log.Handler());
  server.SetActive(true);
  server.SetActive(true);  // already listening: nothing more starts
  ASSERT_EQ(server.GetBindings().size(), 1u);
  const uint16_t port = server.GetBindings()[0].Port;
  ASSERT_NE(port, 0);

  auto client = Dial(port);
  ASSERT_TRUE(log.WaitFor(1));
  IConnectionPtr accepted = log.Connections[0];
  EXPECT_EQ(accepted->GetConnectionType(), ctIncoming);
  EXPECT_EQ(accepted->GetHost(), "127.0.0.1");
  EXPECT_EQ(accepted->GetPort(), client->LocalAddress().Port());

  const TUniString have = THaveMessage(3).Encode();
  client->WriteAll(have.Data(), have.Len(), 1000ms);
  IMessagePtr message;
  for (int i = 0; i < 1000 && !message; ++i) message = accepted->ReceiveMessage(false);
  auto received = std::dynamic_pointer_cast<IHaveMessage>(message);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->GetPieceIndex(), 3);

  server.SetActive(false);
  server.SetActive(false);  // inactive already: nothing happens
  EXPECT_FALSE(server.GetActive());
  EXPECT_THROW(Dial(port), Net::ESocketError);
}

TEST(ServerTest, TakenPortIsReplacedBySystemChosenOne) {
  Net::TTcpListener squatter;
  squatter.Bind(Net::TSocketAddress::FromNumeric("127.0.0.1", 0));
  squatter.Listen(1);
  const uint16_t taken = squatter.LocalAddress().Port();

  TServer server;
  server.SetBindings({{"127.0.0.1", taken}});
  server.SetActive(true);
  EXPECT_TRUE(server.GetActive());
  EXPECT_NE(server.GetBindings()[0].Port, taken);
  EXPECT_NE(server.GetBindings()[0].Port, 0);
}

// A handler that blocks (a slow incoming handshake) does not hold up accepting the next connection, and
// connections beyond the limit of pending hand-overs are closed at once.
TEST(ServerTest, SlowHandlersDoNotBlockAcceptingAndPendingHandoversAreBounded) {
  TAcceptLog log;
  log.Open = false;
  TServer server(ShortTimeouts(), 2);
  server.SetBindings({{"127.0.0.1", 0}});
  server.SetOnConnect(log.Handler());
  server.SetActive(true);
  const uint16_t port = server.GetBindings()[0].Port;

  auto first = Dial(port);
  auto second = Dial(port);
  ASSERT_TRUE(log.WaitFor(2));
  auto third = Dial(port);
  // The third is refused: its stream ends without a byte.
  char byte = 0;
  EXPECT_EQ(third->ReadSome(&byte, 1, 2000ms), 0u);
  log.Release();
  server.SetActive(false);
  EXPECT_EQ(log.Connections.size(), 2u);
}

// With every pending place taken by hand-overs that have gone on too long (a flood of slow handshakes), a
// new connection takes the place of the oldest, which is closed: honest peers still get in.
TEST(ServerTest, ANewConnectionTakesThePlaceOfTheOldestLongPendingOne) {
  TAcceptLog log;
  log.Open = false;
  TServer server(ShortTimeouts(), 2, 300ms);
  server.SetBindings({{"127.0.0.1", 0}});
  server.SetOnConnect(log.Handler());
  server.SetActive(true);
  const uint16_t port = server.GetBindings()[0].Port;

  auto first = Dial(port);
  auto second = Dial(port);
  ASSERT_TRUE(log.WaitFor(2));
  std::this_thread::sleep_for(400ms);
  auto third = Dial(port);
  ASSERT_TRUE(log.WaitFor(3)) << "the newcomer was refused";
  char byte = 0;
  EXPECT_EQ(first->ReadSome(&byte, 1, 2000ms), 0u) << "the oldest gave way";
  EXPECT_FALSE(third->WaitReadable(100ms)) << "the newcomer stays open";
  log.Release();
  server.SetActive(false);
}
