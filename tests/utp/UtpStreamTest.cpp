// uTP streams between two endpoints on loopback, each a UDP listener with a multiplexer as the engine has
// them, directly or through a relay of the test's own that loses, holds back, repeats and forges datagrams.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "Common.ThreadPool.h"
#include "Net.UdpSocket.h"
#include "UDP.Server.h"
#include "UTP.Multiplexer.h"
#include "UTP.Packet.h"
#include "UTP.Socket.h"

using namespace std::chrono_literals;
using namespace UTP;

namespace {

constexpr Net::TTimeout Patience = 60s;

Net::TSocketAddress Loopback(uint16_t APort) { return Net::TSocketAddress::FromNumeric("127.0.0.1", APort); }

// A UDP listener on a free loopback port whose uTP datagrams go to a multiplexer; accepted streams queue up.
class TEndpoint {
public:
  explicit TEndpoint(const TUtpOptions& AOptions = {})
      : FListener(0, "127.0.0.1"),
        FMux(std::make_unique<TUtpMultiplexer>(
            [this](const Net::TSocketAddress& ATo, std::span<const uint8_t> AData, bool AWhole) {
              FListener.SendDatagram(ATo, AData, AWhole);
            },
            AOptions)) {
    FMux->SetOnAccept([this](std::shared_ptr<TUtpSocket> AStream) {
      std::lock_guard lock(FLock);
      FAccepted.push_back(std::move(AStream));
      FWake.notify_all();
    });
    FListener.SetOnDatagram(
        [this](const Net::TSocketAddress& AFrom, std::span<const uint8_t> AData) { return FMux->Receive(AFrom, AData); });
  }
  ~TEndpoint() { FListener.Stop(); }

  Net::TSocketAddress Address() const { return Loopback(FListener.BoundPort()); }
  TUtpMultiplexer& Mux() { return *FMux; }
  std::shared_ptr<TUtpSocket> Dial(const Net::TSocketAddress& ATo) {
    auto stream = FMux->CreateStream(ATo);
    stream->Connect(20s);
    return stream;
  }
  std::shared_ptr<TUtpSocket> Accept() {
    std::unique_lock lock(FLock);
    if (!FWake.wait_for(lock, 20s, [this] { return !FAccepted.empty(); })) return nullptr;
    auto stream = FAccepted.front();
    FAccepted.pop_front();
    return stream;
  }
  size_t AcceptedCount() {
    std::lock_guard lock(FLock);
    return FAccepted.size();
  }

private:
  UDP::TUDPListener FListener;
  std::unique_ptr<TUtpMultiplexer> FMux;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::shared_ptr<TUtpSocket>> FAccepted;
};

// What the relay does with one datagram: the datagrams it sends on now (none: lost), and whether the
// datagram itself is held back until the next one of its direction has gone (or the link is idle).
struct TRelayed {
  std::vector<std::vector<uint8_t>> Now;
  bool HoldBack = false;
};
// AToListener: from the dialler to the listener; AIndex counts the datagrams of that direction from 0.
using TRelayRule = std::function<TRelayed(bool AToListener, size_t AIndex, const std::vector<uint8_t>& AData)>;

// Stands between a dialler (whoever sends to it first) and ATarget on loopback.
class TRelay {
public:
  TRelay(const Net::TSocketAddress& ATarget, TRelayRule ARule) : FTarget(ATarget), FRule(std::move(ARule)) {
    FSocket.Bind(Loopback(0));
    FThread = std::thread([this] { Run(); });
  }
  ~TRelay() {
    FSocket.Close();
    FThread.join();
  }
  Net::TSocketAddress Address() const { return FSocket.LocalAddress(); }

private:
  void Run() {
    std::vector<uint8_t> buffer(Net::TUdpSocket::MaxDatagramSize);
    size_t index[2] = {0, 0};
    std::optional<std::vector<uint8_t>> held[2];
    Net::TSocketAddress dialler;
    auto destination = [&](int ADirection) { return ADirection == 1 ? FTarget : dialler; };
    while (!FSocket.IsClosed()) {
      Net::TSocketAddress from;
      const auto size = FSocket.ReceiveFrom(buffer.data(), buffer.size(), 20ms, &from);
      if (!size) {
        // Idle: what was held back goes now.
        for (int direction = 0; direction < 2; ++direction)
          if (held[direction] && !destination(direction).Empty()) {
            Send(destination(direction), *held[direction]);
            held[direction].reset();
          }
        continue;
      }
      const int direction = from == FTarget ? 0 : 1;
      if (direction == 1) dialler = from;
      if (dialler.Empty()) continue;
      const std::vector<uint8_t> data(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*size));
      TRelayed relayed = FRule(direction == 1, index[direction]++, data);
      for (const auto& datagram : relayed.Now) Send(destination(direction), datagram);
      if (held[direction]) {
        Send(destination(direction), *held[direction]);
        held[direction].reset();
      }
      if (relayed.HoldBack) held[direction] = data;
    }
  }
  void Send(const Net::TSocketAddress& ATo, const std::vector<uint8_t>& AData) {
    try {
      FSocket.SendTo(ATo, AData.data(), AData.size());
    } catch (const Net::ESocketError&) {
      // Closed meanwhile.
    }
  }

