// How a downloading transfer asks a peer for blocks, against a seeder that the test drives on a raw socket:
// what is outstanding with the peer stays within the queue depth it announced and, without one, starts at a
// small window that grows with what the peer delivers; answered blocks are replaced by new requests; a peer
// that announces its pieces with have messages alone is asked for them; a required range goes first.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Bittorrent.Extensions.h"
#include "Bittorrent.Messages.h"
#include "Bittorrent.Seeding.h"
#include "Bittorrent.h"
#include "LogCapture.h"
#include "RawPeer.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using namespace std::chrono_literals;
using TestSupport::EngineAddress;
using TestSupport::TRawPeer;

namespace {

constexpr int32_t PieceLength = 262144;
constexpr int32_t PiecesCount = 96;
constexpr int32_t BlocksPerPiece = PieceLength / 16384;

struct TRequest {
  int32_t Piece, Offset, Size;
  bool operator==(const TRequest&) const = default;
};

class SeedingRequestsTest : public testing::Test {
protected:
  TestSupport::TTempDir FDir;
  TestSupport::TTorrentBuilder FTorrent = TestSupport::TTorrentBuilder(PieceLength).AddFile(
      "data.bin", TestSupport::TTorrentBuilder::RandomContent(static_cast<size_t>(PieceLength) * PiecesCount, 7));
  std::string FContent = FTorrent.Content();
  int32_t FPiecesCount = PiecesCount;
  std::shared_ptr<TBittorrent> FEngine;
  ISeedingPtr FSeeding;
  std::unique_ptr<TRawPeer> FPeer;
  std::vector<TRequest> FRequests;      // every request received, in order
  std::deque<TRequest> FOutstanding;    // received, neither answered nor cancelled, oldest first
  std::vector<TRequest> FServed;        // every block answered, in order
  bool FInterested = false;

  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    FEngine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, EngineAddress);
    FEngine->Start();
    FSeeding = FEngine->AddTorrent(FTorrent.MetaFile(), FDir.Path().string());
    FPeer = Connect(TestSupport::RawPeerAddress);
    ASSERT_TRUE(FPeer);
  }

  // A raw peer on ALocal that has shaken hands with the engine; none when the engine did not answer.
  std::unique_ptr<TRawPeer> Connect(const char* ALocal) {
    auto peer = std::make_unique<TRawPeer>(ALocal, EngineAddress, FEngine->GetListenPort());
    peer->Send(std::make_shared<THandshakeMessage>(FTorrent.MetaFile()->InfoHash(), Basic::TUniString::FromRandom(20),
                                                   true, false, true));
    if (!std::dynamic_pointer_cast<IHandshakeMessage>(peer->Receive(true))) return nullptr;
    return peer;
  }

  // Our extension handshake, with a request queue depth ("reqq") when AReqq is above 0.
  void Greet(int32_t AReqq) {
    std::string dictionary = "d1:md11:ut_metadatai1ee";
    if (AReqq > 0) dictionary += "4:reqqi" + std::to_string(AReqq) + "e";
    FPeer->Send(std::make_shared<TExtensionMessage>(0, Basic::TUniString(dictionary + "e")));
  }
  void SendAllPieces() { FPeer->Send(std::make_shared<TBitfieldMessage>(~TBitField(FPiecesCount))); }
  void Unchoke() { FPeer->Send(std::make_shared<TUnchokeMessage>()); }

  // Reads the engine's messages until ADone holds (true), or until nothing arrives for AQuiet (false).
  bool ReadUntil(const std::function<bool()>& ADone, std::chrono::milliseconds AQuiet = 5s) {
    while (!ADone()) {
      IMessagePtr message = FPeer->Receive(false, AQuiet);
      if (!message) return false;
      Note(message);
    }
    return true;
  }
  bool OutstandingAtLeast(size_t ACount) {
    return ReadUntil([&] { return FOutstanding.size() >= ACount; });
  }
  // Whether more than ACount requests become outstanding while the engine keeps sending for AQuiet.
  bool EverMoreThan(size_t ACount, std::chrono::milliseconds AQuiet = 500ms) {
    return ReadUntil([&] { return FOutstanding.size() > ACount; }, AQuiet);
  }

  void Note(const IMessagePtr& AMessage) {
    if (auto request = std::dynamic_pointer_cast<IRequestMessage>(AMessage)) {
      const TRequest key{request->GetPieceIndex(), request->GetOffset(), request->GetSize()};
      FRequests.push_back(key);
      FOutstanding.push_back(key);
    } else if (auto cancel = std::dynamic_pointer_cast<ICancelMessage>(AMessage)) {
      std::erase(FOutstanding, TRequest{cancel->GetPieceIndex(), cancel->GetOffset(), cancel->GetSize()});
    } else if (std::dynamic_pointer_cast<IInterestedMessage>(AMessage)) {
      FInterested = true;
    }
  }

  bool Asked(int32_t APiece) const {
    return std::any_of(FRequests.begin(), FRequests.end(), [&](const TRequest& A) { return A.Piece == APiece; });
  }

  // Answers the oldest outstanding requests with their blocks.
  void Answer(size_t ACount) {
    for (size_t i = 0; i < ACount && !FOutstanding.empty(); ++i) {
      const TRequest request = FOutstanding.front();
      FOutstanding.pop_front();
      FServed.push_back(request);
      const size_t at = static_cast<size_t>(request.Piece) * PieceLength + static_cast<size_t>(request.Offset);
      FPeer->Send(std::make_shared<TPieceMessage>(request.Piece, request.Offset,
                                                  Basic::TUniString(FContent.substr(at, static_cast<size_t>(request.Size)))));
    }
  }
};

