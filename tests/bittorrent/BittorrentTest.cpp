// The engine unit: wire-value conversions and the state set; and two engines exchanging a torrent over
// loopback, end to end: a seeder checks its files, a leecher fetches every piece (or the metadata first,
// from a magnet link), and comments travel both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Bittorrent.Comment.h"
#include "Bittorrent.Counter.h"
#include "Bittorrent.Dialling.h"
#include "Bittorrent.MagnetLink.h"
#include "Bittorrent.Seeding.h"
#include "Bittorrent.h"
#include "LogCapture.h"
#include "Net.TcpListener.h"
#include "Net.UdpSocket.h"
#include "Net.h"
#include "RawPeer.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using namespace std::chrono_literals;

TEST(WireConversions, MessageIdentifiersMapToKindsAndBack) {
  const struct { int64_t Wire; TMessageType Kind; } cases[] = {
      {0, TMessageType::Choke}, {4, TMessageType::Have}, {7, TMessageType::Piece},
      {9, TMessageType::Port},  {20, TMessageType::Extended}, {13, TMessageType::SuggestPiece},
      {14, TMessageType::HaveAll}, {15, TMessageType::HaveNone}, {16, TMessageType::RejectRequest},
      {17, TMessageType::AllowedFast},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageTypeFromWire(c.Wire), c.Kind) << c.Wire;
    EXPECT_EQ(MessageTypeToWire(c.Kind), c.Wire);
  }
}

TEST(WireConversions, ValuesOutsideTheTablesRaiseTheirParseErrors) {
  EXPECT_THROW(MessageTypeFromWire(18), EParseMessageIDException);
  EXPECT_THROW(MessageTypeFromWire(10), EParseMessageIDException);
  EXPECT_THROW(MetadataMessageTypeFromWire(3), EParseMetadataMessageTypeException);
  EXPECT_THROW(CommentMessageTypeFromWire(2), EParseCommentMessageTypeException);
  EXPECT_THROW(RateFromWire(6), EParseRateException);
  EXPECT_THROW(RateFromWire(-1), EParseRateException);
  try {
    MessageTypeFromWire(13);
  } catch (const EParseException& e) {
    EXPECT_STREQ(e.what(), "Invalid value 13");
  }
  EXPECT_EQ(MetadataMessageTypeFromWire(2), TMetadataMessageType::Reject);
  EXPECT_EQ(CommentMessageTypeFromWire(1), TCommentMessageType::Response);
  EXPECT_EQ(RateFromWire(5), 5);
}

TEST(WireConversions, AFilePriorityOutsideItsRangeLeavesTheTargetUnchanged) {
  TFilePriority priority = fpHigh;
  EXPECT_FALSE(FilePriorityFromWire(7, priority));
  EXPECT_EQ(priority, fpHigh);
  EXPECT_TRUE(FilePriorityFromWire(0, priority));
  EXPECT_EQ(priority, fpSkip);
}

TEST(SeedingStates, ByteFormHasOneBitPerState) {
  TSeedingStates states{ssHaveMetadata, ssCompleted};
  EXPECT_EQ(states.ToByte(), 1 + 32);
  EXPECT_EQ(TSeedingStates::FromByte(0x88), (TSeedingStates{ssDownloading, ssError}));
  states = states - TSeedingStates{ssCompleted} + TSeedingStates{ssActive};
  EXPECT_TRUE(states.Contains(ssActive));
  EXPECT_FALSE(states.Contains(ssCompleted));
  EXPECT_TRUE(TSeedingStates().Empty());
}

TEST(ExceptionTree, ClassesDeriveAsTheEngineCatchesThem) {
  EXPECT_THROW(throw EFileSystemCheckException("x"), EFileSystemException);
  EXPECT_THROW(throw EExtensionCommentException("x"), EMessageException);
  EXPECT_THROW(throw EPeerSelfConnect("x"), EServerException);
  EXPECT_THROW(throw ETrackerNoResponse("x"), EBittorrentException);
  EXPECT_THROW(throw EProtocolWrongPiece("x"), Basic::Exception);
}

