// The Fast extension against hand-driven peers on raw sockets, in both directions: how a downloading
// transfer takes have all, rejects, a choke that keeps its requests and the pieces allowed while choked; how
// a seeding one announces its pieces, serves the allowed-fast set while choking and rejects what it will not
// serve; and how malformed Fast messages end the connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Bittorrent.Extensions.h"
#include "Bittorrent.Fast.h"
#include "Bittorrent.MagnetLink.h"
#include "Bittorrent.Messages.h"
#include "Bittorrent.Seeding.h"
#include "Bittorrent.h"
#include "RawPeer.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using namespace std::chrono_literals;
using TestSupport::EngineAddress;
using TestSupport::TRawPeer;

namespace {

constexpr int32_t PieceLength = 65536;
constexpr int32_t PiecesCount = 32;

using TBlockKey = std::tuple<int32_t, int32_t, int32_t>;

class SeedingFastTest : public testing::Test {
protected:
  TestSupport::TTempDir FDir;
  TestSupport::TTorrentBuilder FTorrent = TestSupport::TTorrentBuilder(PieceLength).Name("clip").AddFile(
      "clip.bin", TestSupport::TTorrentBuilder::RandomContent(static_cast<size_t>(PieceLength) * PiecesCount, 5));
  std::shared_ptr<TBittorrent> FEngine;
  ISeedingPtr FSeeding;
  std::unique_ptr<TRawPeer> FPeer;

  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    FEngine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, EngineAddress);
    FEngine->Start();
  }

  void StartDownload() { FSeeding = FEngine->AddTorrent(FTorrent.MetaFile(), FDir.Path().string()); }

  // A seeding transfer whose data is on the disk, holding the pieces of AHave.
  void StartSeeding(const TBitField& AHave) {
    FTorrent.WriteFiles(FDir.Path() / "clip");
    const TSeedingStates states = AHave.CheckedCount() == AHave.Len() ? TSeedingStates{ssHaveMetadata, ssCompleted}
                                                                      : TSeedingStates{ssHaveMetadata};
    FSeeding = FEngine->AddTorrent(FTorrent.MetaFile(), FDir.Path().string(), AHave.ToUniString(), states, {}, "clip");
  }

  // A raw peer on ALocal that has shaken hands, setting the Fast bit when AFast; the engine's handshake is
  // checked for the bit.
  std::unique_ptr<TRawPeer> Connect(const char* ALocal, bool AFast = true) {
    auto peer = std::make_unique<TRawPeer>(ALocal, EngineAddress, FEngine->GetListenPort());
    peer->Send(std::make_shared<THandshakeMessage>(FTorrent.InfoHash(), Basic::TUniString::FromRandom(20), true, AFast, true));
    auto handshake = std::dynamic_pointer_cast<IHandshakeMessage>(peer->Receive(true));
    EXPECT_TRUE(handshake && handshake->GetSupportsFastPeer());
    return handshake ? std::move(peer) : nullptr;
  }

  // The next message that AMatch accepts, skipping every other; none when nothing comes within ATimeout.
  template <typename AKind>
  std::shared_ptr<AKind> Next(TRawPeer& APeer, const std::function<bool(const AKind&)>& AMatch = nullptr,
                              std::chrono::milliseconds ATimeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + ATimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      IMessagePtr message = APeer.Receive(false, left);
      if (!message) return nullptr;
      if (auto kind = std::dynamic_pointer_cast<AKind>(message); kind && (!AMatch || AMatch(*kind))) return kind;
    }
    return nullptr;
  }

  // Every message until nothing comes for AQuiet.
  std::vector<IMessagePtr> Drain(TRawPeer& APeer, std::chrono::milliseconds AQuiet = 700ms) {
    std::vector<IMessagePtr> messages;
    while (IMessagePtr message = APeer.Receive(false, AQuiet)) messages.push_back(message);
    return messages;
  }

  // Whether the engine closed the connection within ATimeout (every message before is skipped).
  static bool Closed(TRawPeer& APeer, std::chrono::milliseconds ATimeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + ATimeout;
    try {
      while (std::chrono::steady_clock::now() < deadline) APeer.Receive(false, 200ms);
    } catch (const std::exception&) {
      return true;
    }
    return false;
  }

  TBlockKey Key(const IRequestMessage& ARequest) const {
    return {ARequest.GetPieceIndex(), ARequest.GetOffset(), ARequest.GetSize()};
  }
  void SendBlock(TRawPeer& APeer, const TBlockKey& ABlock) {
    const auto [piece, offset, size] = ABlock;
    const std::string data = FTorrent.PieceData(piece).AsAnsiString().substr(static_cast<size_t>(offset), static_cast<size_t>(size));
    APeer.Send(std::make_shared<TPieceMessage>(piece, offset, Basic::TUniString(data)));
  }
};

