#include "Bittorrent.Piece.h"

#include <algorithm>
#include <cstring>

namespace Bittorrent {

TPiece::TPiece(int32_t AIndex, int32_t APieceLength, int32_t AOffset, const Basic::TUniString& AData)
    : FIndex(AIndex), FPieceLength(APieceLength) {
  ZT_ASSERT(AData.Len() >= 1 && AData.Len() <= APieceLength);
  AddBlock(AOffset, AData);
}

bool TPiece::ContainsBlock(int32_t AOffset) const {
  if (AOffset < 0 || AOffset % BlockSize != 0) throw EPieceInvalidOffset("Wrong block offset");
  return FBlocks.contains(AOffset);
}

void TPiece::AddBlock(int32_t AOffset, const Basic::TUniString& AData) {
  if (IsCompleted()) throw EPieceAlreadyCompleted("Piece already completed");
  if (ContainsBlock(AOffset)) throw EPieceDuplicateBlock(Basic::Format("Piece already have block with offset %d", AOffset));
  // An empty block would claim its offset without bringing a byte, so the real block could never follow.
  if (AData.Empty() || int64_t(AOffset) + AData.Len() > FPieceLength ||
      int64_t(FCompletedLength) + AData.Len() > FPieceLength)
    throw EPieceInvalidBlockSize("Invalid block size");
  FBlocks.emplace(AOffset, AData);
  FCompletedLength += AData.Len();
}

Basic::TUniString TPiece::Data() {
  ZT_ASSERT_MSG(IsCompleted(), "Piece is not completed yet");
  if (FBlocks.size() == 1 && FBlocks.begin()->first == 0) {
    // A single block holding the whole piece is the piece: no copy.
    FData = FBlocks.begin()->second;
    FBlocks.clear();
  } else if (!FBlocks.empty()) {
    // Blocks that tile the piece overwrite every byte, so the buffer is not zeroed first (a megabyte per
    // piece of 1 MiB); blocks that overlap leave a gap, which reads as zeros.
    FData = Tiles() ? Basic::TUniString::CreateForOverwrite(FPieceLength) : Basic::TUniString::Create(FPieceLength);
    for (const auto& [offset, block] : FBlocks)
      std::memcpy(FData.MutableData(offset), block.Data(), static_cast<size_t>(block.Len()));
    FBlocks.clear();
  }
  return FData;
}

bool TPiece::Tiles() const {
  int64_t end = 0;
  for (const auto& [offset, block] : FBlocks) {
    if (offset != end) return false;
    end += block.Len();
  }
  return end == FPieceLength;
}

void TPiece::EnumBlocks(int32_t APieceLength, const TBlockCallBack& ACallBack) {
  ZT_ASSERT(ACallBack);
  ZT_ASSERT(APieceLength > 0);
  for (int64_t offset = 0; offset < APieceLength; offset += BlockSize)
    ACallBack(static_cast<int32_t>(offset), static_cast<int32_t>(std::min<int64_t>(BlockSize, APieceLength - offset)));
}

std::vector<TBlock> TPiece::ListBlocks(int32_t APieceLength) {
  std::vector<TBlock> result;
  EnumBlocks(APieceLength, [&result](int32_t AOffset, int32_t ALength) { result.push_back({AOffset, ALength}); });
  return result;
}

}  // namespace Bittorrent