TEST_F(SeedingRequestsTest, OutstandingRequestsStayWithinThePeersQueueDepthAndAreReplacedAsBlocksArrive) {
  Greet(10);
  SendAllPieces();
  Unchoke();
  ASSERT_TRUE(OutstandingAtLeast(10));
  EXPECT_FALSE(EverMoreThan(10)) << "the peer queues no more than 10";
  for (int32_t round = 0; round < 20; ++round) {
    Answer(3);
    ASSERT_TRUE(OutstandingAtLeast(10)) << "round " << round;
    EXPECT_EQ(FOutstanding.size(), 10u) << "round " << round;
  }
  EXPECT_FALSE(EverMoreThan(10));
  EXPECT_EQ(FRequests.size(), 10u + 20u * 3u);
}

// Without a queue depth a new peer gets the minimum window; a peer that delivers quickly gets more
// requests outstanding, up to the maximum.
TEST_F(SeedingRequestsTest, TheWindowStartsAtTheMinimumAndGrowsWithWhatThePeerDelivers) {
  Greet(0);
  SendAllPieces();
  Unchoke();
  const auto minimum = static_cast<size_t>(TRequestPolicy::MinRequestsPerPeer);
  ASSERT_TRUE(OutstandingAtLeast(minimum));
  EXPECT_FALSE(EverMoreThan(minimum));
  for (int32_t round = 0; round < 30 && FOutstanding.size() <= minimum; ++round) {
    Answer(FOutstanding.size());
    EverMoreThan(minimum, 100ms);
  }
  EXPECT_GT(FOutstanding.size(), minimum);
  EXPECT_LE(FOutstanding.size(), static_cast<size_t>(TRequestPolicy::MaxRequestsPerPeer));
}

// Blocks of pieces that never complete are no verified data: however fast a peer sends them, its window
// stays at the minimum (a peer that answers fast with junk must not get the largest window).
TEST_F(SeedingRequestsTest, BlocksOfPiecesThatNeverPassEarnNoLargerWindow) {
  Greet(0);
  SendAllPieces();
  Unchoke();
  const auto minimum = static_cast<size_t>(TRequestPolicy::MinRequestsPerPeer);
  ASSERT_TRUE(OutstandingAtLeast(minimum));
  const int32_t lastBlock = PieceLength - 16384;
  for (int32_t round = 0; round < 20; ++round) {
    // Every outstanding block but the last of its piece is answered.
    std::deque<TRequest> withheld;
    while (!FOutstanding.empty()) {
      if (FOutstanding.front().Offset == lastBlock) {
        withheld.push_back(FOutstanding.front());
        FOutstanding.pop_front();
      } else {
        Answer(1);
      }
    }
    FOutstanding = std::move(withheld);
    EverMoreThan(minimum, 100ms);
  }
  EXPECT_LE(FOutstanding.size(), minimum);
}