  const Net::TSocketAddress FTarget;
  const TRelayRule FRule;
  Net::TUdpSocket FSocket;
  std::thread FThread;
};

std::vector<uint8_t> RandomBytes(size_t ASize, uint32_t ASeed) {
  std::mt19937 random(ASeed);
  std::vector<uint8_t> out(ASize);
  for (auto& byte : out) byte = static_cast<uint8_t>(random());
  return out;
}

// Writes AData into AFrom in pieces of varied sizes.
void WriteInPieces(TUtpSocket& AFrom, const std::vector<uint8_t>& AData) {
  static constexpr size_t Pieces[] = {1, 17, 1400, 16384, 65536, 3};
  size_t done = 0;
  for (size_t i = 0; done < AData.size(); ++i) {
    const size_t count = std::min(Pieces[i % std::size(Pieces)], AData.size() - done);
    AFrom.WriteAll(AData.data() + done, count, Patience);
    done += count;
  }
}

// Sends ASize random bytes each way at once and checks that each side reads exactly what the other wrote.
void ExchangeBothWays(TUtpSocket& A, TUtpSocket& B, size_t ASize) {
  const std::vector<uint8_t> fromA = RandomBytes(ASize, 1), fromB = RandomBytes(ASize, 2);
  std::vector<uint8_t> atA(ASize), atB(ASize);
  std::exception_ptr failure;
  std::mutex failureLock;
  auto guarded = [&](std::function<void()> AWork) {
    return std::thread([&, AWork] {
      try {
        AWork();
      } catch (...) {
        std::lock_guard lock(failureLock);
        failure = std::current_exception();
      }
    });
  };
  std::thread threads[] = {guarded([&] { WriteInPieces(A, fromA); }), guarded([&] { WriteInPieces(B, fromB); }),
                           guarded([&] { B.ReadExact(atB.data(), ASize, Patience); }),
                           guarded([&] { A.ReadExact(atA.data(), ASize, Patience); })};
  for (auto& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(atB == fromA);
  EXPECT_TRUE(atA == fromB);
}

// The end of the stream after the other side closed: a read gives 0 and the stream is no longer connected.
void ExpectEndOfStream(TUtpSocket& AStream) {
  uint8_t byte = 0;
  EXPECT_EQ(AStream.ReadSome(&byte, 1, Patience), 0u);
  EXPECT_FALSE(AStream.IsConnected());
}

TPacketHeader HeaderOf(const std::vector<uint8_t>& AData) { return ParsePacket(AData).Header; }

}  // namespace

TEST(UtpStreamTest, ExactBytesBothWaysAndClose) {
  TEndpoint dialler, listener;
  auto a = dialler.Dial(listener.Address());
  auto b = listener.Accept();
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->IsConnected());
  EXPECT_TRUE(b->IsConnected());
  EXPECT_EQ(b->RemoteAddress(), dialler.Address());
  ExchangeBothWays(*a, *b, 4 * 1024 * 1024);
  // Bytes written just before the close still arrive, then the end of the stream.
  const std::string last = "the last words";
  a->WriteAll(last.data(), last.size(), Patience);
  a->Close();
  EXPECT_TRUE(a->IsClosed());
  EXPECT_THROW(a->WriteAll(last.data(), last.size(), Patience), Net::EConnectionClosed);
  std::string got(last.size(), '\0');
  b->ReadExact(got.data(), got.size(), Patience);
  EXPECT_EQ(got, last);
  ExpectEndOfStream(*b);
}

