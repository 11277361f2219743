// TCP streams and the listener on loopback.

#include <gtest/gtest.h>

#include <sys/uio.h>

#include <array>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Net.TcpListener.h"
#include "TestSupport.h"

using namespace Net;
using namespace std::chrono_literals;

namespace {

const TSocketAddress Loopback = TSocketAddress::FromNumeric("127.0.0.1", 0);

std::unique_ptr<TTcpListener> MakeListener(int ABacklog = 15) {
  auto listener = std::make_unique<TTcpListener>();
  listener->Bind(Loopback);
  listener->Listen(ABacklog);
  return listener;
}

// A connected pair: FClient dialled FListener, FServer is the accepted end.
struct TPair {
  std::unique_ptr<TTcpListener> FListener = MakeListener();
  TTcpSocket FClient;
  std::unique_ptr<TTcpSocket> FServer;
  TPair() {
    FClient.Connect(FListener->LocalAddress(), 2s);
    FServer = FListener->Accept(2s);
    if (!FServer) throw std::runtime_error("no connection accepted");
  }
};

std::string ReadString(TTcpSocket& ASocket, size_t ASize, TTimeout ATimeout = 2s) {
  std::string data(ASize, '\0');
  ASocket.ReadExact(data.data(), data.size(), ATimeout);
  return data;
}

}  // namespace

TEST(TcpSocket, ConnectAcceptAndExchange) {
  TPair pair;
  EXPECT_EQ(pair.FClient.RemoteAddress(), pair.FListener->LocalAddress());
  EXPECT_EQ(pair.FServer->RemoteAddress(), pair.FClient.LocalAddress());
  EXPECT_EQ(pair.FServer->RemoteAddress().Host(), "127.0.0.1");
  EXPECT_TRUE(pair.FClient.IsConnected());
  EXPECT_TRUE(pair.FServer->IsConnected());

  pair.FClient.WriteAll("ping", 1s);
  EXPECT_EQ(ReadString(*pair.FServer, 4), "ping");
  pair.FServer->WriteAll("pong!", 1s);
  ASSERT_TRUE(pair.FClient.WaitReadable(1s));
  // Poll-readiness only promises the first bytes; wait for the rest before checking the count.
  while (pair.FClient.Available() < 5) ASSERT_TRUE(pair.FClient.WaitReadable(1s));
  EXPECT_EQ(pair.FClient.Available(), 5u);
  EXPECT_EQ(ReadString(pair.FClient, 5), "pong!");
  EXPECT_EQ(pair.FClient.Available(), 0u);
}