namespace {

constexpr const char* SeederAddress = "127.0.0.2";
constexpr const char* LeecherAddress = "127.0.0.3";

// Waits for a condition on a transfer, woken by its callbacks.
class TWatch {
public:
  explicit TWatch(const ISeedingPtr& ASeeding) : FSeeding(ASeeding) {
    FSeeding->SetOnStateChanged([this](ISeeding&, TSeedingStates) { Wake(); });
    FSeeding->SetOnPieceCompleted([this](ISeeding&, int32_t) { Wake(); });
    FSeeding->SetOnReceiveComment([this](ISeeding&, const ICommentPtr&) { Wake(); });
    FSeeding->SetOnMetadataLoaded([this](ISeeding&, const IMetaFilePtr&) { Wake(); });
  }
  ~TWatch() {
    FSeeding->SetOnStateChanged(nullptr);
    FSeeding->SetOnPieceCompleted(nullptr);
    FSeeding->SetOnReceiveComment(nullptr);
    FSeeding->SetOnMetadataLoaded(nullptr);
  }
  // The condition is tested outside the watch's lock: the callbacks take the watch's lock while the
  // transfer's lock is held, and the condition takes the transfer's lock.
  bool Until(const std::function<bool()>& ACondition, std::chrono::milliseconds ATimeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + ATimeout;
    while (!ACondition()) {
      std::unique_lock lock(FLock);
      const uint64_t seen = FGeneration;
      if (!FWake.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 200ms),
                            [&] { return FGeneration != seen; }) &&
          std::chrono::steady_clock::now() >= deadline)
        return ACondition();
    }
    return true;
  }

private:
  ISeedingPtr FSeeding;
  std::mutex FLock;
  std::condition_variable FWake;
  uint64_t FGeneration = 0;
  void Wake() {
    std::lock_guard lock(FLock);
    ++FGeneration;
    FWake.notify_all();
  }
};

bool Completed(const ISeedingPtr& ASeeding) { return ASeeding->GetStates().Contains(ssCompleted); }

class BittorrentEngineTest : public testing::Test {
protected:
  TestSupport::TTempDir FSeederDir, FLeecherDir;
  // Odd sizes, a short last piece, an empty file and a file inside one piece.
  TestSupport::TTorrentBuilder FTorrent = TestSupport::TTorrentBuilder(32768)
                                              .Name("album")
                                              .AddFile("a/first.bin", TestSupport::TTorrentBuilder::RandomContent(100001, 1))
                                              .AddFile("empty.txt", "")
                                              .AddFile("b/second.bin", TestSupport::TTorrentBuilder::RandomContent(70003, 2))
                                              .AddFile("small.txt", "tiny");
  std::shared_ptr<TBittorrent> FSeeder, FLeecher;
  ISeedingPtr FSeeding;

  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    FTorrent.WriteFiles(FSeederDir.Path() / "album");
    FSeeder = std::make_shared<TBittorrent>(Basic::TUniString(), 0, SeederAddress);
    FSeeder->Start();
    FLeecher = std::make_shared<TBittorrent>(Basic::TUniString(), 0, LeecherAddress);
    FLeecher->Start();
    FSeeding = FSeeder->AddTorrent(FTorrent.MetaFile(), FSeederDir.Path().string());
    TWatch watch(FSeeding);
    ASSERT_TRUE(watch.Until([&] { return Completed(FSeeding); })) << "the seeder checks its files";
  }

  void ExpectSameFiles() {
    for (const auto& file : FTorrent.Files())
      EXPECT_EQ(TestSupport::ReadFile(FLeecherDir.Path() / "album" / file.Path), file.Content) << file.Path;
  }
};