// A downloading transfer tells a Fast peer it has nothing by have none, takes have all as every piece, and a
// rejected block is asked again at once, not after the request time-out.
TEST_F(SeedingFastTest, HaveAllIsEveryPieceAndARejectedBlockIsAskedAgainAtOnce) {
  StartDownload();
  FPeer = Connect(TestSupport::RawPeerAddress);
  ASSERT_TRUE(FPeer);
  FPeer->Send(std::make_shared<TExtensionMessage>(0, Basic::TUniString("d1:md11:ut_metadatai1ee4:reqqi4ee")));
  FPeer->Send(std::make_shared<THaveAllMessage>());
  bool haveNone = false;
  for (IMessagePtr message; !std::dynamic_pointer_cast<IInterestedMessage>(message);) {
    message = FPeer->Receive(false);
    ASSERT_TRUE(message) << "the transfer is not interested in a peer that has all";
    haveNone = haveNone || std::dynamic_pointer_cast<IHaveNoneMessage>(message) != nullptr;
    ASSERT_FALSE(std::dynamic_pointer_cast<IBitfieldMessage>(message)) << "an empty bitfield went to a Fast peer";
  }
  EXPECT_TRUE(haveNone);
  FPeer->Send(std::make_shared<TUnchokeMessage>());
  std::vector<TBlockKey> asked;
  while (asked.size() < 4) {
    auto request = Next<IRequestMessage>(*FPeer);
    ASSERT_TRUE(request) << "the transfer asked for " << asked.size() << " blocks of a peer that has all";
    asked.push_back(Key(*request));
  }
  const auto [piece, offset, size] = asked.front();
  const auto rejected = std::chrono::steady_clock::now();
  FPeer->Send(std::make_shared<TRejectRequestMessage>(piece, offset, size));
  auto again = Next<IRequestMessage>(*FPeer, [&](const IRequestMessage& A) { return Key(A) == asked.front(); }, 3s);
  ASSERT_TRUE(again) << "the rejected block was not asked again";
  EXPECT_LT(std::chrono::steady_clock::now() - rejected, 2s);
  EXPECT_EQ(FSeeding->GetPeersCount(), 1);
}

