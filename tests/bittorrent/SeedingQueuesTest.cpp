// The transfer's request and upload queues and its piece cache.
#include <gtest/gtest.h>

#include "Bittorrent.Peer.h"
#include "Bittorrent.Seeding.h"
#include "Common.ThreadPool.h"

using namespace Bittorrent;
using namespace std::chrono_literals;

namespace {

class SeedingQueuesTest : public testing::Test {
protected:
  Common::TThreadPool FPool{0, 1};
  // Peers that are never dialled: only their identity (address and port) matters here.
  IPeerPtr MakePeer(uint16_t APort) {
    return std::make_shared<TPeer>(FPool, TTcpConnectionFactory().CreateOutgoing({"127.0.0.1", APort}),
                                   Basic::TUniString::FromRandom(20), Basic::TUniString::FromRandom(20));
  }
  // Ports 7001 and 7002 make these distinct peers, because identity is address and port.
  IPeerPtr FPeerA = MakePeer(7001), FPeerB = MakePeer(7002);
  struct TCancelled {
    int32_t Piece, Offset, Size;
    // Holds the peer's hash code rather than the pointer, so records from different peer objects
    // for one address compare equal.
    int32_t Peer;
    bool operator==(const TCancelled&) const = default;
  };
  std::vector<TCancelled> FTimedOut, FCancelled;
  // The first callback is the one Timeout fires. The second is the one RemovePeer fires for each
  // cancelled block.
  TDownloadPieceQueue FQueue{
      [this](int32_t P, int32_t O, int32_t S, const IPeerPtr& APeer) { FTimedOut.push_back({P, O, S, APeer->GetHashCode()}); },
      [this](int32_t P, int32_t O, int32_t S, const IPeerPtr& APeer) { FCancelled.push_back({P, O, S, APeer->GetHashCode()}); }};
};

TEST_F(SeedingQueuesTest, ABlockIsRequestedOnceUntilItIsAnsweredOrTimesOut) {
  EXPECT_TRUE(FQueue.CanRequest(1, 0, 16384));
  FQueue.Add(1, 0, 16384, FPeerA);
  // A block is keyed by piece, offset and length together.
  EXPECT_FALSE(FQueue.CanRequest(1, 0, 16384));
  EXPECT_TRUE(FQueue.CanRequest(1, 0, 100)) << "another length is another block";
  // Adding a block that is already requested throws, even from another peer.
  EXPECT_THROW(FQueue.Add(1, 0, 16384, FPeerB), Basic::EAssertionFailed);
  EXPECT_TRUE(FQueue.IsRequestedFrom(1, 0, 16384, FPeerA));
  EXPECT_FALSE(FQueue.IsRequestedFrom(1, 0, 16384, FPeerB));
  FQueue.Add(1, 16384, 16384, FPeerB);

  FQueue.Timeout(Common::Now() + 5900ms);
  EXPECT_TRUE(FTimedOut.empty()) << "5 whole seconds are not yet a time-out";
  // Peer B's block is answered and removed, so at 6 s only peer A's block times out.
  FQueue.Remove(1, 16384, 16384);
  FQueue.Timeout(Common::Now() + 6s);
  EXPECT_EQ(FTimedOut, (std::vector<TCancelled>{{1, 0, 16384, FPeerA->GetHashCode()}}));
  // A timed-out block leaves the queue and can be requested again.
  EXPECT_TRUE(FQueue.CanRequest(1, 0, 16384));
  EXPECT_EQ(FQueue.Count(), 0u);
  // Timeouts report only through the first callback.
  EXPECT_TRUE(FCancelled.empty());
  // A block asked for after the queue emptied times out from its own request.
  FQueue.Add(2, 0, 16384, FPeerB);
  FQueue.Timeout(Common::Now() + 5900ms);
  EXPECT_EQ(FQueue.Count(), 1u);
  FQueue.Timeout(Common::Now() + 6s);
  EXPECT_EQ(FQueue.Count(), 0u);
  EXPECT_EQ(FTimedOut.size(), 2u);
}

TEST_F(SeedingQueuesTest, RemovingAPeerCancelsEachOfItsBlocksAndCountsPerPeer) {
  FQueue.Add(3, 0, 16384, FPeerA);
  FQueue.Add(3, 16384, 16384, FPeerB);
  FQueue.Add(4, 0, 16384, FPeerA);
  EXPECT_EQ(FQueue.CountFor(FPeerA), 2);
  // Another peer object for the same address and port is the same peer.
  FQueue.RemovePeer(MakePeer(7001));
  ASSERT_EQ(FCancelled.size(), 2u);
  EXPECT_EQ(FQueue.CountFor(FPeerA), 0);
  EXPECT_EQ(FQueue.CountFor(FPeerB), 1);
  // Peer B's block is still outstanding and blocks a new request.
  EXPECT_FALSE(FQueue.CanRequest(3, 16384, 16384));
}

TEST_F(SeedingQueuesTest, TheRequestQueueIsBoundedPerTorrent) {
  // Index i maps to piece i / 64, block i % 64, so 64 blocks of 16384 go in each piece until
  // MaxRequests blocks are queued.
  for (int32_t i = 0; i < static_cast<int32_t>(TDownloadPieceQueue::MaxRequests); ++i) FQueue.Add(i / 64, (i % 64) * 16384, 16384, FPeerA);
  // With the queue full, even a block never asked for cannot be requested.
  EXPECT_FALSE(FQueue.CanRequest(9999, 0, 16384));
  FQueue.Clear();
  EXPECT_TRUE(FQueue.CanRequest(9999, 0, 16384));
  EXPECT_TRUE(FCancelled.empty()) << "Clear reports nothing";
}

TEST_F(SeedingQueuesTest, UploadsServeAtMostEightBlocksOfTheFirstPieceAsked) {
  TUploadPieceQueue queue;
  std::vector<std::pair<int32_t, int32_t>> served;
  auto sender = [&](const IPeerPtr&, int32_t APiece, int32_t AOffset, int32_t) { served.emplace_back(APiece, AOffset); };
  queue.Add(5, 0, 16384, FPeerA);
  queue.Add(7, 0, 16384, FPeerA);
  queue.Add(5, 16384, 16384, FPeerB);
  queue.Add(5, 32768, 16384, FPeerA);
  EXPECT_EQ(queue.CountOf(FPeerA), 3u);
  EXPECT_EQ(queue.CountOf(MakePeer(7001)), 3u) << "another peer object for the same address and port is the same peer";
  // Serves only the first piece in the peer's queue, piece 5: offsets 0 and 32768. Peer B's block
  // at 16384 is not served to A.
  EXPECT_TRUE(queue.Process(FPeerA, sender));
  EXPECT_EQ(served, (std::vector<std::pair<int32_t, int32_t>>{{5, 0}, {5, 32768}})) << "piece 7 waits for the next sync";
  served.clear();
  EXPECT_TRUE(queue.Process(FPeerA, sender));
  EXPECT_EQ(served, (std::vector<std::pair<int32_t, int32_t>>{{7, 0}}));
  // Returns false once the peer has nothing left to serve.
  EXPECT_FALSE(queue.Process(FPeerA, sender));

  for (int32_t i = 0; i < 20; ++i) queue.Add(9, i * 16384, 16384, FPeerA);
  served.clear();
  queue.Process(FPeerA, sender);
  // 20 blocks of piece 9 are queued, but one pass serves 8.
  EXPECT_EQ(served.size(), 8u);
  // Block 8 is still queued, not served, so it is not new.
  EXPECT_FALSE(queue.IsNew(9, 8 * 16384, 16384, FPeerA));
  queue.CancelBlock(FPeerA, 9, 8 * 16384);
  EXPECT_TRUE(queue.IsNew(9, 8 * 16384, 16384, FPeerA));
  queue.RemovePeer(FPeerA);
  // Peer B's block of piece 5 at 16384 is the one left.
  EXPECT_EQ(queue.Count(), 1u) << "only peer B's block is left";
  EXPECT_EQ(queue.CountOf(FPeerA), 0u);
  EXPECT_FALSE(queue.Process(FPeerA, sender));
}

// The target follows what the peer took between two servings, whatever the clock's steps.
TEST(SeedingUploadPaceTest, APeersSendQueueIsToppedUpToWhatItTookInTwoPasses) {
  const Common::TTimePoint start = Common::Now();
  struct TCase {
    const char* Name;
    uint64_t SentBefore, SentAfter;
    std::chrono::milliseconds Elapsed;
    size_t Expected;
  };
  const TCase cases[] = {
      {"1 MB/s", 0, 1'000'000, 1000ms, 20'000},
      {"idle", 5'000, 5'000, 1000ms, 0},
      {"fast: the ceiling", 0, 1'000'000'000, 1000ms, TUploadPace::MaxTarget},
      {"its count went back (a new connection)", 900'000, 100, 1000ms, 0},
      {"served twice at one instant", 0, 1'000'000, 0ms, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh pace per case, because each serving becomes the baseline for the next.
    TUploadPace pace;
    EXPECT_EQ(pace.Target(c.SentBefore, start), 0u) << "nothing is known of a peer at its first serving";
    EXPECT_EQ(pace.Target(c.SentAfter, start + c.Elapsed), c.Expected);
  }
}

TEST_F(SeedingQueuesTest, ThePieceCacheReadsEachPieceOnceAndStaysBounded) {
  // Holds 3 * 1000 bytes, so three of the 1000-byte pieces below fit.
  TPieceCache cache(3 * 1000);
  std::vector<int32_t> reads;
  auto reader = [&](int32_t AIndex) -> IPiecePtr {
    reads.push_back(AIndex);
    return std::make_shared<TPiece>(AIndex, 1000, 0, Basic::TUniString(std::string(1000, 'x')));
  };
  // Eight gets of piece 1 call the reader once.
  for (int32_t burst = 0; burst < 8; ++burst) cache.Get(1, reader);
  EXPECT_EQ(reads, std::vector<int32_t>{1});
  cache.Get(2, reader);
  cache.Get(3, reader);
  cache.Get(1, reader);  // most recently used again
  cache.Get(4, reader);  // evicts 2, the least recently used
  EXPECT_EQ(cache.Count(), 3u);
  cache.Get(1, reader);
  cache.Get(2, reader);
  // Piece 1 was kept, since it was used more recently than 2, and piece 2 was evicted and read
  // again.
  EXPECT_EQ(reads, (std::vector<int32_t>{1, 2, 3, 4, 2}));
}

}  // namespace
