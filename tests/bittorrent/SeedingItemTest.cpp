// A seeding item over a small in-memory torrent: the handlers stand in for the transfer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Bittorrent.SeedingItem.h"

using namespace Bittorrent;

namespace {

// All piece arithmetic in this file uses this length: with TotalSize 100 the torrent has pieces
// 0..6, and piece 6 is 100 - 96 = 4 bytes long.
constexpr int32_t PieceLength = 16;

class TTestFileItem : public IFileItem {
public:
  TTestFileItem(std::string APath, uint64_t AOffset, uint64_t ASize) : FPath(std::move(APath)), FOffset(AOffset), FSize(ASize) {}
  const std::string& FilePath() const override { return FPath; }
  uint64_t FileSize() const override { return FSize; }
  uint64_t FileOffset() const override { return FOffset; }
  int32_t FirstPiece() const override { return static_cast<int32_t>(FOffset / PieceLength); }
  // The end is (offset + size) / 16. Offset 20 with size 50 gives 70 / 16 = 4. Offset 64 with size
  // 32 gives 96 / 16 = 6, which is the piece after the one holding its last byte.
  int32_t LastPiece() const override { return static_cast<int32_t>((FOffset + FSize) / PieceLength); }
  int32_t PieceSpan() const override { return LastPiece() - FirstPiece(); }
  bool IsPad() const override { return false; }

private:
  std::string FPath;
  uint64_t FOffset, FSize;
};

// A torrent of 100 bytes (pieces 0..6, the last one 4 bytes long) whose byte i is i.
class SeedingItemTest : public testing::Test {
protected:
  static constexpr int32_t TotalSize = 100;
  // Holds one bit per piece. The handlers read it at call time, so a test can change it after
  // MakeItem.
  TBitField FPresent{7};
  // Adding ssCompleted makes the item treat every range as loaded, whatever FPresent says.
  TSeedingStates FStates{ssHaveMetadata};
  bool FFileExists = true;
  // Records every call that reaches the Require handler. An entry missing here means the item
  // refused the call itself.
  std::vector<std::pair<int64_t, int64_t>> FRequired;
  std::vector<TFilePriority> FPriorityChanges;

  // The handlers capture this, so the item sees later changes to the fixture's fields and must not
  // outlive the fixture.
  std::shared_ptr<TSeedingItem> MakeItem(uint64_t AOffset, uint64_t ASize, std::string APath = "dir/sub/file.bin") {
    TSeedingItem::THandlers handlers{
        .GetBitField = [this](const std::function<void(const TBitField&)>& AUse) { AUse(FPresent); },
        .GetFileExists = [this](const ISeedingItem&, const std::function<void(bool)>& AUse) { AUse(FFileExists); },
        .GetStates = [this](const ISeedingItem&) { return FStates; },
        .Require =
            [this](const ISeedingItem&, int64_t AOffset, int64_t ALength) {
              // The handler always accepts, so a false result from Require in a test comes from
              // the item.
              FRequired.emplace_back(AOffset, ALength);
              return true;
            },
        .PriorityChange = [this](const ISeedingItem&, TFilePriority APriority) { FPriorityChanges.push_back(APriority); },
        .Read = [this](const ISeedingItem&, int32_t AFirst, int32_t ALast) { return ReadPieces(AFirst, ALast); },
    };
    // "/data/torrent" is the root that GetFullPath joins with the item's relative path.
    return std::make_shared<TSeedingItem>(std::make_shared<const std::string>("/data/torrent"),
                                          std::make_shared<TTestFileItem>(std::move(APath), AOffset, ASize), PieceLength,
                                          std::make_shared<const TSeedingItem::THandlers>(std::move(handlers)));
  }

  // Only sets bits. Tests clear them by assigning a fresh TBitField(7).
  void SetPresent(std::initializer_list<int32_t> APieces) {
    for (int32_t piece : APieces) FPresent.SetBits(piece, true);
  }

  // Returns the run of present pieces starting at AFirst and stops at the first missing one. If
  // AFirst itself is missing, the vector is empty.
  std::vector<IPiecePtr> ReadPieces(int32_t AFirst, int32_t ALast) const {
    std::vector<IPiecePtr> pieces;
    for (int32_t index = AFirst; index <= ALast && FPresent.Bits(index); ++index) {
      // Shortens only the last piece: for index 6, min(16, 100 - 96) = 4, so bytes 96..99.
      int32_t length = std::min(PieceLength, TotalSize - index * PieceLength);
      std::string bytes;
      for (int32_t i = 0; i < length; ++i) bytes += static_cast<char>(index * PieceLength + i);
      pieces.push_back(std::make_shared<TPiece>(index, length, 0, Basic::TUniString(bytes)));
    }
    return pieces;
  }

