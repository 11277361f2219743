#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Bittorrent.Peer.h"
#include "Common.ThreadPool.h"
#include "Net.TcpListener.h"

using namespace Bittorrent;
using namespace std::chrono_literals;
using Basic::TUniString;

namespace {

const TUniString InfoHash = TUniString::Create('H', 20);
const TUniString DialerID = TUniString::Create('D', 20);
const TUniString AcceptorID = TUniString::Create('A', 20);

TPeerTimeouts FastPeerTimeouts() {
  TPeerTimeouts timeouts;
  timeouts.KeepAlive = 100ms;
  timeouts.Silence = 700ms;
  return timeouts;
}

TConnectionTimeouts FastConnectionTimeouts() {
  TConnectionTimeouts timeouts;
  timeouts.Connect = 2000ms;
  timeouts.Read = 2000ms;
  timeouts.IncomingHandshake = 1000ms;
  timeouts.Write = 2000ms;
  return timeouts;
}

// Every callback of a peer, written down as text in the order they came.
class TRecorder {
public:
  TRecorder() = default;
  TRecorder(const TRecorder&) = delete;
  TRecorder& operator=(const TRecorder&) = delete;
  // A peer syncs itself whenever its socket has news: its callbacks must not outlive the recorder, and a
  // sync under way may still be in one of them.
  ~TRecorder() {
    for (const std::weak_ptr<IPeer>& weak : FPeers)
      if (const IPeerPtr peer = weak.lock()) {
        peer->SetOnConnect(nullptr);
        peer->SetOnDisconnect(nullptr);
        peer->SetOnChoke(nullptr);
        peer->SetOnUnchoke(nullptr);
        peer->SetOnInterest(nullptr);
        peer->SetOnNotInterest(nullptr);
        peer->SetOnBitfield(nullptr);
        peer->SetOnHave(nullptr);
        peer->SetOnRequestPiece(nullptr);
        peer->SetOnCancel(nullptr);
        peer->SetOnPiece(nullptr);
        peer->SetOnPort(nullptr);
        peer->SetOnExtendedMessage(nullptr);
        peer->SetOnException(nullptr);
        peer->WaitFor(5000);
      }
  }

  void Attach(const IPeerPtr& APeer) {
    FPeers.push_back(APeer);
    APeer->SetOnConnect([this](const IPeerPtr&, const IHandshakeMessagePtr& A) {
      Add("connect " + A->GetPeerID().AsAnsiString().substr(0, 1));
    });
    APeer->SetOnDisconnect([this](const IPeerPtr&) { Add("disconnect"); });
    APeer->SetOnChoke([this](const IPeerPtr&) { Add("choke"); });
    APeer->SetOnUnchoke([this](const IPeerPtr&) { Add("unchoke"); });
    APeer->SetOnInterest([this](const IPeerPtr&) { Add("interest"); });
    APeer->SetOnNotInterest([this](const IPeerPtr&) { Add("not interest"); });
    APeer->SetOnBitfield([this](const IPeerPtr&, const TUniString& AHash, const TBitField& ABits) {
      Add("bitfield " + std::to_string(ABits.Len()) + (AHash == InfoHash ? "" : " wrong hash"));
    });
    APeer->SetOnHave([this](const IPeerPtr&, int32_t A) { Add("have " + std::to_string(A)); });
    APeer->SetOnRequestPiece([this](const IPeerPtr&, int32_t A, int32_t B, int32_t C) {
      Add("request " + std::to_string(A) + " " + std::to_string(B) + " " + std::to_string(C));
    });
    APeer->SetOnCancel([this](const IPeerPtr&, int32_t A, int32_t B) {
      Add("cancel " + std::to_string(A) + " " + std::to_string(B));
    });
    APeer->SetOnPiece([this](const IPeerPtr&, int32_t A, int32_t B, const TUniString& C) {
      Add("piece " + std::to_string(A) + " " + std::to_string(B) + " " + std::to_string(C.Len()));
      std::lock_guard lock(FLock);
      Blocks.push_back(C);
    });
    APeer->SetOnPort([this](const IPeerPtr&, uint16_t A) { Add("port " + std::to_string(A)); });
    APeer->SetOnExtendedMessage([this](const IPeerPtr&, const IExtensionPtr& A) {
      if (std::dynamic_pointer_cast<IExtensionHandshake>(A)) return Add("ext handshake");
      Add("ext " + A->GetSupportName());
    });
    APeer->SetOnException([this](const IPeerPtr&, const std::exception& A) { Add(std::string("error ") + A.what()); });
  }

