// A complete, restored transfer against a hand-driven peer on a raw socket: a piece whose file changed on the
// disk since it was saved is never uploaded, comments come only as the answer to our own request, within
// their bounds, however many a peer pushes, and a peer that asks without reading holds bounded memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "Bittorrent.Comment.h"
#include "Bittorrent.Extensions.h"
#include "Bittorrent.Messages.h"
#include "Bittorrent.Seeding.h"
#include "Bittorrent.Seeding.Uploads.h"
#include "Bittorrent.h"
#include "RawPeer.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using namespace std::chrono_literals;
using TestSupport::EngineAddress;
using TestSupport::TRawPeer;

namespace {

// ATag followed by the number, as comment texts that differ.
std::u16string Numbered(const std::u16string& ATag, size_t ANumber) {
  return ATag + Basic::TUniString(std::to_string(ANumber)).AsString();
}

class SeedingHostilePeerTest : public testing::Test {
protected:
  static constexpr int32_t PieceLength = 16384;
  TestSupport::TTempDir FDir;
  TestSupport::TTorrentBuilder FTorrent = TestSupport::TTorrentBuilder(PieceLength).Name("clip").AddFile(
      "clip.bin", TestSupport::TTorrentBuilder::RandomContent(4 * PieceLength, 9));
  std::shared_ptr<TBittorrent> FEngine;
  ISeedingPtr FSeeding;
  std::unique_ptr<TRawPeer> FPeer;
  std::map<std::string, uint8_t> FEngineIDs;  // the engine's extension identifiers

  void SetUp() override { ENTER_PRIVATE_NETWORK_OR_SKIP(); }

  std::filesystem::path DataFile() const { return FDir.Path() / "clip" / "clip.bin"; }

  // The data as an earlier session saved it complete, with ADamage applied to the file since.
  void Restore(const std::function<void()>& ADamage) {
    FTorrent.WriteFiles(FDir.Path() / "clip");
    ADamage();
    FEngine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, EngineAddress);
    FEngine->Start();
    const TBitField all = ~TBitField(FTorrent.PiecesCount());
    FSeeding = FEngine->AddTorrent(FTorrent.MetaFile(), FDir.Path().string(), all.ToUniString(),
                                   TSeedingStates{ssHaveMetadata, ssCompleted}, {}, "clip");
    FPeer = std::make_unique<TRawPeer>(TestSupport::RawPeerAddress, EngineAddress, FEngine->GetListenPort());
    FPeer->Send(std::make_shared<THandshakeMessage>(FTorrent.InfoHash(), Basic::TUniString::FromRandom(20), true, false, true));
    ASSERT_TRUE(std::dynamic_pointer_cast<IHandshakeMessage>(FPeer->Receive(true)));
    const auto greeting = Next<IExtensionMessage>([](const IExtensionMessage& AMessage) {
      return std::dynamic_pointer_cast<IExtensionHandshake>(AMessage.GetExtension()) != nullptr;
    });
    ASSERT_TRUE(greeting);
    FEngineIDs = std::dynamic_pointer_cast<IExtensionHandshake>(greeting->GetExtension())->GetSupports();
  }

  // The next message of the kind that AMatch accepts, skipping every other; none when nothing comes.
  template <typename AKind>
  std::shared_ptr<AKind> Next(const std::function<bool(const AKind&)>& AMatch = nullptr) {
    return NextOf<AKind>(*FPeer, AMatch);
  }
  template <typename AKind>
  static std::shared_ptr<AKind> NextOf(TRawPeer& APeer, const std::function<bool(const AKind&)>& AMatch = nullptr) {
    for (IMessagePtr message; (message = APeer.Receive(false));)
      if (auto kind = std::dynamic_pointer_cast<AKind>(message); kind && (!AMatch || AMatch(*kind))) return kind;
    return nullptr;
  }

  // Messages are handled in the order they come: once the answer to a metadata request arrives, everything
  // sent before it has been handled.
  void Barrier() {
    FPeer->SendExtension(FEngineIDs.at(TExtensionMetadata::ClassSupportName),
                         std::make_shared<TExtensionMetadata>(TMetadataMessageType::Request, 0));
    ASSERT_TRUE(FPeer->ReceiveMetadata());
  }

  // Our extension table, without ut_comment.
  void AnnounceMetadataOnly() {
    FPeer->SendExtension(0, std::make_shared<TExtensionHandshake>(Basic::TUniString("d1:md11:ut_metadatai1eee")));
  }

  void SendComments(const std::vector<IExtensionCommentItemPtr>& AComments) {
    FPeer->SendExtension(FEngineIDs.at(TExtensionComment::ClassSupportName), std::make_shared<TExtensionComment>(AComments));
  }
};