// A peer that had no piece when it connected may skip its bitfield and announce pieces as it gets them.
TEST_F(SeedingRequestsTest, APeerThatAnnouncesItsPiecesWithHavesAloneIsAskedForThem) {
  Greet(0);
  FPeer->Send(std::make_shared<THaveMessage>(7));
  FPeer->Send(std::make_shared<THaveMessage>(40));
  Unchoke();
  ASSERT_TRUE(OutstandingAtLeast(2 * BlocksPerPiece));
  EXPECT_FALSE(EverMoreThan(2 * BlocksPerPiece));
  EXPECT_TRUE(FInterested);
  std::set<int32_t> pieces;
  for (const TRequest& request : FRequests) pieces.insert(request.Piece);
  EXPECT_EQ(pieces, (std::set<int32_t>{7, 40}));
}

// A range that a player needs is asked for before anything else the peer has room for.
TEST_F(SeedingRequestsTest, ARequiredRangeIsRequestedBeforeTheRest) {
  Greet(0);
  SendAllPieces();
  Unchoke();
  ASSERT_TRUE(OutstandingAtLeast(static_cast<size_t>(TRequestPolicy::MinRequestsPerPeer)));
  const size_t before = FRequests.size();
  ASSERT_TRUE(FSeeding->GetItems().at(0)->Require(80LL * PieceLength + 1000, PieceLength));  // pieces 80 and 81
  // While it serves a required range the peer's window is short: it is refilled as blocks arrive.
  ASSERT_TRUE(ReadUntil([&] {
    Answer(FOutstanding.size());
    return FRequests.size() >= before + 2 * BlocksPerPiece;
  }));
  for (size_t i = before; i < before + 2 * BlocksPerPiece; ++i)
    EXPECT_TRUE(FRequests[i].Piece == 80 || FRequests[i].Piece == 81) << "request " << i << ": piece " << FRequests[i].Piece;
}


// The player requires its range again every few milliseconds while it waits. Each Require that queues
// something withdraws what is waiting to go out to every peer and plans again; a range required already
// must not: only the first call and a new range do.
TEST_F(SeedingRequestsTest, RequiringARequiredRangeAgainChangesNothing) {
  Greet(0);
  SendAllPieces();
  Unchoke();
  ASSERT_TRUE(OutstandingAtLeast(static_cast<size_t>(TRequestPolicy::MinRequestsPerPeer)));
  const ISeedingItemPtr item = FSeeding->GetItems().at(0);
  ASSERT_TRUE(item->Require(80LL * PieceLength, PieceLength));
  Answer(FOutstanding.size());
  ASSERT_TRUE(ReadUntil([&] { return Asked(80); }));
  int32_t replans = 0;
  for (int32_t i = 0; i < 100; ++i) {
    replans += item->Require(80LL * PieceLength, PieceLength) ? 1 : 0;
    Answer(1);
    ReadUntil([] { return false; }, 5ms);
  }
  EXPECT_EQ(replans, 0);
  EXPECT_TRUE(item->Require(90LL * PieceLength, PieceLength)) << "a new range is still queued";
}