TEST(TcpSocket, ReadTimesOutWhenNothingArrives) {
  TPair pair;
  EXPECT_FALSE(pair.FServer->WaitReadable(1ms));
  const auto start = std::chrono::steady_clock::now();
  char byte;
  try {
    pair.FServer->ReadSome(&byte, 1, 100ms);
    FAIL() << "no time-out";
  } catch (const ETimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out after 100 ms"), std::string::npos) << e.what();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // A time-out does not break the stream.
  pair.FClient.WriteAll("x", 1s);
  EXPECT_EQ(ReadString(*pair.FServer, 1), "x");

  // Partial data does not satisfy an exact read; the time-out covers the whole read.
  pair.FClient.WriteAll("ab", 1s);
  char three[3];
  EXPECT_THROW(pair.FServer->ReadExact(three, 3, 50ms), ETimeoutError);
}

TEST(TcpSocket, WriteTimesOutWhenThePeerDoesNotRead) {
  TPair pair;
  const std::string block(64 << 20, 'w');
  try {
    pair.FClient.WriteAll(block, 100ms);
    FAIL() << "64 MiB fitted into the socket buffers";
  } catch (const ETimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Writing to " + pair.FClient.RemoteAddress().ToString() + " timed out after 100 ms");
  }
}

TEST(TcpSocket, ExactReadSpansPartialWrites) {
  TPair pair;
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += std::to_string(i) + ",";
  auto writer = std::async(std::launch::async, [&] {
    for (size_t at = 0; at < expected.size(); at += 97) {
      pair.FClient.WriteAll(std::string_view(expected).substr(at, 97), 1s);
      std::this_thread::sleep_for(2ms);
    }
  });
  EXPECT_EQ(ReadString(*pair.FServer, expected.size(), 5s), expected);
  writer.get();
}

TEST(TcpSocket, ExactReadReportsAStreamThatEndsEarly) {
  TPair pair;
  pair.FClient.WriteAll("abc", 1s);
  pair.FClient.Close();
  std::array<char, 10> buffer{};
  try {
    pair.FServer->ReadExact(buffer.data(), buffer.size(), 2s);
    FAIL() << "short read accepted";
  } catch (const EConnectionClosed& e) {
    EXPECT_NE(std::string(e.what()).find("after 3 of 10 bytes"), std::string::npos) << e.what();
  }
  EXPECT_EQ(std::string(buffer.data(), 3), "abc");
  EXPECT_EQ(pair.FServer->ReadSome(buffer.data(), buffer.size(), 1s), 0u);  // end of stream
}

TEST(TcpSocket, IsConnectedFollowsTheRemoteSide) {
  TPair pair;
  pair.FClient.WriteAll("left", 1s);
  pair.FClient.Close();
  EXPECT_FALSE(pair.FClient.IsConnected());
  ASSERT_TRUE(pair.FServer->WaitReadable(1s));
  EXPECT_TRUE(pair.FServer->IsConnected()) << "unread data keeps the stream alive";
  EXPECT_EQ(ReadString(*pair.FServer, 4), "left");
  EXPECT_FALSE(pair.FServer->IsConnected());
  EXPECT_THROW(pair.FClient.WriteAll("x", 1s), EConnectionClosed);
}

TEST(TcpSocket, LargeWriteIsDeliveredWhole) {
  TPair pair;
  std::string block(4 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);
  auto writer = std::async(std::launch::async, [&] { pair.FClient.WriteAll(block, 10s); });
  EXPECT_EQ(ReadString(*pair.FServer, block.size(), 10s), block);
  writer.get();
}

// A gathered write sends its parts in order whatever their layout: more parts than one system call takes,
// empty ones, and parts larger than the socket's buffers, which the socket takes a piece at a time.
TEST(TcpSocket, GatheredWriteIsDeliveredWholeAndInOrder) {
  struct TCase {
    const char* Name;
    std::vector<size_t> Sizes;
  };
  std::vector<size_t> many(3000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = i % 37;  // every 37th empty
  const TCase cases[] = {
      {"one part", {100}},
      {"empty parts around", {0, 13, 0, 16384, 0}},
      {"more parts than a call takes", many},
      {"parts beyond the buffers", {13, 3 << 20, 13, 5 << 20, 1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPair pair;
    std::vector<std::string> parts;
    std::string expected;
    for (size_t size : c.Sizes) {
      std::string part(size, '\0');
      for (size_t i = 0; i < size; ++i) part[i] = static_cast<char>(parts.size() * 31 + i * 7 + i / 251);
      expected += part;
      parts.push_back(std::move(part));
    }
    std::vector<iovec> iov;
    for (std::string& part : parts) iov.push_back(iovec{part.data(), part.size()});
    auto writer = std::async(std::launch::async, [&] { pair.FClient.WriteAll(std::span<const iovec>(iov), 10s); });
    EXPECT_EQ(ReadString(*pair.FServer, expected.size(), 10s), expected);
    writer.get();
    EXPECT_EQ(pair.FServer->Available(), 0u);
  }
}

TEST(TcpSocket, ConnectToAClosedPortFailsAtOnce) {
  TSocketAddress closed;
  {
    auto listener = MakeListener();
    closed = listener->LocalAddress();
  }
  TTcpSocket socket;
  try {
    socket.Connect(closed, 10s);
    FAIL() << "connected to a closed port";
  } catch (const ETimeoutError& e) {
    FAIL() << "refusal reported as a time-out: " << e.what();
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.ErrorCode(), ECONNREFUSED);
    EXPECT_EQ(std::string(e.what()), "Cannot connect to " + closed.ToString() + ": Connection refused");
  }
  EXPECT_FALSE(socket.IsConnected());
  // The same object can dial again once something listens.
  TTcpListener listener;
  listener.Bind(closed);
  listener.Listen(1);
  socket.Connect(closed, 2s);
  EXPECT_TRUE(socket.IsConnected());
}

TEST(TcpSocket, ConnectByNameTriesTheResolvedAddresses) {
  auto listener = MakeListener();
  TTcpSocket socket;
  socket.Connect("localhost", listener->LocalAddress().Port(), 2s, TIPVersion::IPv4);
  EXPECT_EQ(socket.RemoteAddress(), listener->LocalAddress());
}

// Loopback routes all of 127/8, so a dial can leave from any of its addresses, even after a failed attempt.
TEST(TcpSocket, ConnectLeavesFromTheLocalAddress) {
  TTcpListener listener;
  listener.Bind(TSocketAddress::FromNumeric("127.0.0.5", 0));
  listener.Listen(1);
  TTcpSocket socket;
  socket.SetLocalAddress(TSocketAddress::FromNumeric("127.0.0.6", 0));
  EXPECT_THROW(socket.Connect(TSocketAddress::FromNumeric("::1", listener.LocalAddress().Port()), 2s), ESocketError);
  socket.Connect(listener.LocalAddress(), 2s);
  const auto accepted = listener.Accept(2s);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->RemoteAddress().Host(), "127.0.0.6");
  EXPECT_EQ(socket.LocalAddress().Host(), "127.0.0.6");
}

// A listener whose accept queue is full drops new handshakes, so a dial neither succeeds nor fails.
TEST(TcpSocket, ConnectTimesOutOrIsInterrupted) {
  auto listener = MakeListener(0);
  std::vector<std::unique_ptr<TTcpSocket>> filling;
  std::unique_ptr<TTcpSocket> pending;
  for (int i = 0; i < 8 && !pending; ++i) {
    auto socket = std::make_unique<TTcpSocket>();
    try {
      socket->Connect(listener->LocalAddress(), 300ms);
      filling.push_back(std::move(socket));
    } catch (const ETimeoutError& e) {
      EXPECT_NE(std::string(e.what()).find("timed out after 300 ms"), std::string::npos) << e.what();
      pending = std::move(socket);
    }
  }
  ASSERT_TRUE(pending) << "the accept queue never filled";

  TTcpSocket blocked;
  auto dial = std::async(std::launch::async, [&] { blocked.Connect(listener->LocalAddress(), InfiniteTimeout); });
  EXPECT_EQ(dial.wait_for(100ms), std::future_status::timeout);
  blocked.Close();
  ASSERT_EQ(dial.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(dial.get(), EConnectionClosed);
}

TEST(TcpSocket, BlockedOperationsWakeWhenClosedFromAnotherThread) {
  TPair pair;
  auto read = std::async(std::launch::async, [&] {
    char byte;
    pair.FServer->ReadSome(&byte, 1, InfiniteTimeout);
  });
  auto listener = MakeListener();
  auto accept = std::async(std::launch::async, [&] { return listener->Accept(InfiniteTimeout); });
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(accept.wait_for(1ms), std::future_status::timeout);

  pair.FServer->Close();
  listener->Close();
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(read.get(), EConnectionClosed);
  ASSERT_EQ(accept.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(accept.get(), nullptr);
  EXPECT_TRUE(listener->IsClosed());
  // The remote side sees the end of the stream.
  char byte;
  EXPECT_EQ(pair.FClient.ReadSome(&byte, 1, 2s), 0u);
}

TEST(TcpListener, AcceptTimesOutAndATakenPortCannotBeBound) {
  auto listener = MakeListener();
  EXPECT_EQ(listener->Accept(20ms), nullptr);
  EXPECT_FALSE(listener->IsClosed());

  TTcpListener second;
  try {
    second.Bind(listener->LocalAddress());
    FAIL() << "bound a port that is listened on";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.ErrorCode(), EADDRINUSE);
    EXPECT_NE(std::string(e.what()).find("Cannot bind to " + listener->LocalAddress().ToString()), std::string::npos);
  }
}

// One listener on every address takes IPv4 and IPv6 peers, and shows an IPv4 one as IPv4 (never v4-mapped).
TEST(TcpListener, ListensOnIPv4AndIPv6AtOnce) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  TTcpListener listener;
  listener.BindAny(0);
  listener.Listen(4);
  const uint16_t port = listener.LocalAddress().Port();
  EXPECT_EQ(listener.LocalAddress(), TSocketAddress::Any(TIPVersion::IPv6, port));
  for (const char* host : {"127.0.0.2", "::1"}) {
    SCOPED_TRACE(host);
    TTcpSocket client;
    client.SetLocalAddress(TSocketAddress::FromNumeric(host, 0));
    client.Connect(TSocketAddress::FromNumeric(host, port), 2s);
    const auto accepted = listener.Accept(2s);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->RemoteAddress(), client.LocalAddress());
    EXPECT_EQ(accepted->RemoteAddress().Host(), host);
    client.WriteAll("ping", 2s);
    EXPECT_EQ(ReadString(*accepted, 4), "ping");
  }
}
