/*
 * Exercises TPiece, which collects a piece's blocks at block-aligned offsets, splits a piece
 * length into blocks, and refuses bad blocks with typed exceptions carrying fixed messages. Each
 * test builds a piece from its first block, adds blocks through AddBlock, and checks IsCompleted,
 * ContainsBlock and Data. Once complete, the piece keeps its assembled bytes and drops its blocks.
 */
#include <gtest/gtest.h>

#include "Bittorrent.Piece.h"
#include "TestSupport.h"

using Basic::TUniString;
using Bittorrent::BlockSize;
using Bittorrent::TBlock;
using Bittorrent::TPiece;
using TestSupport::MessageOf;

namespace {

// Bytes of one value per block make it visible in the assembled data which block landed where.
TUniString Filled(uint8_t AByte, int32_t ALen) { return TUniString::Create(AByte, ALen); }

}  // namespace

TEST(Piece, ListsBlocksWithAShortLastOne) {
  // 40000 = 2 * 16384 + 7232, so two full blocks are followed by a short one of 7232 bytes.
  EXPECT_EQ(TPiece::ListBlocks(40000), (std::vector<TBlock>{{0, 16384}, {16384, 16384}, {32768, 7232}}));
  EXPECT_EQ(TPiece::ListBlocks(16384), (std::vector<TBlock>{{0, 16384}}));
  EXPECT_EQ(TPiece::ListBlocks(1), (std::vector<TBlock>{{0, 1}}));
  EXPECT_EQ(TPiece::ListBlocks(32768).size(), 2u);
  EXPECT_THROW(TPiece::ListBlocks(0), Basic::EAssertionFailed);
  EXPECT_THROW(TPiece::EnumBlocks(10, nullptr), Basic::EAssertionFailed);

  // The arguments are index, piece length, offset of the first block and its bytes; the member
  // ListBlocks follows the length alone, not what has arrived.
  TPiece piece(3, 40000, 0, Filled(1, 100));
  EXPECT_EQ(piece.ListBlocks(), TPiece::ListBlocks(40000));
}

TEST(Piece, AssemblesBlocksInAnyOrder) {
  for (const bool reversed : {false, true}) {
    // The reversed pass adds the second block first, so the data layout must not depend on arrival
    // order.
    const int32_t first = reversed ? BlockSize : 0;
    const int32_t second = reversed ? 0 : BlockSize;
    TPiece piece(7, 2 * BlockSize, first, Filled(static_cast<uint8_t>(first ? 'b' : 'a'), BlockSize));
    EXPECT_FALSE(piece.IsCompleted());
    EXPECT_THROW(piece.Data(), Basic::EAssertionFailed);
    EXPECT_TRUE(piece.ContainsBlock(first));
    EXPECT_FALSE(piece.ContainsBlock(second));
    piece.AddBlock(second, Filled(static_cast<uint8_t>(second ? 'b' : 'a'), BlockSize));
    ASSERT_TRUE(piece.IsCompleted());
    EXPECT_EQ(piece.Data(), Filled('a', BlockSize) + Filled('b', BlockSize));
    // The blocks are gone once assembled; the piece stays complete and its bytes stay.
    EXPECT_FALSE(piece.ContainsBlock(0));
    EXPECT_FALSE(piece.ContainsBlock(BlockSize));
    EXPECT_TRUE(piece.IsCompleted());
    EXPECT_EQ(piece.Data().Len(), 2 * BlockSize);
    EXPECT_EQ(piece.Index(), 7);
  }
}

TEST(Piece, OneBlockWithAllBytesIsComplete) {
  TPiece piece(0, 10, 0, TUniString("0123456789"));
  EXPECT_TRUE(piece.IsCompleted());
  EXPECT_EQ(piece.Data(), TUniString("0123456789"));
  // A first block must be neither empty nor longer than the piece.
  EXPECT_THROW(TPiece(0, 10, 0, TUniString()), Basic::EAssertionFailed);
  EXPECT_THROW(TPiece(0, 10, 0, TUniString("0123456789A")), Basic::EAssertionFailed);
}