// A seek: the player needs a second range while the first is still coming. The peer serves requests in the
// order they came, one block at a time, as slowly as the test likes; every block of the second range must
// be served before any further block of the first, whatever the first range had outstanding with the peer.
TEST_F(SeedingRequestsTest, ANewerRangeIsServedBeforeTheRestOfAnOlderOne) {
  Greet(0);
  SendAllPieces();
  Unchoke();
  ASSERT_TRUE(OutstandingAtLeast(static_cast<size_t>(TRequestPolicy::MinRequestsPerPeer)));
  const ISeedingItemPtr item = FSeeding->GetItems().at(0);
  ASSERT_TRUE(item->Require(20LL * PieceLength, 8LL * PieceLength));  // pieces 20 to 27
  ASSERT_TRUE(ReadUntil([&] { return Asked(20); }));
  Answer(FOutstanding.size());
  ASSERT_TRUE(ReadUntil([&] { return !FOutstanding.empty() && FOutstanding.back().Piece > 20; }));

  ASSERT_TRUE(item->Require(60LL * PieceLength, 2LL * PieceLength));  // pieces 60 and 61
  // Cancels go out before the new requests on the same connection: once the new range is asked for, the
  // outstanding list is what the peer would serve next.
  ASSERT_TRUE(ReadUntil([&] { return Asked(60); }));
  const size_t from = FServed.size();
  auto second = [](const TRequest& A) { return A.Piece == 60 || A.Piece == 61; };
  auto secondServed = [&] {
    return std::count_if(FServed.begin() + static_cast<ptrdiff_t>(from), FServed.end(), second) == 2 * BlocksPerPiece;
  };
  while (!secondServed()) {
    if (FOutstanding.empty()) {
      ASSERT_TRUE(ReadUntil([&] { return !FOutstanding.empty(); }));
    }
    Answer(1);
    ReadUntil([] { return false; }, 5ms);
  }
  for (size_t i = from; i < FServed.size(); ++i)
    EXPECT_TRUE(second(FServed[i])) << "block " << i - from << " served after the seek is of piece " << FServed[i].Piece;
  EXPECT_TRUE(TestSupport::Eventually([&] {
    const TBitField present = FSeeding->GetBitField();
    return present.Bits(60) && present.Bits(61);
  }));
}


// A piece that a player waits for comes from every peer that has it: with two seeders, each is asked for
// part of the first required piece rather than one of them for all of it.
TEST_F(SeedingRequestsTest, TheBlocksOfTheFirstRequiredPieceAreSpreadOverThePeersThatHaveIt) {
  Greet(0);
  SendAllPieces();
  Unchoke();
  std::unique_ptr<TRawPeer> other = Connect("127.0.0.4");
  ASSERT_TRUE(other);
  other->Send(std::make_shared<TExtensionMessage>(0, Basic::TUniString("d1:md11:ut_metadatai1eee")));
  other->Send(std::make_shared<TBitfieldMessage>(~TBitField(PiecesCount)));
  other->Send(std::make_shared<TUnchokeMessage>());
  ASSERT_TRUE(TestSupport::Eventually([&] { return FSeeding->GetPeersHave()[50] == 2; }));

  ASSERT_TRUE(FSeeding->GetItems().at(0)->Require(50LL * PieceLength, PieceLength));
  // Offsets of piece 50 asked of each peer since the Require.
  std::set<int32_t> asked[2];
  auto collect = [](TRawPeer& APeer, std::set<int32_t>& AOffsets) {
    while (IMessagePtr message = APeer.Receive(false, 100ms))
      if (auto request = std::dynamic_pointer_cast<IRequestMessage>(message); request && request->GetPieceIndex() == 50)
        AOffsets.insert(request->GetOffset());
  };
  auto whole = [&] {
    std::set<int32_t> all = asked[0];
    all.insert(asked[1].begin(), asked[1].end());
    return all.size() == static_cast<size_t>(BlocksPerPiece);
  };
  for (int32_t round = 0; round < 20 && !whole(); ++round) {
    collect(*FPeer, asked[0]);
    collect(*other, asked[1]);
  }
  ASSERT_TRUE(whole()) << "piece 50 was not asked for in full";
  EXPECT_FALSE(asked[0].empty()) << "the first peer was asked for none of piece 50";
  EXPECT_FALSE(asked[1].empty()) << "the second peer was asked for none of piece 50";
}

