/*
 * Presents one file of a torrent to the application by turning byte offsets in the file into
 * torrent piece numbers and asking the transfer's shared handlers for everything else. PieceOf
 * adds the file's offset in the torrent to a byte offset and divides by the piece length, and the
 * percentage, IsLoaded, Read and the range checks all build on it. The item keeps only its
 * priority, which is atomic, and it reads the priority before each call that depends on it.
 * Bitfield access goes through callbacks, so each check runs while the transfer holds its
 * bitfield.
 */
#include "Bittorrent.SeedingItem.h"

#include <algorithm>
#include <cstring>

namespace Bittorrent {

// The asserts below require the download path, the file item and the two handlers that every item
// needs. The other handlers are asserted or tested for presence only when they are used.
TSeedingItem::TSeedingItem(std::shared_ptr<const std::string> ADownloadPath, IFileItemPtr AFileItem,
                           int32_t APieceLength, THandlersPtr AHandlers)
    : FDownloadPath(std::move(ADownloadPath)),
      FFileItem(std::move(AFileItem)),
      FPieceLength(APieceLength),
      FHandlers(std::move(AHandlers)) {
  ZT_ASSERT(FDownloadPath);
  ZT_ASSERT(FHandlers && FHandlers->GetBitField && FHandlers->GetFileExists);
  ZT_ASSERT(FFileItem);
}

bool TSeedingItem::GetIsExists() const {
  if (FPriority == fpSkip) return false;
  bool exists = false;
  // The result comes through the callback. If the handler returns without calling it, the result
  // stays false.
  FHandlers->GetFileExists(*this, [&exists](bool AExists) { exists = AExists; });
  return exists;
}

void TSeedingItem::SetPriority(TFilePriority APriority) {
  FPriority = APriority;
  if (FHandlers->PriorityChange) FHandlers->PriorityChange(*this, APriority);
}

std::string TSeedingItem::GetFullPath() const {
  std::string path = *FDownloadPath;
  // The '/' is added only when the folder lacks one, so "dl" and "dl/" both give "dl/a/b.txt".
  if (path.empty() || path.back() != '/') path += '/';
  return path + FFileItem->FilePath();
}

std::string TSeedingItem::GetFolder() const {
  const std::string& path = FFileItem->FilePath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

int32_t TSeedingItem::PieceOf(int64_t AOffset) const {
  // The sum is taken in 64 bits before dividing. With a file offset of 1000 and a piece length of
  // 256, offset 100 gives 1100 / 256 = piece 4.
  return static_cast<int32_t>((static_cast<int64_t>(FFileItem->FileOffset()) + AOffset) / FPieceLength);
}

// Counted over the pieces that hold the file's bytes, so that a file inside one piece and the last file of
// a torrent report a true figure; an empty file has nothing missing.
double TSeedingItem::GetPercentComplete() const {
  const int64_t size = static_cast<int64_t>(FFileItem->FileSize());
  if (size == 0) return 100.0;
  ZT_ASSERT(FPieceLength > 0);
  const int32_t first = PieceOf(0);
  // The last byte is size - 1, so a one-byte file counts exactly one piece.
  const int32_t last = PieceOf(size - 1);
  int32_t present = 0;
  FHandlers->GetBitField([&](const TBitField& ABitField) {
    // Pieces past the bitfield's end count as missing.
    for (int32_t i = first; i <= last && i < ABitField.Len(); ++i)
      if (ABitField.Bits(i)) ++present;
  });
  return std::min(100.0, present * 100.0 / (last - first + 1));
}

void TSeedingItem::CheckRange(int64_t AOffset, int64_t ALength) const {
  const int64_t size = static_cast<int64_t>(FFileItem->FileSize());
  // An offset equal to the size, with length 0, is accepted as the empty range at the end.
  ZT_ASSERT(AOffset >= 0 && AOffset <= size);
  ZT_ASSERT(ALength >= 0 && ALength <= size - AOffset);
}

// Every piece that holds a byte of the range is tested, also when a short range crosses a piece boundary.
bool TSeedingItem::IsLoaded(int64_t AOffset, int64_t ALength) const {
  CheckRange(AOffset, ALength);
  ZT_ASSERT(FHandlers->GetStates);
  if (!GetIsExists()) return false;
  // A completed file skips the bitfield check.
  if (FHandlers->GetStates(*this).Contains(ssCompleted)) return true;
  if (ALength == 0) return true;
  ZT_ASSERT(FPieceLength > 0);
  const int32_t first = PieceOf(AOffset);
  const int32_t last = PieceOf(AOffset + ALength - 1);
  bool loaded = true;
  FHandlers->GetBitField([&](const TBitField& ABitField) {
    if (last >= ABitField.Len())
      throw EArgumentOutOfRangeException(Basic::Format("Index out of bounds (%d from %d)", last, ABitField.Len()));
    // FirstFalse returns a negative value when no bit in first..last is clear.
    loaded = ABitField.FirstFalse(first, last) < 0;
  });
  return loaded;
}

bool TSeedingItem::Require(int64_t AOffset, int64_t ALength) {
  CheckRange(AOffset, ALength);
  if (FPriority == fpSkip) return false;
  ZT_ASSERT(FHandlers->Require);
  return FHandlers->Require(*this, AOffset, ALength);
}

void TSeedingItem::Release(int64_t AOffset, int64_t ALength) {
  CheckRange(AOffset, ALength);
  if (FHandlers->Release) FHandlers->Release(*this, AOffset, ALength);
}

int32_t TSeedingItem::Read(void* ABuffer, int64_t AOffset, int32_t ACount) {
  ZT_ASSERT(ABuffer != nullptr);
  const int64_t size = static_cast<int64_t>(FFileItem->FileSize());
  // Skipped files and bad arguments read nothing. An offset equal to the size passes here and is
  // caught after clamping.
  if (FPriority == fpSkip || AOffset < 0 || AOffset > size || ACount <= 0) return 0;
  // The request is clamped to the file's end. For a size of 500, offset 450 and count 100, ACount
  // becomes 50.
  if (AOffset + ACount > size) ACount = static_cast<int32_t>(size - AOffset);
  if (ACount == 0) return 0;
  ZT_ASSERT(FHandlers->Read);
  ZT_ASSERT(FPieceLength >= 1);
  const int64_t start = static_cast<int64_t>(FFileItem->FileOffset()) + AOffset;
  const int32_t first = PieceOf(AOffset);
  const int32_t last = PieceOf(AOffset + ACount - 1);

  auto* out = static_cast<uint8_t*>(ABuffer);
  int32_t copied = 0;
  int32_t remainder = ACount;
  bool firstPiece = true;
  for (const IPiecePtr& piece : FHandlers->Read(*this, first, last)) {
    const Basic::TUniString data = piece->Data();
    // Only the first piece starts partway through. With a file offset of 1000, AOffset 100 and a
    // piece length of 256, start is 1100 and piece 4 begins at 1024, so 76 bytes are skipped.
    // Later pieces are copied from their start.
    const int64_t skip = firstPiece ? start - static_cast<int64_t>(piece->Index()) * FPieceLength : 0;
    firstPiece = false;
    ZT_ASSERT(skip >= 0 && skip < data.Len());
    const int32_t n = std::min(static_cast<int32_t>(data.Len() - skip), remainder);
    std::memcpy(out + copied, data.Data(static_cast<int32_t>(skip)), static_cast<size_t>(n));
    copied += n;
    remainder -= n;
    // The handler may return fewer pieces than asked for, so copied can be less than ACount.
    if (remainder == 0) break;
  }
  return copied;
}

}  // namespace Bittorrent