// The engine's bind address is where its outgoing peer connections leave from, not only where it listens
// (loopback routes all of 127/8, so this needs no private network).
TEST(BittorrentBindAddress, OutgoingPeerConnectionsLeaveFromIt) {
  TestSupport::TTempDir dir;
  Net::TTcpListener peer;
  peer.Bind(Net::TSocketAddress::FromNumeric("127.0.0.5", 0));
  peer.Listen(1);
  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, "127.0.0.6");
  engine->Start();
  const auto torrent = TestSupport::TTorrentBuilder(16384).Name("one").AddFile("one.bin", std::string(20000, 'x'));
  ISeedingPtr seeding = engine->AddTorrent(torrent.MetaFile(), dir.Path().string());
  engine->AddPeer(seeding->GetInfoHash(), "127.0.0.5", peer.LocalAddress().Port(), Net::TIPVersion::IPv4);
  const auto accepted = peer.Accept(30s);
  ASSERT_TRUE(accepted) << "the engine never dialled";
  EXPECT_EQ(accepted->RemoteAddress().Host(), "127.0.0.6");
}

// Many transfers given the same peer at once (an engine's start with many downloads of one seeder's
// torrents) dial it in turn, at the engine's pace, rather than in one burst: a burst overflows a listener's
// short accept queue (libtorrent's holds 5) and the connections it half-took stall in their handshakes.
// Dial k cannot start before (k - 1) turns have passed, so a slow machine only makes the accepts later.
TEST(BittorrentDialPace, ManyTransfersDialOnePeerInTurn) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  constexpr int32_t Transfers = 12;
  TestSupport::TTempDir dir;
  Net::TTcpListener peer;
  peer.Bind(Net::TSocketAddress::FromNumeric(TestSupport::RawPeerAddress, 0));
  peer.Listen(Transfers);
  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, TestSupport::EngineAddress);
  engine->SetLocalDiscovery(false);
  engine->SetDownloadsLimit(Transfers);
  engine->Start();
  std::vector<ISeedingPtr> seedings;
  for (int32_t i = 0; i < Transfers; ++i) {
    const auto torrent = TestSupport::TTorrentBuilder(16384).Name("t" + std::to_string(i)).AddFile(
        "t.bin", TestSupport::TTorrentBuilder::RandomContent(20000, static_cast<uint32_t>(i + 1)));
    seedings.push_back(engine->AddTorrent(torrent.MetaFile(), dir.Path().string()));
  }
  const auto start = std::chrono::steady_clock::now();
  for (const ISeedingPtr& seeding : seedings)
    engine->AddPeer(seeding->GetInfoHash(), TestSupport::RawPeerAddress, peer.LocalAddress().Port(),
                    Net::TIPVersion::IPv4);
  std::vector<std::unique_ptr<Net::TTcpSocket>> held;  // unanswered till the end
  for (int32_t i = 0; i < Transfers; ++i) {
    held.push_back(peer.Accept(30s));
    ASSERT_TRUE(held.back()) << "dial " << i + 1 << " never came";
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, (Transfers - 1) * TDialPacing::Interval);
}

// Trackers and peers hand a client its own address back: the engine never dials its own listening endpoint,
// in any form of the address, and still dials the same host on another port or, when bound to one address,
// another host on its port.
TEST(BittorrentSelfDial, TheEngineDoesNotDialItsOwnEndpoint) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  const struct {
    const char* Bind;
    const char* Host;
    Net::TIPVersion Version;
    uint16_t PortOffset;
    bool Dialled;
  } cases[] = {
      {"", "127.0.0.1", Net::TIPVersion::IPv4, 0, false},       {"", "127.0.0.7", Net::TIPVersion::IPv4, 0, false},
      {"", "::1", Net::TIPVersion::IPv6, 0, false},             {"", "::ffff:127.0.0.1", Net::TIPVersion::IPv6, 0, false},
      {"", "127.0.0.1", Net::TIPVersion::IPv4, 1, true},        {"127.0.0.6", "127.0.0.6", Net::TIPVersion::IPv4, 0, false},
      {"127.0.0.6", "127.0.0.1", Net::TIPVersion::IPv4, 0, true},
  };
  const auto torrent = TestSupport::TTorrentBuilder(16384).Name("one").AddFile("one.bin", std::string(20000, 'x'));
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string("bound to '") + test.Bind + "', peer " + test.Host + " +" + std::to_string(test.PortOffset));
    TestSupport::TTempDir dir;
    auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, test.Bind);
    engine->Start();
    const auto seeding = std::dynamic_pointer_cast<TSeeding>(engine->AddTorrent(torrent.MetaFile(), dir.Path().string()));
    ASSERT_TRUE(seeding);
    TWatch watch(seeding);
    ASSERT_TRUE(watch.Until([&] { return seeding->GetStates().Contains(ssDownloading); }));
    engine->AddPeer(seeding->GetInfoHash(), test.Host, engine->GetListenPort() + test.PortOffset, test.Version);
    EXPECT_EQ(seeding->GetKnownPeers().size(), test.Dialled ? 1u : 0u);
  }
}