// Under the Fast extension a choke leaves our requests outstanding: the blocks the choking peer still sends
// are taken, and only what it rejects is asked again after the unchoke. While choked, the transfer asks for
// the pieces the peer allowed, and for no other.
TEST_F(SeedingFastTest, AChokeKeepsTheRequestsAndAllowedPiecesAreAskedWhileChoked) {
  StartDownload();
  FPeer = Connect(TestSupport::RawPeerAddress);
  ASSERT_TRUE(FPeer);
  FPeer->Send(std::make_shared<TExtensionMessage>(0, Basic::TUniString("d1:md11:ut_metadatai1ee4:reqqi6ee")));
  FPeer->Send(std::make_shared<THaveAllMessage>());
  FPeer->Send(std::make_shared<TUnchokeMessage>());
  std::vector<TBlockKey> asked;
  while (asked.size() < 6) {
    auto request = Next<IRequestMessage>(*FPeer);
    ASSERT_TRUE(request);
    asked.push_back(Key(*request));
  }
  FPeer->Send(std::make_shared<TChokeMessage>());
  SendBlock(*FPeer, asked[0]);
  for (size_t i = 1; i < asked.size(); ++i) {
    const auto [piece, offset, size] = asked[i];
    FPeer->Send(std::make_shared<TRejectRequestMessage>(piece, offset, size));
  }
  // Allowed while choked: a piece not yet asked.
  int32_t allowed = 0;
  while (std::any_of(asked.begin(), asked.end(), [&](const TBlockKey& A) { return std::get<0>(A) == allowed; })) ++allowed;
  FPeer->Send(std::make_shared<TAllowedFastMessage>(allowed));
  std::set<TBlockKey> whileChoked;
  for (const IMessagePtr& message : Drain(*FPeer)) {
    ASSERT_FALSE(std::dynamic_pointer_cast<ICancelMessage>(message)) << "a choke under Fast cancels nothing";
    if (auto request = std::dynamic_pointer_cast<IRequestMessage>(message)) {
      EXPECT_EQ(request->GetPieceIndex(), allowed) << "asked a choking peer for a piece it did not allow";
      whileChoked.insert(Key(*request));
    }
  }
  EXPECT_FALSE(whileChoked.empty()) << "the allowed piece was not asked for while choked";
  for (const TBlockKey& block : whileChoked) SendBlock(*FPeer, block);
  FPeer->Send(std::make_shared<TUnchokeMessage>());
  std::set<TBlockKey> afterUnchoke;
  for (const IMessagePtr& message : Drain(*FPeer))
    if (auto request = std::dynamic_pointer_cast<IRequestMessage>(message)) afterUnchoke.insert(Key(*request));
  EXPECT_FALSE(afterUnchoke.contains(asked[0])) << "the block that came during the choke was asked again";
  EXPECT_TRUE(afterUnchoke.contains(asked[1])) << "a rejected block was not asked again after the unchoke";
  EXPECT_EQ(FSeeding->GetPeersCount(), 1);
}

// A seeder announces its pieces by have all and the peer's allowed-fast set (the canonical one for its
// address) by allowed fast; while it chokes the peer it serves those pieces and rejects the rest.
TEST_F(SeedingFastTest, ASeederServesTheAllowedFastSetWhileChokingAndRejectsTheRest) {
  StartSeeding(~TBitField(PiecesCount));
  FPeer = Connect(TestSupport::RawPeerAddress);
  ASSERT_TRUE(FPeer);
  std::vector<int32_t> allowed;
  bool haveAll = false;
  for (const IMessagePtr& message : Drain(*FPeer)) {
    ASSERT_FALSE(std::dynamic_pointer_cast<IBitfieldMessage>(message)) << "a full bitfield went to a Fast peer";
    haveAll = haveAll || std::dynamic_pointer_cast<IHaveAllMessage>(message) != nullptr;
    if (auto fast = std::dynamic_pointer_cast<IAllowedFastMessage>(message)) allowed.push_back(fast->GetPieceIndex());
  }
  EXPECT_TRUE(haveAll);
  const std::vector<int32_t> canonical =
      AllowedFastSet(TestSupport::RawPeerAddress, FTorrent.InfoHash(), PiecesCount, AllowedFastCount);
  EXPECT_EQ(allowed, canonical);
  ASSERT_FALSE(canonical.empty());
  int32_t other = 0;
  while (std::find(canonical.begin(), canonical.end(), other) != canonical.end()) ++other;
  // Not interested, so still choked.
  FPeer->Send(std::make_shared<TRequestMessage>(other, 0, 16384));
  FPeer->Send(std::make_shared<TRequestMessage>(canonical[0], 16384, 16384));
  auto reject = Next<IRejectRequestMessage>(*FPeer);
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->GetPieceIndex(), other);
  auto piece = Next<IPieceMessage>(*FPeer);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->GetPieceIndex(), canonical[0]);
  EXPECT_EQ(piece->GetBlock(), FTorrent.PieceData(canonical[0]).Copy(16384, 16384));
}