// Blocks longer than 16384 bytes are accepted as long as they start on a block boundary; the bytes that a
// peer never sent stay zero, which the hash check then refuses.
TEST(Piece, OversizedBlocksCanCompleteAPieceWithAGap) {
  // Bytes 8192 to 16383 are never sent; the second block spans offsets 16384 to 49151, so the
  // total received is 8192 + 32768 = 40960.
  TPiece piece(0, 3 * BlockSize, 0, Filled(1, 8192));
  piece.AddBlock(BlockSize, Filled(2, 2 * BlockSize));
  EXPECT_FALSE(piece.IsCompleted());
  // The received total may not exceed the piece length even where the block itself would fit.
  EXPECT_THROW(piece.AddBlock(2 * BlockSize, Filled(3, 8193)), Bittorrent::EPieceInvalidBlockSize);
  // 40960 + 8192 reaches exactly 49152 and completes the piece, while 8193 would pass it; these
  // bytes land over the second block's tail, as the check below shows.
  piece.AddBlock(2 * BlockSize, Filled(3, 8192));
  ASSERT_TRUE(piece.IsCompleted());
  const TUniString data = piece.Data();
  EXPECT_EQ(data.Copy(8192, 8192), Filled(0, 8192));
  EXPECT_EQ(data.Copy(0, 8192), Filled(1, 8192));
  EXPECT_EQ(data.Copy(BlockSize, BlockSize), Filled(2, BlockSize));
  EXPECT_EQ(data.Copy(2 * BlockSize, 8192), Filled(3, 8192));
}

TEST(Piece, RefusedBlocksLeaveThePieceUnchanged) {
  using namespace Bittorrent;
  TPiece piece(0, 40000, 0, Filled(1, BlockSize));
  struct TCase {
    int32_t FOffset;
    int32_t FLength;
    std::string FMessage;
  };
  // Every case is refused, and no block appears at BlockSize afterwards.
  const TCase cases[] = {
      {100, 10, "Wrong block offset"},
      {-BlockSize, 10, "Wrong block offset"},
      {0, 10, "Piece already have block with offset 0"},
      {2 * BlockSize, BlockSize, "Invalid block size"},  // runs past the 40000-byte end
      {BlockSize, 40000 - BlockSize + 1, "Invalid block size"},
      {BlockSize, 0, "Invalid block size"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MessageOf<EPieceException>([&] { piece.AddBlock(c.FOffset, Filled(9, c.FLength)); }), c.FMessage)
        << c.FOffset << " " << c.FLength;
  EXPECT_THROW(piece.AddBlock(100, Filled(9, 1)), EPieceInvalidOffset);
  EXPECT_THROW(piece.AddBlock(0, Filled(9, 1)), EPieceDuplicateBlock);
  EXPECT_FALSE(piece.ContainsBlock(BlockSize));

  piece.AddBlock(BlockSize, Filled(2, BlockSize));
  // 40000 - 32768 = 7232 bytes make the total equal the piece length.
  piece.AddBlock(2 * BlockSize, Filled(3, 40000 - 2 * BlockSize));
  EXPECT_TRUE(piece.IsCompleted());
  // Offset 49152 is also past the end, yet the completed state is what gets reported.
  EXPECT_EQ(MessageOf<EPieceException>([&] { piece.AddBlock(3 * BlockSize, Filled(4, 1)); }), "Piece already completed");
  EXPECT_THROW(piece.AddBlock(3 * BlockSize, Filled(4, 1)), EPieceAlreadyCompleted);
  EXPECT_EQ(piece.Data(), Filled(1, BlockSize) + Filled(2, BlockSize) + Filled(3, 40000 - 2 * BlockSize));
}