// The leecher dials the seeder from its own bind address, which the seeder accepts as a peer of another host.
TEST_F(BittorrentEngineTest, ALeecherDownloadsEveryFileAndCommentsTravelBothWays) {
  FSeeding->AddComment(5, u"Отличное качество \U0001F44D");
  ISeedingPtr leeching = FLeecher->AddTorrent(FTorrent.MetaFile(), FLeecherDir.Path().string());
  leeching->AddComment(3, u"Slow start");
  TWatch watch(leeching);
  FLeecher->AddPeer(leeching->GetInfoHash(), SeederAddress, FSeeder->GetListenPort(), Net::TIPVersion::IPv4);
  ASSERT_TRUE(watch.Until([&] { return Completed(leeching); })) << leeching->GetPercentComplete() << "%";
  ExpectSameFiles();
  EXPECT_EQ(leeching->GetDownloadedSize(), FTorrent.Content().size());

  ASSERT_TRUE(watch.Until([&] { return leeching->GetCommentsCount() == 2; }));
  EXPECT_EQ(leeching->GetComments()[1]->GetText(), u"Отличное качество \U0001F44D");
  TWatch seederWatch(FSeeding);
  ASSERT_TRUE(seederWatch.Until([&] { return FSeeding->GetCommentsCount() == 2; }));
  EXPECT_EQ(FSeeding->GetComments()[1]->GetRate(), 3);
}

TEST_F(BittorrentEngineTest, AMagnetLinkFetchesTheMetadataFromTheSeederFirst) {
  auto link = std::make_shared<TMagnetLink>("magnet:?xt=urn:btih:" + FSeeding->GetInfoHash().ToHexString());
  ISeedingPtr leeching = FLeecher->AddMagnet(link, FLeecherDir.Path().string());
  EXPECT_EQ(leeching->GetStates(), (TSeedingStates{ssActive, ssDownloading}));
  int32_t metadataLoaded = 0;
  TWatch watch(leeching);
  leeching->SetOnMetadataLoaded([&](ISeeding&, const IMetaFilePtr&) { ++metadataLoaded; });
  FLeecher->AddPeer(leeching->GetInfoHash(), SeederAddress, FSeeder->GetListenPort(), Net::TIPVersion::IPv4);
  ASSERT_TRUE(watch.Until([&] { return Completed(leeching); })) << leeching->GetPercentComplete() << "%";
  EXPECT_EQ(metadataLoaded, 1);
  EXPECT_EQ(leeching->GetMetafile()->InfoHash(), FSeeding->GetInfoHash());
  ExpectSameFiles();
}

TEST_F(BittorrentEngineTest, SkippedPiecesAreNotFetchedAndARequiredRangeReadsBack) {
  ISeedingPtr leeching = FLeecher->AddTorrent(FTorrent.MetaFile(), FLeecherDir.Path().string());
  auto items = leeching->GetItems();
  ASSERT_EQ(items.size(), 4u);
  items[2]->SetPriority(fpSkip);  // b/second.bin: pieces 3..5, piece 3 shared with a/first.bin
  TWatch watch(leeching);
  // Bytes 60000..70000 of the first file are in piece 1 and 2.
  EXPECT_TRUE(items[0]->Require(60000, 10000));
  FLeecher->AddPeer(leeching->GetInfoHash(), SeederAddress, FSeeder->GetListenPort(), Net::TIPVersion::IPv4);
  ASSERT_TRUE(watch.Until([&] { return Completed(leeching); }));
  std::string bytes(10000, '\0');
  EXPECT_EQ(items[0]->Read(bytes.data(), 60000, 10000), 10000);
  EXPECT_EQ(bytes, FTorrent.Files()[0].Content.substr(60000, 10000));
  EXPECT_EQ(TestSupport::ReadFile(FLeecherDir.Path() / "album/small.txt"), "tiny");
  EXPECT_EQ(TestSupport::ReadFile(FLeecherDir.Path() / "album/a/first.bin"), FTorrent.Files()[0].Content);
  // The last piece of the skipped file also holds small.txt, so it may be written; its other pieces are not.
  const std::string second = TestSupport::ReadFile(FLeecherDir.Path() / "album/b/second.bin");
  EXPECT_NE(second.substr(0, 60000), FTorrent.Files()[2].Content.substr(0, 60000));
  EXPECT_FALSE(leeching->GetBitField().Bits(4));
}