// A partial seeder rejects a request for a piece it lacks and keeps the Fast peer; one that cancels a
// block still queued here gets a reject for it.
TEST_F(SeedingFastTest, APieceWeLackIsRejectedNotHeldAgainstTheFastPeer) {
  TBitField have = ~TBitField(PiecesCount);
  have.SetBits(3, false);
  StartSeeding(have);
  FPeer = Connect(TestSupport::RawPeerAddress);
  ASSERT_TRUE(FPeer);
  auto bitfield = Next<IBitfieldMessage>(*FPeer);
  ASSERT_TRUE(bitfield);
  EXPECT_FALSE(bitfield->GetBitfield().Bits(3));
  FPeer->Send(std::make_shared<TInterestedMessage>());
  ASSERT_TRUE(Next<IUnchokeMessage>(*FPeer));
  FPeer->Send(std::make_shared<TRequestMessage>(3, 0, 16384));
  auto reject = Next<IRejectRequestMessage>(*FPeer);
  ASSERT_TRUE(reject);
  EXPECT_EQ(std::make_tuple(reject->GetPieceIndex(), reject->GetOffset(), reject->GetSize()), std::make_tuple(3, 0, 16384));
  FPeer->Send(std::make_shared<TRequestMessage>(4, 0, 16384));
  ASSERT_TRUE(Next<IPieceMessage>(*FPeer));
  EXPECT_EQ(FSeeding->GetPeersCount(), 1);
}

// A peer that calls while the transfer checks its files learns every piece the check finds, in its bitfield
// or by haves after it, though it says nothing itself (a leecher waits for our pieces before it asks): the
// haves of the check's last pieces still go out once the transfer is complete. The transfer starts paused,
// which holds its check, so that the peer comes while it checks; the check goes on when the transfer resumes.
// A peer the transfer dialled before (heard of by local discovery, say), which the paused transfer lets go, is
// let go without holding up the passes of the peers after it.
TEST_F(SeedingFastTest, APeerThatCallsDuringTheCheckLearnsEveryPieceItFinds) {
  constexpr int32_t Pieces = 2000;
  const TestSupport::TTorrentBuilder torrent = TestSupport::TTorrentBuilder(16384).Name("clip").AddFile(
      "clip.bin", TestSupport::TTorrentBuilder::RandomContent(static_cast<size_t>(16384) * Pieces, 6));
  torrent.WriteFiles(FDir.Path() / "clip");
  FSeeding = FEngine->AddTorrent(torrent.MetaFile(), FDir.Path().string(), TBitField(Pieces).ToUniString(),
                                 TSeedingStates{ssHaveMetadata, ssDownloading, ssPaused}, {}, "clip");
  ASSERT_TRUE(TestSupport::Eventually([&] { return FSeeding->GetStates().Contains(ssChecking); }));
  TestSupport::TTempDir dialledDir;
  const auto dialled = std::make_shared<TBittorrent>(Basic::TUniString(), 0, "127.0.0.23");
  dialled->Start();
  dialled->AddTorrent(torrent.MetaFile(), dialledDir.Path().string());
  FEngine->AddPeer(FSeeding->GetInfoHash(), "127.0.0.23", dialled->GetListenPort(), Net::TIPVersion::IPv4);
  TRawPeer peer(TestSupport::RawPeerAddress, EngineAddress, FEngine->GetListenPort());
  peer.Send(std::make_shared<THandshakeMessage>(torrent.InfoHash(), Basic::TUniString::FromRandom(20), true, false, true));
  ASSERT_TRUE(peer.Receive(true));
  IMessagePtr greeting;  // the first word on our pieces, after the extension handshake and our DHT port
  do greeting = peer.Receive(false, 10s);
  while (std::dynamic_pointer_cast<IExtensionMessage>(greeting) || std::dynamic_pointer_cast<IPortMessage>(greeting));
  const auto bitfield = std::dynamic_pointer_cast<IBitfieldMessage>(greeting);
  ASSERT_TRUE(bitfield || std::dynamic_pointer_cast<IHaveNoneMessage>(greeting));
  ASSERT_EQ(bitfield ? bitfield->GetBitfield().CheckedCount() : 0, 0) << "the paused check went on";
  EXPECT_EQ(FSeeding->GetBitField().CheckedCount(), 0);
  ASSERT_TRUE(FSeeding->GetStates().Contains(ssChecking));
  TBitField known(Pieces);
  FSeeding->Resume();
  while (known.CheckedCount() < Pieces) {
    const IMessagePtr message = peer.Receive(false, 10s);
    if (!message) break;
    if (auto bitfield = std::dynamic_pointer_cast<IBitfieldMessage>(message)) known = ~(~known & ~bitfield->GetBitfield());
    if (auto have = std::dynamic_pointer_cast<IHaveMessage>(message)) known.SetBits(have->GetPieceIndex(), true);
  }
  EXPECT_EQ(known.CheckedCount(), Pieces);
  EXPECT_TRUE(FSeeding->GetStates().Contains(ssCompleted));
}