// A piece replaced by zeros of the same size keeps the file's size, so the restore trusts it; its first
// upload checks it, drops it and serves the next request.
TEST_F(SeedingHostilePeerTest, APieceDamagedOnTheDiskIsNeverUploaded) {
  Restore([&] {
    std::fstream file(DataFile(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(PieceLength);
    const std::string zeros(PieceLength, '\0');
    file.write(zeros.data(), PieceLength);
  });
  FPeer->Send(std::make_shared<TInterestedMessage>());
  ASSERT_TRUE(Next<IUnchokeMessage>());
  FPeer->Send(std::make_shared<TRequestMessage>(1, 0, PieceLength));
  FPeer->Send(std::make_shared<TRequestMessage>(2, 0, PieceLength));
  const auto piece = Next<IPieceMessage>();
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->GetPieceIndex(), 2) << "the damaged piece went out";
  EXPECT_EQ(piece->GetBlock(), FTorrent.PieceData(2));
  const TBitField have = FSeeding->GetBitField();
  EXPECT_FALSE(have.Bits(1));
  EXPECT_TRUE(have.Bits(0) && have.Bits(2) && have.Bits(3));
  EXPECT_FALSE(FSeeding->GetStates().Contains(ssCompleted));
  // The peer, told of the piece before, may ask again: it is not dropped for that.
  FPeer->Send(std::make_shared<TRequestMessage>(1, 0, PieceLength));
  AnnounceMetadataOnly();
  Barrier();
  EXPECT_EQ(FSeeding->GetPeersCount(), 1);
}

TEST_F(SeedingHostilePeerTest, CommentsComeOnlyAsTheAnswerToOurRequestWithinTheirBounds) {
  Restore([] {});
  // Comments AFirst… of ages AFirst… seconds.
  auto comments = [](size_t AFirst, size_t ACount, const std::u16string& ATag) {
    std::vector<IExtensionCommentItemPtr> items;
    for (size_t i = AFirst; i < AFirst + ACount; ++i)
      items.push_back(std::make_shared<TExtensionCommentItem>(u"", Numbered(ATag, i), 3, static_cast<uint32_t>(i)));
    return items;
  };
  // A peer that does not speak ut_comment is never asked; what it pushes is dropped.
  AnnounceMetadataOnly();
  for (size_t burst = 0; burst < 50; ++burst) SendComments(comments(burst * 100, 100, u"pushed "));
  Barrier();
  EXPECT_EQ(FSeeding->GetCommentsCount(), 0);

  // Once it speaks ut_comment it is asked; its answer counts once, its newest comments only.
  FPeer->SendExtension(0, std::make_shared<TExtensionHandshake>(u"raw", 6881, 0));
  const auto request = Next<IExtensionMessage>([](const IExtensionMessage& AMessage) {
    const auto comment = std::dynamic_pointer_cast<IExtensionComment>(AMessage.GetExtension());
    return comment && comment->GetMessageType() == TCommentMessageType::Request;
  });
  ASSERT_TRUE(request);
  SendComments(comments(0, 1000, u"answer "));
  SendComments(comments(0, 1000, u"again "));
  Barrier();
  const std::vector<ICommentPtr> kept = FSeeding->GetComments();
  ASSERT_EQ(kept.size(), TCommentExchange::MaxPerAnswer);
  std::set<std::u16string> texts;
  for (const ICommentPtr& comment : kept) texts.insert(comment->GetText());
  for (size_t i = 0; i < TCommentExchange::MaxPerAnswer; ++i)
    EXPECT_TRUE(texts.contains(Numbered(u"answer ", i))) << i << ": the newest are kept";
}

// A peer that asks for far more blocks than it reads holds no more of ours than its bounds: the requests
// queued for it, and its send queue, which the upload pace tops up to what it took (nothing here) plus one
// serving of the queue. Sampled while its requests keep coming in.
TEST_F(SeedingHostilePeerTest, APeerThatRequestsWithoutReadingHoldsNoMoreThanItsBounds) {
  Restore([] {});
  FPeer->Send(std::make_shared<TInterestedMessage>());
  ASSERT_TRUE(Next<IUnchokeMessage>());
  // Requests of each length are distinct blocks: four times the bound, some 64 MiB of blocks asked for.
  const int32_t asked = 4 * TExtensionHandshake::OurRequestQueueSize;
  for (int32_t i = 0; i < asked; ++i)
    FPeer->Send(std::make_shared<TRequestMessage>(i % 4, 0, PieceLength - i / 4));
  constexpr size_t PieceMessageHeader = 13;  // length, identifier, index and offset
  const size_t queuedBound =
      TUploadPace::MaxTarget + TUploadPieceQueue::MaxServedPerCall * (PieceLength + PieceMessageHeader);
  TUploadBacklog most;
  for (int sample = 0; sample < 200; ++sample) {
    const TUploadBacklog backlog = FSeeding->GetUploadBacklog();
    most.MostRequestsOfAPeer = std::max(most.MostRequestsOfAPeer, backlog.MostRequestsOfAPeer);
    most.MostQueuedBytesOfAPeer = std::max(most.MostQueuedBytesOfAPeer, backlog.MostQueuedBytesOfAPeer);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(most.MostRequestsOfAPeer, static_cast<size_t>(TExtensionHandshake::OurRequestQueueSize));
  EXPECT_LE(most.MostQueuedBytesOfAPeer, queuedBound);
}

// Peers that ask without reading hold no thread of ours: while the blocks they asked for wait for their
// sockets, what they send is still handled (their cancels empty their part of the upload queue), and a peer
// that reads meanwhile is served what it asks for.
TEST_F(SeedingHostilePeerTest, PeersThatStopReadingAreStillHeardAndOthersServed) {
  Restore([] {});
  FPeer->Send(std::make_shared<TInterestedMessage>());
  ASSERT_TRUE(Next<IUnchokeMessage>());
  constexpr int Stalled = 50;
  constexpr int SmallReceiveBuffer = 4096;
  const int32_t asked = TExtensionHandshake::OurRequestQueueSize;
  std::vector<std::unique_ptr<TRawPeer>> stalled;
  for (int i = 0; i < Stalled; ++i) {
    auto peer = std::make_unique<TRawPeer>(TestSupport::RawPeerAddress, EngineAddress, FEngine->GetListenPort(),
                                           SmallReceiveBuffer);
    peer->Send(std::make_shared<THandshakeMessage>(FTorrent.InfoHash(), Basic::TUniString::FromRandom(20), true, false, true));
    ASSERT_TRUE(std::dynamic_pointer_cast<IHandshakeMessage>(peer->Receive(true)));
    peer->Send(std::make_shared<TInterestedMessage>());
    ASSERT_TRUE(NextOf<IUnchokeMessage>(*peer)) << "peer " << i;
    // Distinct blocks (each length is one), some 16 MiB of them: far more than its socket takes.
    for (int32_t r = 0; r < asked; ++r) peer->Send(std::make_shared<TRequestMessage>(r % 4, 0, PieceLength - r / 4));
    stalled.push_back(std::move(peer));
  }
  // A cancel drops every request of its block, whatever the length.
  for (const auto& peer : stalled)
    for (int32_t piece = 0; piece < 4; ++piece) peer->Send(std::make_shared<TCancelMessage>(piece, 0, PieceLength));
  for (int32_t piece = 0; piece < 4; ++piece) FPeer->Send(std::make_shared<TRequestMessage>(piece, 0, PieceLength));
  std::set<int32_t> served;
  for (int i = 0; i < 4; ++i)
    if (const auto block = Next<IPieceMessage>()) {
      EXPECT_EQ(block->GetBlock(), FTorrent.PieceData(block->GetPieceIndex()));
      served.insert(block->GetPieceIndex());
    }
  EXPECT_EQ(served.size(), 4u) << "the reading peer was served";
  // The cancels were read although none of the stalled peers reads what it is sent.
  TUploadBacklog backlog;
  for (int wait = 0; wait < 1000 && (backlog = FSeeding->GetUploadBacklog()).Requests > 0; ++wait)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(backlog.Requests, 0u);
  EXPECT_EQ(FSeeding->GetPeersCount(), Stalled + 1);
}

// The torrent's own comments are bounded too: the newest stay, whatever the saved list held.
TEST_F(SeedingHostilePeerTest, ASavedListLongerThanTheBoundKeepsItsNewest) {
  FTorrent.WriteFiles(FDir.Path() / "clip");
  const auto now = std::chrono::system_clock::now();
  std::vector<ICommentPtr> saved;
  for (size_t i = 0; i < 3 * TSeeding::MaxComments; ++i)
    saved.push_back(std::make_shared<TComment>(4, Numbered(u"saved ", i), now - std::chrono::hours(i)));
  auto engine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, EngineAddress);
  ISeedingPtr seeding = engine->AddTorrent(FTorrent.MetaFile(), FDir.Path().string(), {}, {ssHaveMetadata}, saved, "");
  const std::vector<ICommentPtr> kept = seeding->GetComments();
  ASSERT_EQ(kept.size(), TSeeding::MaxComments);
  for (const ICommentPtr& comment : kept) EXPECT_GT(comment->GetTimeStamp(), now - std::chrono::hours(TSeeding::MaxComments));
  seeding->AddComment(5, u"mine");
  EXPECT_EQ(seeding->GetCommentsCount(), static_cast<int32_t>(TSeeding::MaxComments));
}

}  // namespace