// Destroying the engine does not wait for peers or trackers that never answer: a dialled peer that accepts
// and stays silent, a peer that stops in the middle of its incoming handshake, an HTTP tracker that accepts
// and never responds and a UDP tracker that never answers. The bound only tells a prompt end from the old
// waits of 15 s to a minute.
TEST(BittorrentShutdown, EndsPromptlyWhateverPeersAndTrackersDo) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  TestSupport::TTempDir dir;
  Net::TTcpListener silentPeer, httpTracker;
  silentPeer.Bind(Net::TSocketAddress::FromNumeric("127.0.0.5", 0));
  silentPeer.Listen(4);
  httpTracker.Bind(Net::TSocketAddress::FromNumeric("127.0.0.6", 0));
  httpTracker.Listen(4);
  Net::TUdpSocket udpTracker;
  udpTracker.Bind(Net::TSocketAddress::FromNumeric("127.0.0.7", 0));

  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, TestSupport::EngineAddress);
  bool terminated = false;
  engine->SetOnTerminate([&](IBittorrent&) { terminated = true; });
  engine->Start();
  const auto torrent = TestSupport::TTorrentBuilder(16384).Name("one").AddFile("one.bin", std::string(40000, 'x'));
  ISeedingPtr seeding = engine->AddTorrent(torrent.MetaFile(), dir.Path().string());
  engine->AddTrackers(seeding, {Basic::Format("http://127.0.0.6:%d/announce", httpTracker.LocalAddress().Port()),
                                Basic::Format("udp://127.0.0.7:%d", udpTracker.LocalAddress().Port())});
  engine->AddPeer(seeding->GetInfoHash(), "127.0.0.5", silentPeer.LocalAddress().Port(), Net::TIPVersion::IPv4);

  // Each party waits until the engine has reached it, and then says nothing.
  const auto dialled = silentPeer.Accept(30s);
  ASSERT_TRUE(dialled) << "the engine never dialled the peer";
  char handshake[68];
  dialled->ReadExact(handshake, sizeof handshake, 30s);
  const auto request = httpTracker.Accept(30s);
  ASSERT_TRUE(request) << "the engine never asked the HTTP tracker";
  char datagram[1500];
  ASSERT_TRUE(udpTracker.ReceiveFrom(datagram, sizeof datagram, 30s)) << "the engine never asked the UDP tracker";
  TestSupport::TRawPeer incoming(TestSupport::RawPeerAddress, TestSupport::EngineAddress, engine->GetListenPort());
  incoming.Write(Basic::TUniString(std::string_view("\x13" "BitTorrent", 11)));

  const auto start = std::chrono::steady_clock::now();
  engine.reset();
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_LT(spent, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() << " ms";
  EXPECT_TRUE(terminated);
}