// The readiness watch the peer connection waits on: one call per arming, for data that arrives after it,
// for data already waiting when it is armed, and for the end of the stream.
TEST(UtpStreamTest, ReadinessWatchCallsOncePerArming) {
  TEndpoint dialler, listener;
  auto a = dialler.Dial(listener.Address());
  auto b = listener.Accept();
  ASSERT_TRUE(b);
  Common::TThreadPool pool(0, 2);
  std::mutex lock;
  std::condition_variable changed;
  int calls = 0;
  Net::IReadinessWatchPtr watch = b->WatchReadable(pool, [&] {
    std::lock_guard guard(lock);
    ++calls;
    changed.notify_all();
  });
  ASSERT_TRUE(watch);
  const auto awaitCalls = [&](int ACount) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, Patience, [&] { return calls >= ACount; }) && calls == ACount;
  };
  const uint8_t byte = 7;
  watch->Arm();
  a->WriteAll(&byte, 1, Patience);
  EXPECT_TRUE(awaitCalls(1));
  watch->Arm();  // the byte is still unread
  EXPECT_TRUE(awaitCalls(2));
  uint8_t got = 0;
  EXPECT_EQ(b->ReadSome(&got, 1, Patience), 1u);
  EXPECT_EQ(got, byte);
  watch->Arm();
  a->Close();
  EXPECT_TRUE(awaitCalls(3));
  ExpectEndOfStream(*b);
  watch.reset();
  b->Close();
  EXPECT_THROW(b->WatchReadable(pool, [] {}), Net::EConnectionClosed);
}

TEST(UtpStreamTest, DialNobodyFailsAndCloseWakesReader) {
  TUtpOptions quick;
  quick.MinTimeout = 100ms;
  quick.MaxSynSends = 2;
  TEndpoint dialler(quick);
  // A bound socket that never answers.
  Net::TUdpSocket silent;
  silent.Bind(Loopback(0));
  auto stream = dialler.Mux().CreateStream(silent.LocalAddress());
  EXPECT_THROW(stream->Connect(20s), Net::ESocketError);

  TEndpoint listener;
  auto a = dialler.Dial(listener.Address());
  auto b = listener.Accept();
  ASSERT_TRUE(b);
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    a->Close();
  });
  uint8_t byte = 0;
  EXPECT_THROW(a->ReadSome(&byte, 1, Patience), Net::EConnectionClosed);
  closer.join();
  ExpectEndOfStream(*b);
}