  std::vector<std::string> Events() const {
    std::lock_guard lock(FLock);
    return FEvents;
  }
  bool Has(const std::string& AEvent) const { return Count(AEvent) > 0; }
  size_t Count(const std::string& AEvent) const {
    std::lock_guard lock(FLock);
    return std::count(FEvents.begin(), FEvents.end(), AEvent);
  }
  bool HasPrefix(const std::string& APrefix) const {
    std::lock_guard lock(FLock);
    return std::any_of(FEvents.begin(), FEvents.end(), [&](const std::string& A) { return A.rfind(APrefix, 0) == 0; });
  }
  void Clear() {
    std::lock_guard lock(FLock);
    FEvents.clear();
  }

  std::vector<TUniString> Blocks;

private:
  void Add(const std::string& AEvent) {
    std::lock_guard lock(FLock);
    FEvents.push_back(AEvent);
  }
  mutable std::mutex FLock;
  std::vector<std::string> FEvents;
  std::vector<std::weak_ptr<IPeer>> FPeers;
};

// Syncs the peers (each sync is a task on the pool) until ADone holds or the time runs out.
bool Pump(const std::vector<IPeerPtr>& APeers, const std::function<bool()>& ADone,
          std::chrono::milliseconds ATimeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const IPeerPtr& peer : APeers) peer->Sync();
    for (const IPeerPtr& peer : APeers) peer->WaitFor(2000);
    if (ADone()) return true;
  }
  return ADone();
}

// A listener on loopback; each accepted connection becomes an incoming peer or stays a raw socket.
class TPeerTest : public ::testing::Test {
protected:
  TPeerTest() {
    FListener.Bind(Net::TSocketAddress::FromNumeric("127.0.0.1", 0));
    FListener.Listen(8);
  }
  ~TPeerTest() override { FPool.Terminate(); }

  uint16_t Port() const { return FListener.LocalAddress().Port(); }

  std::shared_ptr<TPeer> Dialer(const TPeerTimeouts& ATimeouts = FastPeerTimeouts()) {
    return std::make_shared<TPeer>(FPool, TTcpConnectionFactory(FastConnectionTimeouts()).CreateOutgoing({"127.0.0.1", Port()}),
                                   InfoHash, DialerID, ATimeouts);
  }
  std::unique_ptr<Net::TTcpSocket> AcceptRaw(Net::TTimeout AWait = 5000ms) { return FListener.Accept(AWait); }
  std::shared_ptr<TPeer> Acceptor(std::unique_ptr<Net::TTcpSocket> ASocket) {
    return std::make_shared<TPeer>(
        FPool, std::make_shared<TIncomingConnection>(std::move(ASocket), FastConnectionTimeouts()), AcceptorID,
        FastPeerTimeouts());
  }

  // A dialling peer and the peer that accepted it, both through the handshake.
  void Establish() {
    FDialer = Dialer();
    FDialerLog.Attach(FDialer);
    FDialer->Sync();  // dials and waits for the answer on its own task
    FAcceptor = Acceptor(AcceptRaw());
    FAcceptorLog.Attach(FAcceptor);
    ASSERT_TRUE(Pump({FDialer, FAcceptor}, [&] {
      return FDialer->GetConnectionEstablished() && FAcceptor->GetConnectionEstablished();
    })) << ::testing::PrintToString(FDialerLog.Events()) << ::testing::PrintToString(FAcceptorLog.Events());
  }
  bool PumpBoth(const std::function<bool()>& ADone, std::chrono::milliseconds ATimeout = 5s) {
    return Pump({FDialer, FAcceptor}, ADone, ATimeout);
  }

  Common::TThreadPool FPool{0, 4};
  Net::TTcpListener FListener;
  std::shared_ptr<TPeer> FDialer;
  std::shared_ptr<TPeer> FAcceptor;
  TRecorder FDialerLog;
  TRecorder FAcceptorLog;
};

}  // namespace