// Five completed transfers that serve peers never take the places of the downloads limit (5): a sixth
// transfer, last in the engine's order so that it would be the one turned away, still downloads.
TEST(BittorrentDownloadsLimit, SeedingTransfersHoldNoPlace) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  TestSupport::TTempDir engineDir, seederDir;
  std::vector<TestSupport::TTorrentBuilder> torrents;
  for (int i = 0; i < 6; ++i)
    torrents.push_back(TestSupport::TTorrentBuilder(16384)
                           .SingleFile()
                           .AddFile("t" + std::to_string(i) + ".bin", TestSupport::TTorrentBuilder::RandomContent(50000, i + 1)));
  std::sort(torrents.begin(), torrents.end(), [](const auto& A, const auto& B) {
    return A.MetaFile()->InfoHash() < B.MetaFile()->InfoHash();
  });
  const TestSupport::TTorrentBuilder& wanted = torrents.back();
  // A single-file torrent's folder is its file's name without the extension.
  auto folder = [](const TestSupport::TTorrentBuilder& ATorrent) {
    return std::filesystem::path(ATorrent.Files()[0].Path).stem();
  };

  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, TestSupport::EngineAddress);
  engine->Start();
  ASSERT_EQ(engine->GetDownloadsLimit(), 5);
  std::vector<std::unique_ptr<TestSupport::TRawPeer>> leechers;
  for (size_t i = 0; i + 1 < torrents.size(); ++i) {
    torrents[i].WriteFiles(engineDir.Path() / folder(torrents[i]));
    ISeedingPtr seed = engine->AddTorrent(torrents[i].MetaFile(), engineDir.Path().string());
    TWatch watch(seed);
    ASSERT_TRUE(watch.Until([&] { return Completed(seed); })) << "seed " << i << " checks its files";
    auto leecher = std::make_unique<TestSupport::TRawPeer>(TestSupport::RawPeerAddress, TestSupport::EngineAddress,
                                                           engine->GetListenPort());
    leecher->Send(std::make_shared<THandshakeMessage>(seed->GetInfoHash(), TBittorrent::GenerateUniqueID("-XX-"),
                                                      true, false, true));
    ASSERT_TRUE(watch.Until([&] { return seed->GetPeersCount() == 1 && seed->GetStates().Contains(ssActive); }));
    leechers.push_back(std::move(leecher));
  }

  auto seeder = std::make_shared<TBittorrent>(Basic::TUniString(), 0, "127.0.0.4");
  seeder->Start();
  wanted.WriteFiles(seederDir.Path() / folder(wanted));
  ISeedingPtr source = seeder->AddTorrent(wanted.MetaFile(), seederDir.Path().string());
  TWatch sourceWatch(source);
  ASSERT_TRUE(sourceWatch.Until([&] { return Completed(source); }));

  ISeedingPtr download = engine->AddTorrent(wanted.MetaFile(), engineDir.Path().string());
  TWatch watch(download);
  engine->AddPeer(download->GetInfoHash(), "127.0.0.4", seeder->GetListenPort(), Net::TIPVersion::IPv4);
  ASSERT_TRUE(watch.Until([&] { return Completed(download); })) << download->GetPercentComplete() << "%";
  EXPECT_EQ(TestSupport::ReadFile(engineDir.Path() / folder(wanted) / wanted.Files()[0].Path), wanted.Files()[0].Content);
  for (const auto& [hash, seed] : engine->GetSeedings())
    if (hash != download->GetInfoHash()) {
      EXPECT_TRUE(seed->GetStates().Contains(ssActive)) << "a seed was turned away";
    }
}


// A disk error stops the download; once the cause is gone, Resume clears the error and it completes.
TEST_F(BittorrentEngineTest, ResumeAfterADiskErrorDownloadsAgain) {
  const auto blocker = FLeecherDir.Path() / "album";
  TestSupport::WriteFile(blocker, "a file where the folder goes");
  ISeedingPtr leeching = FLeecher->AddTorrent(FTorrent.MetaFile(), FLeecherDir.Path().string());
  TWatch watch(leeching);
  FLeecher->AddPeer(leeching->GetInfoHash(), SeederAddress, FSeeder->GetListenPort(), Net::TIPVersion::IPv4);
  ASSERT_TRUE(watch.Until([&] { return leeching->GetStates().Contains(ssError); }));

  std::filesystem::remove(blocker);
  leeching->Resume();
  EXPECT_FALSE(leeching->GetStates().Contains(ssError));
  FLeecher->AddPeer(leeching->GetInfoHash(), SeederAddress, FSeeder->GetListenPort(), Net::TIPVersion::IPv4);
  ASSERT_TRUE(watch.Until([&] { return Completed(leeching); })) << leeching->GetPercentComplete() << "%";
  ExpectSameFiles();
}

