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
  EXPECT_TRUE(writer.Queue(Complete(1, Length))) << "the first job";
  EXPECT_TRUE(writer.Queue(Complete(2, Length))) << "the second job";
  EXPECT_FALSE(writer.Queue(Complete(3, Length))) << "two jobs at most";
  EXPECT_FALSE(writer.Full());
  EXPECT_FALSE(writer.Queue(Complete(4, Length)));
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
  EXPECT_TRUE(writer.Queue(Complete(5, Length)));
}

TEST(SeedingWriterTest, ADeletionDropsTheQueueAndWaitsForTheWriteUnderWay) {
  std::recursive_mutex lock;
  TPieceWriter writer;
  writer.Queue(Complete(1, 16));
  writer.Queue(Complete(2, 16));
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
