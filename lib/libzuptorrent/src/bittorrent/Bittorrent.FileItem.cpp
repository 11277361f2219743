/*
 * Works out which pieces a file's bytes fall in, from its offset and the piece length.
 */
#include "Bittorrent.FileItem.h"

#include <limits>

#include "Basic.Exceptions.h"

namespace Bittorrent {

TFileItem::TFileItem(std::string AFilePath, uint64_t AFileSize, uint64_t AFileOffset, int32_t APieceLength, bool APad)
    : FFilePath(std::move(AFilePath)), FFileSize(AFileSize), FFileOffset(AFileOffset), FPad(APad) {
  ZT_ASSERT(APieceLength >= 1);
  ZT_ASSERT(AFileSize <= std::numeric_limits<uint64_t>::max() - AFileOffset);
  const auto pieceLength = static_cast<uint64_t>(APieceLength);
  // The piece of the first byte after the file: offset 100, size 50, length 64 gives first piece 1
  // and last piece 2.
  const uint64_t lastPiece = (AFileOffset + AFileSize) / pieceLength;
  ZT_ASSERT(lastPiece <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
  FFirstPiece = static_cast<int32_t>(AFileOffset / pieceLength);
  FLastPiece = static_cast<int32_t>(lastPiece);
}

}  // namespace Bittorrent
