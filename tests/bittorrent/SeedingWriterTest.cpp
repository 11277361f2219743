// The piece writer's queue alone: how many writer jobs it asks for, what it holds, and that a deletion
// waits for the writes under way.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "Bittorrent.Piece.h"
#include "Bittorrent.Seeding.Writer.h"

using namespace Bittorrent;

namespace {

TPieceWriter::TWrite Complete(int32_t AIndex, int32_t ALength) {
  return {std::make_shared<TPiece>(AIndex, ALength, 0, Basic::TUniString(std::string(ALength, 'p'))), {}, nullptr, 0};
}

TEST(SeedingWriterTest, AtMostTwoJobsWriteAndTheQueuedBytesBoundWhatIsRequested) {
  TPieceWriter writer;
  constexpr int32_t Length = 8 * 1024 * 1024;
  EXPECT_TRUE(writer.Idle());
  EXPECT_TRUE(writer.Queue(Complete(1, Length), false)) << "the first job";
  EXPECT_TRUE(writer.Queue(Complete(2, Length), false)) << "the second job";
  EXPECT_FALSE(writer.Queue(Complete(3, Length), false)) << "two jobs at most";
  EXPECT_FALSE(writer.Full());
  EXPECT_FALSE(writer.Queue(Complete(4, Length), false));
  EXPECT_TRUE(writer.Full()) << "32 MiB wait for the disk";
  EXPECT_TRUE(writer.IsWriting(3));
  // The jobs take the pieces in order; a piece stays "writing" until it is finished.
  std::optional<TPieceWriter::TWrite> first = writer.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Piece->Index(), 1);
  writer.Finish(*first);
  EXPECT_FALSE(writer.IsWriting(1));
  EXPECT_FALSE(writer.Full());
  for (int32_t index : {2, 3, 4}) {
    std::optional<TPieceWriter::TWrite> next = writer.Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Piece->Index(), index);
    writer.Finish(*next);
  }
  EXPECT_TRUE(writer.Idle());
  // Both jobs end on the empty queue; the next piece starts a job again.
  EXPECT_FALSE(writer.Next());
  EXPECT_FALSE(writer.Next());
  EXPECT_TRUE(writer.Queue(Complete(5, Length), false));
}

TEST(SeedingWriterTest, SmallPiecesWaitForABatchAFlushOrAnUrgentPiece) {
  TPieceWriter writer;
  constexpr int32_t Length = 16 * 1024;
  constexpr int32_t PerBatch = static_cast<int32_t>(TPieceWriter::BatchBytes) / Length;
  EXPECT_FALSE(writer.Flush()) << "nothing queued";
  for (int32_t index = 0; index + 1 < PerBatch; ++index)
    EXPECT_FALSE(writer.Queue(Complete(index, Length), false)) << "piece " << index << " waits";
  EXPECT_TRUE(writer.IsWriting(0)) << "a waiting piece is not asked for again";
  EXPECT_TRUE(writer.Queue(Complete(PerBatch - 1, Length), false)) << "a whole batch starts a job";
  EXPECT_FALSE(writer.Flush()) << "a job runs";
  // The job takes all; the next small piece waits for the pass's flush, which starts one job.
  while (std::optional<TPieceWriter::TWrite> next = writer.Next()) writer.Finish(*next);
  EXPECT_FALSE(writer.Queue(Complete(100, Length), false));
  EXPECT_TRUE(writer.Flush());
  EXPECT_FALSE(writer.Flush()) << "one job is enough for a piece";
  EXPECT_FALSE(writer.Queue(Complete(101, Length), false)) << "the running job takes it";
  // An urgent piece starts the second job at once.
  EXPECT_TRUE(writer.Queue(Complete(102, Length), true));
  EXPECT_FALSE(writer.Queue(Complete(103, Length), true)) << "two jobs at most";
  for (int32_t index : {100, 101, 102, 103}) {
    std::optional<TPieceWriter::TWrite> next = writer.Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Piece->Index(), index);
    writer.Finish(*next);
  }
  EXPECT_TRUE(writer.Idle());
}

TEST(SeedingWriterTest, ADeletionDropsTheQueueAndWaitsForTheWriteUnderWay) {
  std::recursive_mutex lock;
  TPieceWriter writer;
  writer.Queue(Complete(1, 16), false);
  writer.Queue(Complete(2, 16), false);
  std::optional<TPieceWriter::TWrite> underWay;
  {
    std::lock_guard hold(lock);
    underWay = writer.Next();
  }
  std::thread job([&] {
    std::lock_guard hold(lock);  // taken while the deletion waits: the wait lets the lock go
    writer.Finish(*underWay);
  });
  {
    std::unique_lock hold(lock);
    writer.DropAndWait(hold);
    EXPECT_FALSE(writer.Next()) << "the queued piece was dropped";
  }
  job.join();
}

}  // namespace