// A complete transfer pauses its seeding: its peers go, a peer that comes is turned away after the handshake,
// and once resumed it serves a leecher again. The log names each change of its states.
TEST_F(BittorrentEngineTest, PausedSeedingTurnsPeersAwayUntilResumed) {
  const TestSupport::TLogCapture log(Common::TLogCategory::Engine, Common::TLogLevel::Info);
  const std::string hash = FSeeding->GetInfoHash().ToHexString();
  auto join = [&] {
    auto peer = std::make_unique<TestSupport::TRawPeer>(TestSupport::RawPeerAddress, SeederAddress, FSeeder->GetListenPort());
    peer->Send(std::make_shared<THandshakeMessage>(FSeeding->GetInfoHash(), TBittorrent::GenerateUniqueID("-XX-"),
                                                   true, false, true));
    EXPECT_TRUE(std::dynamic_pointer_cast<IHandshakeMessage>(peer->Receive(true)));
    return peer;
  };
  auto closed = [](TestSupport::TRawPeer& APeer) {
    try {
      for (int32_t i = 0; i < 100 && APeer.Receive(false, 3s); ++i) {
      }
    } catch (const std::runtime_error&) {
      return true;
    }
    return false;
  };
  const auto before = join();
  ASSERT_TRUE(TestSupport::Eventually([&] { return FSeeding->GetPeersCount() == 1; }, 30s));
  FSeeding->Pause();
  EXPECT_EQ(FSeeding->GetStates(), (TSeedingStates{ssHaveMetadata, ssCompleted, ssPaused}));
  EXPECT_TRUE(log.HasLineWith({"transfer " + hash + " is now metadata,paused,completed"})) << log.Text();
  EXPECT_EQ(FSeeding->GetPeersCount(), 0);
  EXPECT_TRUE(closed(*before));

  const auto during = join();
  EXPECT_TRUE(closed(*during));
  EXPECT_EQ(FSeeding->GetPeersCount(), 0);

  FSeeding->Resume();
  // The engine's loop may mark it active at any moment after the resume: only the pause must be gone.
  const TSeedingStates resumed = FSeeding->GetStates();
  EXPECT_FALSE(resumed.Contains(ssPaused));
  EXPECT_TRUE(resumed.Contains(ssHaveMetadata) && resumed.Contains(ssCompleted));
  EXPECT_TRUE(log.HasLineWith({"transfer " + hash + " is now " + SeedingStateText(resumed)})) << log.Text();
  ISeedingPtr leeching = FLeecher->AddTorrent(FTorrent.MetaFile(), FLeecherDir.Path().string());
  TWatch watch(leeching);
  FLeecher->AddPeer(leeching->GetInfoHash(), SeederAddress, FSeeder->GetListenPort(), Net::TIPVersion::IPv4);
  ASSERT_TRUE(watch.Until([&] { return Completed(leeching); })) << leeching->GetPercentComplete() << "%";
  ExpectSameFiles();
}

// A download whose only peer turned it away (here a paused seeder, elsewhere a seeder whose accept backlog
// was full) dials it again soon, not at the swarm's five-minute rejoin, and completes once it is let in.
TEST_F(BittorrentEngineTest, ADownloadLeftWithNoPeerRedialsItsKnownPeersSoon) {
  FSeeding->Pause();
  ISeedingPtr leeching = FLeecher->AddTorrent(FTorrent.MetaFile(), FLeecherDir.Path().string());
  TWatch watch(leeching);
  FLeecher->AddPeer(leeching->GetInfoHash(), SeederAddress, FSeeder->GetListenPort(), Net::TIPVersion::IPv4);
  ASSERT_TRUE(TestSupport::Eventually([&] { return leeching->GetPeersCount() == 1; }, 30s));
  ASSERT_TRUE(TestSupport::Eventually([&] { return leeching->GetPeersCount() == 0; }, 30s)) << "the seeder turned it away";
  FSeeding->Resume();
  ASSERT_TRUE(watch.Until([&] { return Completed(leeching); }, 90s)) << leeching->GetPercentComplete() << "%";
  ExpectSameFiles();
}