// A peer that sends every block of a piece that fails its hash check is banned at once: its connection is
// closed rather than asked for more of the same, and the log says why.
TEST_F(SeedingRequestsTest, APeerThatSendsAWrongPieceAloneIsBanned) {
  const TestSupport::TLogCapture log(Common::TLogCategory::Peer, Common::TLogLevel::Warning);
  Greet(0);
  SendAllPieces();
  Unchoke();
  ASSERT_TRUE(OutstandingAtLeast(static_cast<size_t>(BlocksPerPiece)));
  const int32_t piece = FRequests.front().Piece;
  ASSERT_TRUE(ReadUntil([&] {
    return std::count_if(FOutstanding.begin(), FOutstanding.end(), [&](const TRequest& A) { return A.Piece == piece; }) ==
           BlocksPerPiece;
  }));
  for (const TRequest& request : std::vector<TRequest>(FOutstanding.begin(), FOutstanding.end()))
    if (request.Piece == piece)
      FPeer->Send(std::make_shared<TPieceMessage>(request.Piece, request.Offset,
                                                  Basic::TUniString(std::string(static_cast<size_t>(request.Size), 'w'))));
  bool closed = false;
  try {
    for (int32_t i = 0; i < 2000 && FPeer->Receive(false, 3s); ++i) {
    }
  } catch (const std::runtime_error&) {
    closed = true;
  }
  EXPECT_TRUE(closed) << "the liar is still connected";
  EXPECT_EQ(FSeeding->GetHashErrorCount(), 1);
  EXPECT_TRUE(TestSupport::Eventually([&] { return FSeeding->GetPeersCount() == 0; }));
  EXPECT_TRUE(log.HasLineWith({"warning peer: peer ", " banned: it alone sent piece " + std::to_string(piece) +
                                                                   ", which failed its hash check"}));
}

}  // namespace

namespace {

// A liar shares pieces with an honest peer: it sends junk for half of each of its pieces and chokes, so the
// honest peer completes them. Those pieces fail; asked again from the honest peer they pass, which shows
// whose blocks were wrong: the liar is banned, and the honest peer, blamed for nothing, serves the rest.
TEST_F(SeedingRequestsTest, APeerThatSharedFailedPiecesWithALiarIsNotBlamed) {
  Greet(0);
  SendAllPieces();
  Unchoke();
  ASSERT_TRUE(OutstandingAtLeast(static_cast<size_t>(TRequestPolicy::MinRequestsPerPeer)));
  std::set<int32_t> shared;
  for (const TRequest& request : FOutstanding)
    if (request.Offset < PieceLength / 2) {
      shared.insert(request.Piece);
      FPeer->Send(std::make_shared<TPieceMessage>(request.Piece, request.Offset,
                                                  Basic::TUniString(std::string(static_cast<size_t>(request.Size), 'j'))));
    }
  FPeer->Send(std::make_shared<TChokeMessage>());
  ASSERT_GE(shared.size(), 3u);

  TRawPeer honest("127.0.0.4", EngineAddress, FEngine->GetListenPort());
  honest.Send(std::make_shared<THandshakeMessage>(FTorrent.MetaFile()->InfoHash(), Basic::TUniString::FromRandom(20),
                                                  true, false, true));
  ASSERT_TRUE(std::dynamic_pointer_cast<IHandshakeMessage>(honest.Receive(true)));
  honest.Send(std::make_shared<TBitfieldMessage>(~TBitField(PiecesCount)));
  honest.Send(std::make_shared<TUnchokeMessage>());
  // The last piece may complete the transfer with no message to the honest peer after it (it has every
  // piece, and we are no longer interested), so the state is looked at between short waits.
  for (int32_t silent = 0; !FSeeding->GetStates().Contains(ssCompleted);) {
    const IMessagePtr message = honest.Receive(false, 100ms);
    if (!message) {
      ASSERT_LT(++silent, 50) << "the honest peer was left waiting at " << FSeeding->GetPercentComplete() << "%";
      continue;
    }
    silent = 0;
    if (auto request = std::dynamic_pointer_cast<IRequestMessage>(message)) {
      const size_t at = static_cast<size_t>(request->GetPieceIndex()) * PieceLength + static_cast<size_t>(request->GetOffset());
      honest.Send(std::make_shared<TPieceMessage>(request->GetPieceIndex(), request->GetOffset(),
                                                  Basic::TUniString(FContent.substr(at, static_cast<size_t>(request->GetSize())))));
    }
  }
  EXPECT_EQ(FSeeding->GetHashErrorCount(), static_cast<int32_t>(shared.size()));
  bool liarClosed = false;
  try {
    while (FPeer->Receive(false, 3s)) {
    }
  } catch (const std::runtime_error&) {
    liarClosed = true;
  }
  EXPECT_TRUE(liarClosed) << "the liar is still connected";
  EXPECT_EQ(FSeeding->GetPeersCount(), 1);
}

}  // namespace