// Before the metadata is known a Fast peer is told we have nothing by have none; any other peer gets no
// announcement at all, since a bitfield's length would have to match the torrent's piece count.
TEST_F(SeedingFastTest, WithoutMetadataOnlyAFastPeerHearsHaveNone) {
  FSeeding = FEngine->AddMagnet(std::make_shared<TMagnetLink>("magnet:?xt=urn:btih:" + FTorrent.InfoHash().ToHexString()),
                                FDir.Path().string());
  for (const bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "Fast" : "not Fast");
    auto peer = Connect(fast ? "127.0.0.21" : "127.0.0.22", fast);
    ASSERT_TRUE(peer);
    bool haveNone = false;
    for (const IMessagePtr& message : Drain(*peer)) {
      EXPECT_FALSE(std::dynamic_pointer_cast<IBitfieldMessage>(message)) << "a bitfield went out without the metadata";
      haveNone = haveNone || std::dynamic_pointer_cast<IHaveNoneMessage>(message) != nullptr;
    }
    EXPECT_EQ(haveNone, fast);
  }
}

// Fast messages that the connection's state does not allow end it, as other protocol errors do; each case
// on a peer of its own address, since the failing one is black-listed.
TEST_F(SeedingFastTest, MalformedFastMessagesEndTheConnection) {
  StartDownload();
  struct TCase {
    const char* Name;
    const char* Address;
    bool Fast;
    std::vector<IMessagePtr> Messages;
  };
  const std::vector<TCase> cases = {
      {"allowed fast out of range", "127.0.0.14", true, {std::make_shared<TAllowedFastMessage>(PiecesCount)}},
      {"suggest piece out of range", "127.0.0.15", true, {std::make_shared<TSuggestPieceMessage>(-1)}},
      {"have all without the extension", "127.0.0.16", false, {std::make_shared<THaveAllMessage>()}},
      {"suggest without the extension", "127.0.0.17", false, {std::make_shared<TSuggestPieceMessage>(0)}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto peer = Connect(c.Address, c.Fast);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(TestSupport::Eventually([&] { return FSeeding->GetPeersCount() == 1; }));
    for (const IMessagePtr& message : c.Messages) peer->Send(message);
    EXPECT_TRUE(TestSupport::Eventually([&] { return FSeeding->GetPeersCount() == 0; }));
    EXPECT_TRUE(Closed(*peer));
  }
  // A well-formed peer is kept: the errors above were the messages', not the transfer's.
  FPeer = Connect(TestSupport::RawPeerAddress);
  ASSERT_TRUE(FPeer);
  FPeer->Send(std::make_shared<THaveAllMessage>());
  FPeer->Send(std::make_shared<TAllowedFastMessage>(PiecesCount - 1));
  FPeer->Send(std::make_shared<TSuggestPieceMessage>(2));
  EXPECT_FALSE(Closed(*FPeer, 1s));
}

}  // namespace