TEST_F(TPeerTest, HandshakeBothWays) {
  Establish();
  EXPECT_EQ(FDialerLog.Events(), (std::vector<std::string>{"connect A"}));
  EXPECT_EQ(FAcceptorLog.Events(), (std::vector<std::string>{"connect D"}));
  EXPECT_EQ(FDialer->GetClientID(), AcceptorID);
  EXPECT_EQ(FAcceptor->GetClientID(), DialerID);
  EXPECT_EQ(FAcceptor->GetInfoHash(), InfoHash);  // learnt from the dialler's handshake
  for (const auto& peer : {FDialer, FAcceptor}) {
    EXPECT_EQ(peer->GetFlags(), pfWeChoke | pfTheyChoke);
    EXPECT_TRUE(peer->GetConnected());
    EXPECT_EQ(peer->GetHost(), "127.0.0.1");
    EXPECT_EQ(peer->GetHashCode(), TPeer::HashCodeOf(peer->GetHost(), peer->GetPort()));
    EXPECT_EQ(peer->GetLastUnchokedTime(), LongAgo);
    EXPECT_GT(Common::SecondsBetween(Common::Now(), peer->GetLastUnchokedTime()), 60 * 60 * 24 * 365);
  }
  EXPECT_EQ(FDialer->GetConnectionType(), ctOutgoing);
  EXPECT_EQ(FAcceptor->GetConnectionType(), ctIncoming);
  // Two peer objects for one address and port are one peer.
  EXPECT_EQ(Dialer()->GetHashCode(), FDialer->GetHashCode());
  EXPECT_NE(TPeer::HashCodeOf("127.0.0.1", 1), TPeer::HashCodeOf("127.0.0.1", 2));
}

TEST_F(TPeerTest, ExtensionHandshakeAndExtendedMessages) {
  Establish();
  // Before the remote side announced its extensions nothing but the handshake can be sent: the comment
  // request is dropped, so the bitfield that follows is the first message to arrive.
  FDialer->SendExtension(std::make_shared<TExtensionComment>());
  FDialer->SendBitfield(TBitField(8));
  ASSERT_TRUE(PumpBoth([&] { return FAcceptorLog.HasPrefix("bitfield"); }));
  EXPECT_EQ(FAcceptorLog.Events().size(), 2u);

  FDialer->SendExtension(std::make_shared<TExtensionHandshake>(u"ZUP-Torrent", 6881, 12345));
  FAcceptor->SendExtension(std::make_shared<TExtensionHandshake>(u"ZUP-Torrent", 6882, 0));
  ASSERT_TRUE(PumpBoth([&] { return FAcceptorLog.Has("ext handshake") && FDialerLog.Has("ext handshake"); }));
  EXPECT_TRUE(FAcceptor->SupportsExtension("ut_metadata"));
  EXPECT_FALSE(FAcceptor->SupportsExtension("UT_METADATA"));
  EXPECT_EQ(FAcceptor->GetExtensionsSupports(),
            (std::vector<TExtensionItem>{{"ut_comment", 2}, {"ut_holepunch", 4}, {"ut_metadata", 1}, {"ut_pex", 3}}));

  FDialer->SendExtension(std::make_shared<TExtensionMetadata>(TMetadataMessageType::Request, 0));
  FAcceptor->SendExtension(std::make_shared<TExtensionComment>());
  ASSERT_TRUE(PumpBoth([&] { return FAcceptorLog.Has("ext ut_metadata") && FDialerLog.Has("ext ut_comment"); }));
}