  // Builds the expected content, which relies on torrent byte i holding the value i.
  static std::vector<uint8_t> Bytes(int32_t AFrom, int32_t ACount) {
    std::vector<uint8_t> bytes;
    for (int32_t i = 0; i < ACount; ++i) bytes.push_back(static_cast<uint8_t>(AFrom + i));
    return bytes;
  }
};

TEST_F(SeedingItemTest, PathsAndFolders) {
  auto item = MakeItem(0, 10);
  EXPECT_EQ(item->GetFullPath(), "/data/torrent/dir/sub/file.bin");
  EXPECT_EQ(item->GetFolder(), "dir/sub");
  // A path with no directory part has an empty folder.
  EXPECT_EQ(MakeItem(0, 10, "top.bin")->GetFolder(), "");
  EXPECT_EQ(item->GetPriority(), fpNormal);
}

TEST_F(SeedingItemTest, ReadCopiesAcrossPiecesFromTheMiddleOfAPiece) {
  // File byte 5 is torrent byte 25, so 40 bytes cover torrent bytes 25..64, from the middle of
  // piece 1 into piece 4.
  auto item = MakeItem(20, 50);  // bytes 20..69: pieces 1..4
  SetPresent({1, 2, 3, 4});
  // Filling with 0xEE makes any byte the read skipped show up in the comparison.
  std::vector<uint8_t> buffer(40, 0xEE);
  ASSERT_EQ(item->Read(buffer.data(), 5, 40), 40);
  EXPECT_EQ(buffer, Bytes(25, 40));
}

TEST_F(SeedingItemTest, ReadStopsAtTheFileEndAndAtTheFirstMissingPiece) {
  auto item = MakeItem(20, 50);
  SetPresent({1, 2, 3, 4});
  std::vector<uint8_t> buffer(64);
  // Offset 50 equals the file size.
  EXPECT_EQ(item->Read(buffer.data(), 50, 10), 0) << "at the file's end";
  // 40 + 64 goes past the size of 50, so only file bytes 40..49 are read, which are torrent bytes
  // 60..69.
  ASSERT_EQ(item->Read(buffer.data(), 40, 64), 10) << "past the end: only up to the end";
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 10), Bytes(60, 10));

  FPresent = TBitField(7);
  SetPresent({3, 4});
  EXPECT_EQ(item->Read(buffer.data(), 0, 40), 0) << "the first needed piece is missing";
  FPresent.SetBits(1, true);
  // Piece 1 holds torrent bytes 16..31, which are file bytes 0..11, so 12 bytes are read.
  EXPECT_EQ(item->Read(buffer.data(), 0, 40), 12) << "up to the missing piece 2";
  item->SetPriority(fpSkip);
  // With skip priority nothing is read, even though piece 1 is present.
  EXPECT_EQ(item->Read(buffer.data(), 0, 4), 0);
}

TEST_F(SeedingItemTest, IsLoadedTestsEveryPieceOfTheRange) {
  auto item = MakeItem(20, 50);
  SetPresent({1});
  EXPECT_TRUE(item->IsLoaded(0, 12));   // bytes 20..31: piece 1
  EXPECT_FALSE(item->IsLoaded(11, 2));  // bytes 31..32: pieces 1 and 2, the second missing
  EXPECT_TRUE(item->IsLoaded(40, 0)) << "an empty range of an existing file";
  // Only piece 1's bit is set, but the completed state covers the whole range.
  FStates = TSeedingStates{ssHaveMetadata, ssCompleted};
  EXPECT_TRUE(item->IsLoaded(0, 50));
  FFileExists = false;
  // A file missing from disk is not loaded, even for an empty range.
  EXPECT_FALSE(item->IsLoaded(0, 0));
  // 40 + 11 = 51 exceeds the size of 50. Offset 51 fails in the same way, even with length 0.
  EXPECT_THROW(item->IsLoaded(40, 11), Basic::EAssertionFailed);
  EXPECT_THROW(item->IsLoaded(51, 0), Basic::EAssertionFailed);
}

TEST_F(SeedingItemTest, SkippedItemsNeitherExistNorRequire) {
  auto item = MakeItem(20, 50);
  EXPECT_TRUE(item->GetIsExists());
  EXPECT_TRUE(item->Require(10, 5));
  item->SetPriority(fpSkip);
  EXPECT_FALSE(item->GetIsExists()) << "even though the file is on disk";
  // The refusal never reaches the handler: FRequired keeps only the first call.
  EXPECT_FALSE(item->Require(10, 5));
  item->SetPriority(fpSkip);
  EXPECT_EQ(FRequired, (std::vector<std::pair<int64_t, int64_t>>{{10, 5}}));
  EXPECT_EQ(FPriorityChanges, (std::vector<TFilePriority>{fpSkip, fpSkip})) << "unchanged values are reported too";
  // 45 + 10 = 55 exceeds the file size of 50.
  EXPECT_THROW(item->Require(45, 10), Basic::EAssertionFailed);
}

TEST_F(SeedingItemTest, PercentCompleteCountsThePiecesHoldingTheFile) {
  // Offset 20 with size 50 spans bytes 20..69, which are pieces 1..4, and 2 of them are present,
  // giving 50. Offset 64 with size 36 spans pieces 4..6, and 2 of 3 are present.
  const struct { uint64_t Offset, Size; std::initializer_list<int32_t> Present; double Percent; } cases[] = {
      {18, 10, {1}, 100.0},      // inside one piece
      {18, 10, {}, 0.0},
      {20, 50, {1, 2}, 50.0},    // pieces 1..4
      {64, 32, {4, 5}, 100.0},   // the last file, ending on a piece boundary
      {64, 36, {4, 5}, 200.0 / 3},
      {30, 0, {}, 100.0},        // an empty file has nothing missing
  };
  for (const auto& c : cases) {
    // Resets the bits, since SetPresent never clears any.
    FPresent = TBitField(7);
    SetPresent(c.Present);
    EXPECT_DOUBLE_EQ(MakeItem(c.Offset, c.Size)->GetPercentComplete(), c.Percent) << c.Offset << "+" << c.Size;
  }
}

}  // namespace