TEST(UtpStreamTest, LossReorderingAndRepeatsThroughARelay) {
  struct TCase {
    const char* Name;
    size_t Bytes;
    TRelayRule Rule;
  };
  const std::vector<TCase> cases = {
      {"every 7th lost", 1024 * 1024,
       [](bool, size_t AIndex, const std::vector<uint8_t>& AData) {
         return AIndex % 7 == 3 ? TRelayed{} : TRelayed{{AData}};
       }},
      {"every 5th held back", 1024 * 1024,
       [](bool, size_t AIndex, const std::vector<uint8_t>& AData) {
         return AIndex % 5 == 1 ? TRelayed{{}, true} : TRelayed{{AData}};
       }},
      {"lost, held back and repeated", 1024 * 1024,
       [](bool, size_t AIndex, const std::vector<uint8_t>& AData) {
         if (AIndex % 11 == 4) return TRelayed{};
         if (AIndex % 6 == 2) return TRelayed{{}, true};
         if (AIndex % 4 == 1) return TRelayed{{AData, AData}};
         return TRelayed{{AData}};
       }},
      {"a third lost, the SYN and its answer too", 64 * 1024,
       [](bool, size_t AIndex, const std::vector<uint8_t>& AData) {
         return AIndex % 3 == 0 ? TRelayed{} : TRelayed{{AData}};
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TEndpoint dialler, listener;
    TRelay relay(listener.Address(), c.Rule);
    auto a = dialler.Dial(relay.Address());
    auto b = listener.Accept();
    ASSERT_TRUE(b);
    ExchangeBothWays(*a, *b, c.Bytes);
    a->Close();
    ExpectEndOfStream(*b);
  }
}

// Beside every packet the relay passes, it sends forged ones as if from the same sender: another connection
// id, an acknowledgement of what was never sent, a reset for another id, a SYN for an id in use, bytes that
// are not a packet. The streams carry exactly the bytes written all the same.
TEST(UtpStreamTest, ForgedPacketsChangeNothing) {
  TEndpoint dialler, listener;
  TRelay relay(listener.Address(), [](bool, size_t AIndex, const std::vector<uint8_t>& AData) {
    TRelayed relayed{{AData}};
    if (AIndex == 0) return relayed;  // the SYN itself
    TPacketHeader header = HeaderOf(AData);
    TPacketHeader otherId = header;
    otherId.ConnectionId = static_cast<uint16_t>(header.ConnectionId + 7);
    otherId.Type = TPacketType::Data;
    const std::string forged = "FORGED";
    relayed.Now.push_back(FormatPacket(otherId, std::span(reinterpret_cast<const uint8_t*>(forged.data()), forged.size())));
    TPacketHeader farAck = header;
    farAck.Type = TPacketType::State;
    farAck.AckNr = static_cast<uint16_t>(header.AckNr + 30000);
    farAck.SelectiveAck.assign(4, 0xff);
    relayed.Now.push_back(FormatPacket(farAck));
    TPacketHeader reset = header;
    reset.Type = TPacketType::Reset;
    reset.ConnectionId = static_cast<uint16_t>(header.ConnectionId + 3);
    relayed.Now.push_back(FormatPacket(reset));
    TPacketHeader syn = header;
    syn.Type = TPacketType::Syn;
    syn.ConnectionId = static_cast<uint16_t>(header.ConnectionId - 1);
    relayed.Now.push_back(FormatPacket(syn));
    relayed.Now.push_back({0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xff});
    return relayed;
  });
  auto a = dialler.Dial(relay.Address());
  auto b = listener.Accept();
  ASSERT_TRUE(b);
  ExchangeBothWays(*a, *b, 512 * 1024);
  a->Close();
  ExpectEndOfStream(*b);
}

// A reader that does not read shuts the window; the writer probes until it opens and loses nothing.
TEST(UtpStreamTest, ShutWindowIsProbedUntilItOpens) {
  TUtpOptions small;
  small.ReceiveBufferBytes = 4096;
  TEndpoint dialler, listener(small);
  auto a = dialler.Dial(listener.Address());
  auto b = listener.Accept();
  ASSERT_TRUE(b);
  const std::vector<uint8_t> data = RandomBytes(96 * 1024, 3);
  a->WriteAll(data.data(), data.size(), Patience);
  // The window stays shut for several resend time-outs.
  std::this_thread::sleep_for(1500ms);
  std::vector<uint8_t> got(data.size());
  b->ReadExact(got.data(), got.size(), Patience);
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(a->IsConnected());
}

// A flood of SYNs from one socket makes at most MaxHalfOpen streams, and packets with ids of no stream make
// none; an honest dialler still gets in and is served.
TEST(UtpStreamTest, SynFloodAndForgedIdsAreBounded) {
  TEndpoint listener, dialler;
  Net::TUdpSocket flooder;
  flooder.Bind(Loopback(0));
  for (uint16_t id = 0; id < 1000; id += 2) {
    TPacketHeader syn;
    syn.Type = TPacketType::Syn;
    syn.ConnectionId = id;
    syn.SeqNr = 1;
    syn.WindowSize = 65536;
    const auto datagram = FormatPacket(syn);
    flooder.SendTo(listener.Address(), datagram.data(), datagram.size());
    TPacketHeader data;
    data.Type = TPacketType::Data;
    data.ConnectionId = static_cast<uint16_t>(id + 20001);
    const uint8_t payload[] = {1, 2, 3};
    const auto forged = FormatPacket(data, payload);
    flooder.SendTo(listener.Address(), forged.data(), forged.size());
  }
  auto a = dialler.Dial(listener.Address());
  EXPECT_LE(listener.Mux().StreamCount(), TUtpMultiplexer::MaxHalfOpen + 1);
  EXPECT_LE(listener.AcceptedCount(), TUtpMultiplexer::MaxHalfOpen + 1);
  std::shared_ptr<TUtpSocket> b;
  // The flood's streams were accepted first; the honest one is the one whose remote side is the dialler.
  while (auto next = listener.Accept()) {
    if (next->RemoteAddress() == dialler.Address()) {
      b = next;
      break;
    }
  }
  ASSERT_TRUE(b);
  ExchangeBothWays(*a, *b, 256 * 1024);
}