TEST_F(TPeerTest, WireMessagesRoundTrip) {
  Establish();
  FDialerLog.Clear();
  FAcceptorLog.Clear();
  TBitField bits(10);
  bits.SetBits(0, true);
  bits.SetBits(9, true);

  FDialer->SendBitfield(bits);
  FDialer->SendHave(3);
  FDialer->SendInterested();
  FDialer->SendInterested();
  FDialer->SendRequest(1, 0, 16384);
  FDialer->SendCancel(1, 16384, 16384);
  FDialer->SendPort(6881);
  FAcceptor->SendUnchoke();
  FAcceptor->SendPiece(1, 0, TUniString::Create('p', 16384));
  EXPECT_EQ(FDialer->GetFlags(), pfWeChoke | pfWeInterested | pfTheyChoke);
  EXPECT_EQ(FAcceptor->GetFlags(), pfTheyChoke);
  EXPECT_LT(Common::SecondsBetween(Common::Now(), FAcceptor->GetLastUnchokedTime()), 60);

  ASSERT_TRUE(PumpBoth([&] { return FAcceptorLog.Has("port 6881") && FDialerLog.HasPrefix("piece"); }));
  EXPECT_EQ(FAcceptorLog.Events(), (std::vector<std::string>{"bitfield 16", "have 3", "interest", "request 1 0 16384",
                                                             "cancel 1 16384", "port 6881"}));
  EXPECT_EQ(FDialerLog.Events(), (std::vector<std::string>{"unchoke", "piece 1 0 16384"}));
  EXPECT_EQ(FDialerLog.Blocks.at(0), TUniString::Create('p', 16384));
  EXPECT_EQ(FAcceptor->GetBitfield().CheckedIndexes(), (std::vector<int32_t>{0, 3, 9}));
  EXPECT_EQ(FAcceptor->GetFlags(), pfTheyChoke | pfTheyInterested);
  EXPECT_EQ(FDialer->GetFlags(), pfWeChoke | pfWeInterested);
  EXPECT_EQ(FAcceptor->GetPayloadSent(), 16384u);
  EXPECT_EQ(FDialer->GetPayloadRecv(), 16384u);
  EXPECT_FLOAT_EQ(FDialer->GetRate(), 16384.0f);
  EXPECT_FLOAT_EQ(FAcceptor->GetRate(), 0.0f);
  // Every byte passes through the connection's counter, a child of the peer's.
  EXPECT_GT(FDialer->GetCounter()->GetTotalDownloaded(), 16384u);
  EXPECT_EQ(FDialer->GetCounter()->GetTotalUploaded(), FAcceptor->GetCounter()->GetTotalDownloaded());

  FDialer->SendNotInterested();
  FDialer->SendNotInterested();
  FAcceptor->SendChoke();
  ASSERT_TRUE(PumpBoth([&] { return FAcceptorLog.Has("not interest") && FDialerLog.Has("choke"); }));
  PumpBoth([] { return false; }, 200ms);  // a second not-interested would have arrived by now
  EXPECT_EQ(FAcceptorLog.Count("not interest"), 1u);
  EXPECT_EQ(FAcceptor->GetFlags(), pfWeChoke | pfTheyChoke);
  EXPECT_EQ(FDialer->GetFlags(), pfWeChoke | pfTheyChoke);
}