// Deleting a download with its files while it downloads: the folder goes, and nothing of it comes back
// from pieces that were still on their way to the disk.
TEST(BittorrentDelete, NothingIsWrittenAfterADeletionWithFiles) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  TestSupport::TTempDir seederDir, leecherDir;
  const auto torrent = TestSupport::TTorrentBuilder(16384).Name("big").AddFile(
      "big.bin", TestSupport::TTorrentBuilder::RandomContent(4 * 1024 * 1024, 3));
  torrent.WriteFiles(seederDir.Path() / "big");
  auto seeder = std::make_shared<TBittorrent>(Basic::TUniString(), 0, SeederAddress);
  // Slow enough that the deletion meets the download halfway: on loopback the 4 MiB take a few ms otherwise.
  seeder->GetSpeedThrottler()->SetSendBytesPerSec(512 * 1024);
  seeder->Start();
  ISeedingPtr source = seeder->AddTorrent(torrent.MetaFile(), seederDir.Path().string());
  TWatch sourceWatch(source);
  ASSERT_TRUE(sourceWatch.Until([&] { return Completed(source); }));

  auto leecher = std::make_shared<TBittorrent>(Basic::TUniString(), 0, LeecherAddress);
  leecher->Start();
  ISeedingPtr leeching = leecher->AddTorrent(torrent.MetaFile(), leecherDir.Path().string());
  std::atomic<int32_t> pieces{0};
  leeching->SetOnPieceCompleted([&](ISeeding&, int32_t) { ++pieces; });
  leecher->AddPeer(leeching->GetInfoHash(), SeederAddress, seeder->GetListenPort(), Net::TIPVersion::IPv4);
  ASSERT_TRUE(TestSupport::Eventually([&] { return pieces >= 8; }, 30s));
  ASSERT_TRUE(leecher->RemoveSeeding(leeching->GetInfoHash(), true));
  EXPECT_FALSE(leecher->Contains(leeching->GetInfoHash()));
  EXPECT_FALSE(std::filesystem::exists(leecherDir.Path() / "big"));
  // Writes that were queued would have landed by now.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(std::filesystem::exists(leecherDir.Path() / "big"));
  EXPECT_LT(leeching->GetPercentComplete(), 100.0);
}


// A transfer holds at most TSwarm::MaxPeers peers: an incoming peer beyond them is disconnected after the
// handshake instead of joining.
TEST(BittorrentPeerBounds, AnIncomingPeerBeyondTheBoundIsDisconnected) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  TestSupport::TTempDir dir;
  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, TestSupport::EngineAddress);
  engine->Start();
  const auto torrent = TestSupport::TTorrentBuilder(16384).Name("one").AddFile("one.bin", std::string(40000, 'x'));
  ISeedingPtr seeding = engine->AddTorrent(torrent.MetaFile(), dir.Path().string());
  auto join = [&] {
    auto peer = std::make_unique<TestSupport::TRawPeer>(TestSupport::RawPeerAddress, TestSupport::EngineAddress,
                                                        engine->GetListenPort());
    peer->Send(std::make_shared<THandshakeMessage>(seeding->GetInfoHash(), TBittorrent::GenerateUniqueID("-XX-"),
                                                   true, false, true));
    EXPECT_TRUE(std::dynamic_pointer_cast<IHandshakeMessage>(peer->Receive(true)));
    return peer;
  };
  std::vector<std::unique_ptr<TestSupport::TRawPeer>> peers;
  for (int32_t i = 0; i < TSwarm::MaxPeers; ++i) peers.push_back(join());
  ASSERT_TRUE(TestSupport::Eventually([&] { return seeding->GetPeersCount() == TSwarm::MaxPeers; }));

  auto extra = join();
  bool closed = false;
  try {
    for (int32_t i = 0; i < 100 && extra->Receive(false, 3s); ++i) {
    }
  } catch (const std::runtime_error&) {
    closed = true;
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(seeding->GetPeersCount(), TSwarm::MaxPeers);
}

}  // namespace