namespace {

// A torrent small enough to be in the end game from the start: every piece the peer has is asked for in
// full at once.
class SeedingEndGameRequestsTest : public SeedingRequestsTest {
protected:
  static constexpr int32_t SmallCount = TRequestPolicy::EndGamePieces / 2;
  SeedingEndGameRequestsTest() {
    FTorrent = TestSupport::TTorrentBuilder(PieceLength).AddFile(
        "data.bin", TestSupport::TTorrentBuilder::RandomContent(static_cast<size_t>(PieceLength) * SmallCount, 9));
    FContent = FTorrent.Content();
    FPiecesCount = SmallCount;
  }
};

// A seek in the end game: every piece is outstanding with the peer, which serves requests in the order they
// came. The requests of the other pieces are cancelled, so that the newly required piece is served first.
TEST_F(SeedingEndGameRequestsTest, ASeekInTheEndGameIsServedBeforeTheOtherPieces) {
  Greet(0);
  SendAllPieces();
  Unchoke();
  ASSERT_TRUE(OutstandingAtLeast(static_cast<size_t>(SmallCount * BlocksPerPiece)));
  Answer(BlocksPerPiece / 2);  // the peer has started on the first piece
  const int32_t sought = SmallCount - 2;
  ASSERT_TRUE(FSeeding->GetItems().at(0)->Require(static_cast<int64_t>(sought) * PieceLength, PieceLength));
  // Without the cancels only the end game's own re-requests would come, every few seconds.
  size_t read = 0;
  ASSERT_TRUE(ReadUntil([&] {
    return (!FOutstanding.empty() && FOutstanding.front().Piece == sought) ||
           ++read > static_cast<size_t>(2 * SmallCount * BlocksPerPiece);
  }) && read <= static_cast<size_t>(2 * SmallCount * BlocksPerPiece))
      << "the peer would serve piece " << FOutstanding.front().Piece << " first";
  const size_t from = FServed.size();
  auto soughtServed = [&] {
    return std::count_if(FServed.begin() + static_cast<ptrdiff_t>(from), FServed.end(),
                         [&](const TRequest& A) { return A.Piece == sought; }) == BlocksPerPiece;
  };
  while (!soughtServed()) {
    ASSERT_FALSE(FOutstanding.empty()) << "piece " << sought << " is not asked for in full";
    Answer(1);
    ReadUntil([] { return false; }, 5ms);
  }
  for (size_t i = from; i < FServed.size(); ++i)
    EXPECT_EQ(FServed[i].Piece, sought) << "block " << i - from << " served after the seek";
  EXPECT_TRUE(TestSupport::Eventually([&] { return FSeeding->GetBitField().Bits(sought); }));
  // The cancelled pieces are asked for again after it, and the download completes (a complete transfer may
  // close its connection to a seeder).
  try {
    for (int32_t round = 0; round < 1000 && !FSeeding->GetStates().Contains(ssCompleted); ++round) {
      Answer(FOutstanding.size());
      ReadUntil([] { return false; }, 20ms);
    }
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(FSeeding->GetStates().Contains(ssCompleted));
}

}  // namespace