// A peer that has no piece may skip its bitfield and announce pieces with have messages alone: the first
// have starts its bitfield, of the torrent's piece count once that is known, else as long as the haves
// need (a torrent from a magnet link whose metadata has not come yet). A have outside the torrent, or the
// second have of a piece, is an error.
TEST_F(TPeerTest, HavesWithoutABitfieldStartOne) {
  struct TCase {
    const char* Name;
    int32_t PiecesCount;  // 0: not known when the haves arrive
    std::vector<int32_t> Haves;
    std::vector<int32_t> Expected;
    int32_t ExpectedLength;
    const char* Error;  // nullptr: none
  };
  const std::vector<TCase> cases = {
      {"known count", 12, {5, 0, 11}, {0, 5, 11}, 12, nullptr},
      {"unknown count", 0, {5, 0, 40}, {0, 5, 40}, 41, nullptr},
      {"outside the torrent", 12, {3, 12}, {3}, 12, "error Index out of bounds (12 from 12)"},
      {"twice", 12, {3, 3}, {3}, 12, "error"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Establish();
    if (c.PiecesCount > 0) FAcceptor->SetPiecesCount(c.PiecesCount);
    for (int32_t piece : c.Haves) FDialer->SendHave(piece);
    ASSERT_TRUE(PumpBoth([&] {
      return c.Error ? FAcceptorLog.HasPrefix(c.Error) : FAcceptorLog.Count("have " + std::to_string(c.Haves.back())) > 0;
    })) << ::testing::PrintToString(FAcceptorLog.Events());
    EXPECT_EQ(FAcceptor->GetBitfield().CheckedIndexes(), c.Expected);
    EXPECT_EQ(FAcceptor->GetBitfield().Len(), c.ExpectedLength);
    EXPECT_EQ(FAcceptorLog.HasPrefix("error"), c.Error != nullptr);
    FAcceptorLog.Clear();
  }

  // Once the count is known, a bitfield that haves made longer is cut to it.
  Establish();
  FDialer->SendHave(40);
  ASSERT_TRUE(PumpBoth([&] { return FAcceptorLog.Has("have 40"); }));
  FAcceptor->SetPiecesCount(41);
  EXPECT_EQ(FAcceptor->GetBitfield().Len(), 41);
  EXPECT_EQ(FAcceptor->GetBitfield().CheckedIndexes(), (std::vector<int32_t>{40}));
}

// Requests that have not been written yet can be taken back: they never reach the remote side, and the
// other queued messages still go out in order.
TEST_F(TPeerTest, QueuedRequestsCanBeWithdrawnBeforeTheyLeave) {
  Establish();
  FAcceptorLog.Clear();
  FDialer->SendRequest(1, 0, 16384);
  FDialer->SendHave(3);
  FDialer->SendRequest(2, 16384, 16384);
  FDialer->SendInterested();
  const auto withdrawn = FDialer->WithdrawRequests();
  ASSERT_EQ(withdrawn.size(), 2u);
  EXPECT_EQ(withdrawn[0]->GetPieceIndex(), 1);
  EXPECT_EQ(withdrawn[1]->GetOffset(), 16384);
  EXPECT_TRUE(FDialer->WithdrawRequests().empty());
  FDialer->SendRequest(4, 0, 16384);
  ASSERT_TRUE(PumpBoth([&] { return FAcceptorLog.HasPrefix("request"); }));
  EXPECT_EQ(FAcceptorLog.Events(), (std::vector<std::string>{"have 3", "interest", "request 4 0 16384"}));
}

// Keep-alives keep a quiet connection open; a peer that sends nothing at all is dropped after the silence
// time-out.
TEST_F(TPeerTest, KeepAlivesAndSilenceTimeout) {
  Establish();
  EXPECT_FALSE(PumpBoth([&] { return FDialerLog.HasPrefix("error") || FAcceptorLog.HasPrefix("error"); }, 1500ms));
  EXPECT_TRUE(FDialer->GetConnected());

  // A remote side that says nothing after its handshake, not even keep-alives. (A peer of ours cannot play
  // it: its socket's readiness syncs it whenever our keep-alives arrive, and it answers with its own.)
  auto dialer = Dialer();
  TRecorder log;
  log.Attach(dialer);
  dialer->Sync();
  auto remote = AcceptRaw();
  const TUniString handshake = THandshakeMessage(InfoHash, AcceptorID, false, false, false).Encode();
  remote->WriteAll(handshake.Data(), handshake.Len(), 1000ms);
  ASSERT_TRUE(Pump({dialer}, [&] { return log.HasPrefix("error"); }, 3000ms));
  EXPECT_TRUE(log.Has("error Connection timeout"));
  EXPECT_FALSE(dialer->GetConnected());
}

TEST_F(TPeerTest, DisconnectReportsOnEverySyncAndTheOtherSideNotices) {
  Establish();
  FDialer->Disconnect();
  ASSERT_TRUE(Pump({FDialer}, [&] { return FDialerLog.Count("disconnect") >= 3; }));
  EXPECT_FALSE(FDialer->GetConnected());
  EXPECT_FALSE(FDialer->GetConnectionEstablished());
  // The remote side closed: the acceptor reports the disconnect instead of waiting for the silence time-out.
  ASSERT_TRUE(Pump({FAcceptor}, [&] { return FAcceptorLog.Has("disconnect"); }, 500ms));
  EXPECT_FALSE(FAcceptorLog.HasPrefix("error"));
}

TEST_F(TPeerTest, FailedHandshakes) {
  // The dialled side answers for another torrent.
  auto dialer = Dialer();
  TRecorder log;
  log.Attach(dialer);
  dialer->Sync();
  auto remote = AcceptRaw();
  const TUniString wrong = THandshakeMessage(TUniString::Create('X', 20), AcceptorID, false, false, false).Encode();
  remote->WriteAll(wrong.Data(), wrong.Len(), 1000ms);
  ASSERT_TRUE(Pump({dialer}, [&] { return log.HasPrefix("error"); }));
  EXPECT_EQ(log.Events().front(), "error Invalid peer");
  EXPECT_FALSE(log.HasPrefix("connect"));
  EXPECT_FALSE(dialer->GetConnected());
  // A closed connection is never dialled again.
  log.Clear();
  ASSERT_TRUE(Pump({dialer}, [&] { return log.HasPrefix("error"); }));
  EXPECT_EQ(log.Events().front(), "error Connection to 127.0.0.1 is closed");
  EXPECT_EQ(AcceptRaw(200ms), nullptr);

  // Nobody listens.
  Net::TTcpListener closed;
  closed.Bind(Net::TSocketAddress::FromNumeric("127.0.0.1", 0));
  auto nowhere = std::make_shared<TPeer>(
      FPool, TTcpConnectionFactory(FastConnectionTimeouts()).CreateOutgoing({"127.0.0.1", closed.LocalAddress().Port()}),
      InfoHash, DialerID, FastPeerTimeouts());
  TRecorder nowhereLog;
  nowhereLog.Attach(nowhere);
  ASSERT_TRUE(Pump({nowhere}, [&] { return nowhereLog.HasPrefix("error"); }));

  // An accepted peer that sends garbage, or nothing at all.
  struct TCase {
    const char* Bytes;
    const char* Error;
  };
  for (const TCase& c : std::vector<TCase>{{"\x13" "BitTorrent protocoX" "01234567890123456789012345678901234567890123456789",
                                            "error Invalid peer"},
                                           {"", "error Peer has no response"}}) {
    SCOPED_TRACE(c.Error);
    auto client = std::make_unique<Net::TTcpSocket>();
    client->Connect(Net::TSocketAddress::FromNumeric("127.0.0.1", Port()), 1000ms);
    if (*c.Bytes) client->WriteAll(c.Bytes, std::strlen(c.Bytes), 1000ms);
    auto acceptor = Acceptor(AcceptRaw());
    TRecorder acceptorLog;
    acceptorLog.Attach(acceptor);
    ASSERT_TRUE(Pump({acceptor}, [&] { return acceptorLog.HasPrefix("error"); }));
    EXPECT_EQ(acceptorLog.Events(), (std::vector<std::string>{c.Error}));
    EXPECT_FALSE(acceptor->GetConnected());
  }
}

// A flooding peer is read at most MaxReceivePerSync messages per sync; a peer whose messages pile up
// unsent fails instead of growing the queue.
TEST_F(TPeerTest, BudgetsBoundWhatOnePeerCosts) {
  auto dialer = Dialer(TPeerTimeouts());  // the raw remote side sends no keep-alives
  TRecorder log;
  log.Attach(dialer);
  dialer->Sync();
  auto remote = AcceptRaw();
  TUniString flood = THandshakeMessage(InfoHash, AcceptorID, false, false, false).Encode();
  for (int i = 0; i < 250; ++i) flood += TChokeMessage().Encode();
  remote->WriteAll(flood.Data(), flood.Len(), 1000ms);
  ASSERT_TRUE(Pump({dialer}, [&] { return dialer->GetConnectionEstablished(); }));
  const size_t before = log.Count("choke");
  ASSERT_LE(before, 150u);
  dialer->Sync();
  dialer->WaitFor(2000);
  EXPECT_EQ(log.Count("choke") - before, static_cast<size_t>(TPeer::MaxReceivePerSync));
  ASSERT_TRUE(Pump({dialer}, [&] { return log.Count("choke") == 250; }));

  const TUniString block = TUniString::Create('q', 16384);
  for (size_t sent = 0; sent <= TPeer::MaxSendQueueBytes / 16384; ++sent) dialer->SendPiece(0, 0, block);
  ASSERT_TRUE(Pump({dialer}, [&] { return log.HasPrefix("error"); }));
  EXPECT_TRUE(log.Has("error Send queue overflow"));
}

// A remote side that stops reading: the batch its socket does not take waits without a thread (the peer goes
// on reading what comes), the whole pieces its queued blocks keep alive stay within the bound (the others'
// blocks are copied out), and everything leaves, in order, once the remote side reads again, woken by the
// readiness wait alone. One that never reads again is dropped after the write time-out.
TEST_F(TPeerTest, ARemoteSideThatStopsReadingHoldsNoThreadAndBoundedPieces) {
  auto dialer = Dialer(TPeerTimeouts());
  TRecorder log;
  log.Attach(dialer);
  dialer->Sync();
  auto remote = AcceptRaw();
  // A small receive buffer, so that the socket buffers take a small part of what is queued.
  const int small = 64 * 1024;
  ASSERT_EQ(setsockopt(remote->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const TUniString handshake = THandshakeMessage(InfoHash, AcceptorID, false, false, false).Encode();
  remote->WriteAll(handshake.Data(), handshake.Len(), 1000ms);
  ASSERT_TRUE(Pump({dialer}, [&] { return dialer->GetConnectionEstablished(); }));
  std::vector<uint8_t> ours(static_cast<size_t>(handshake.Len()));
  remote->ReadExact(ours.data(), ours.size(), 2000ms);

  // Four blocks of each of 160 pieces of 256 KiB (40 MiB of pieces), a piece after the other: 10 MiB in all.
  constexpr int32_t PieceBytes = 256 * 1024, Block = 16384, Pieces = 160, Rounds = 4;
  std::vector<TUniString> pieces;
  for (int32_t i = 0; i < Pieces; ++i) pieces.push_back(TUniString::FromRandom(PieceBytes));
  const auto queueAll = [&] {
    for (int32_t round = 0; round < Rounds; ++round)
      for (int32_t piece = 0; piece < Pieces; ++piece)
        dialer->SendPiece(piece, round * Block, pieces[piece], round * Block, Block);
  };
  queueAll();
  const size_t heldBound = std::max<size_t>(TPeer::MaxHeldBufferBytes, PieceBytes);
  EXPECT_LE(dialer->GetHeldBufferBytes(), heldBound);
  EXPECT_GT(dialer->GetHeldBufferBytes(), 0u);

  // The remote side reads nothing but speaks: its have is handled while our blocks wait.
  const TUniString have = THaveMessage(3).Encode();
  ASSERT_TRUE(Pump({dialer}, [&] { return dialer->GetSendQueueBytes() < size_t{Rounds} * Pieces * Block; }));
  remote->WriteAll(have.Data(), have.Len(), 1000ms);
  ASSERT_TRUE(Pump({dialer}, [&] { return log.Has("have 3") || log.HasPrefix("error"); }));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"connect A", "have 3"}));
  EXPECT_GT(dialer->GetSendQueueBytes(), 0u) << "the socket buffers took everything";
  EXPECT_LE(dialer->GetHeldBufferBytes(), heldBound);

  // Reading again, the remote side gets every block as it was queued, without a sync asked by the owner.
  for (int32_t round = 0; round < Rounds; ++round)
    for (int32_t piece = 0; piece < Pieces;) {
      uint8_t length[4];
      remote->ReadExact(length, 4, 5000ms);
      const uint32_t size = uint32_t(length[0]) << 24 | uint32_t(length[1]) << 16 | uint32_t(length[2]) << 8 | length[3];
      if (size == 0) continue;  // a keep-alive
      ASSERT_EQ(size, 9u + Block);
      std::vector<uint8_t> message(size);
      remote->ReadExact(message.data(), size, 5000ms);
      ASSERT_EQ(message[0], 7) << "a piece message";
      const TUniString expected = pieces[piece].Copy(round * Block, Block);
      ASSERT_EQ(std::memcmp(message.data() + 9, expected.Data(), Block), 0) << "piece " << piece << " round " << round;
      ++piece;
    }
  // The last batch lets its pieces go once the sync that wrote it sees it out.
  EXPECT_TRUE(Pump({dialer}, [&] { return dialer->GetHeldBufferBytes() == 0; }));

  // Never read again: dropped once its batch has taken nothing for the write time-out.
  queueAll();
  ASSERT_TRUE(Pump({dialer}, [&] { return log.HasPrefix("error"); }, 10s));
  EXPECT_TRUE(log.HasPrefix("error Writing to 127.0.0.1")) << ::testing::PrintToString(log.Events());
}

// Whatever a remote peer sends after its handshake ends the sync with an error for the owner, who drops it.
TEST_F(TPeerTest, MalformedMessagesAreErrorsForTheOwner) {
  struct TCase {
    const char* Name;
    TUniString Bytes;
    const char* Error;  // the start of the error message
  };
  const std::vector<TCase> cases = {
      {"extension handshake that is no dictionary", TExtensionMessage(0, TUniString("i5e")).Encode(),
       "error Assertion failure"},
      {"ut_metadata of an unknown type", TExtensionMessage(1, TUniString("d8:msg_typei7e5:piecei0ee")).Encode(),
       "error Invalid value 7"},
      {"ut_comment item without text",
       TExtensionMessage(2, TUniString("d8:commentsld4:likei1e5:owner0:9:timestampi1eee8:msg_typei1ee")).Encode(),
       "error Assertion failure"},
      {"length beyond any message", Basic::UniStringFromHex("7FFFFFFF07"), "error Message too long"},
      {"have all where the Fast extension was not agreed", Basic::UniStringFromHex("000000010E"),
       "error Fast extension message without the extension"},
      {"unknown identifier", Basic::UniStringFromHex("0000000112"), "error Invalid value 18"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto dialer = Dialer(TPeerTimeouts());
    TRecorder log;
    log.Attach(dialer);
    dialer->Sync();
    auto remote = AcceptRaw();
    const TUniString bytes = THandshakeMessage(InfoHash, AcceptorID, false, false, true).Encode() + c.Bytes;
    remote->WriteAll(bytes.Data(), bytes.Len(), 1000ms);
    ASSERT_TRUE(Pump({dialer}, [&] { return log.HasPrefix("error"); }));
    EXPECT_TRUE(log.HasPrefix(c.Error)) << ::testing::PrintToString(log.Events());
  }
}

// aria2 announces its pieces a second time. A piece is never lost, so the second announcement adds to the
// first, and the owner hears of the added pieces alone.
TEST_F(TPeerTest, ASecondAnnouncementOfPiecesAddsToTheFirst) {
  Establish();
  FAcceptor->SetPiecesCount(12);
  std::vector<std::vector<int32_t>> heard;
  FAcceptor->SetOnBitfield([&](const IPeerPtr&, const TUniString&, const TBitField& ABits) {
    heard.push_back(ABits.CheckedIndexes());
  });
  auto bits = [](std::initializer_list<int32_t> AIndexes) {
    TBitField result(12);
    for (int32_t index : AIndexes) result.SetBits(index, true);
    return result;
  };
  FDialer->SendBitfield(bits({1, 2}));
  FDialer->SendBitfield(bits({2, 5}));
  ASSERT_TRUE(PumpBoth([&] { return heard.size() == 2; }));
  EXPECT_EQ(heard, (std::vector<std::vector<int32_t>>{{1, 2}, {5}}));
  EXPECT_EQ(FAcceptor->GetBitfield().CheckedIndexes(), (std::vector<int32_t>{1, 2, 5}));
  EXPECT_FALSE(FAcceptorLog.HasPrefix("error"));
}

// libtorrent rejects a block again when we cancel it: a reject of a block not asked for is dropped, and the
// connection stays.
TEST_F(TPeerTest, AStaleRejectIsDropped) {
  Establish();
  FAcceptor->SetPiecesCount(12);
  FDialer->SendRejectRequest(1, 0, 16384);
  FDialer->SendHave(3);
  ASSERT_TRUE(PumpBoth([&] { return FAcceptorLog.Has("have 3"); })) << ::testing::PrintToString(FAcceptorLog.Events());
  EXPECT_FALSE(FAcceptorLog.HasPrefix("error"));
  EXPECT_TRUE(FAcceptor->GetConnected());
}

TEST_F(TPeerTest, ExtendedAttributes) {
  auto peer = Dialer();
  EXPECT_FALSE(peer->HasExtendedAttr("last ut_comment sync"));
  EXPECT_THROW(peer->GetExtendedAttr("last ut_comment sync"), Basic::EAssertionFailed);
  const auto now = Common::Now();
  peer->SetExtendedAttr("last ut_comment sync", now);
  EXPECT_TRUE(peer->HasExtendedAttr("last ut_comment sync"));
  EXPECT_EQ(peer->GetExtendedAttr("last ut_comment sync"), now);
  EXPECT_EQ(peer->GetFlags(), pfWeChoke | pfTheyChoke);
  EXPECT_FALSE(peer->GetConnected());
  EXPECT_TRUE(peer->GetBitfield().Len() == 0);
}
