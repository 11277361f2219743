/*
 * Presents one seeding item as a file with a read cursor. Priority, paths, size, completeness and
 * the positioned IsLoaded, Require and Read go straight to the item. The cursor overloads use
 * FOffset instead, which Seek sets and cursor reads advance. Sibling lookups and play notices go
 * to callbacks from the owner, and an empty callback yields nullptr or nothing. Play positions
 * live in a shared TPlayPositions under this file's FIndex.
 */
#include "Core.DownloadManager.FileItem.h"

#include "Basic.Exceptions.h"

namespace Core {

TFile::TFile(Bittorrent::ISeedingItemPtr ASeedingItem, TSiblingFunc AOnGetNextSibling, TSiblingFunc AOnGetPrevSibling,
             std::function<void(bool)> AOnPlaying, TPlayPositionsPtr APositions, size_t AIndex)
    : FOnGetNextSibling(std::move(AOnGetNextSibling)),
      FOnGetPrevSibling(std::move(AOnGetPrevSibling)),
      FSeedingItem(std::move(ASeedingItem)),
      FOnPlaying(std::move(AOnPlaying)),
      FPositions(std::move(APositions)),
      FIndex(AIndex) {
  // Every forwarding method dereferences FSeedingItem without a check, so a null item must be
  // refused here.
  ZT_ASSERT(FSeedingItem);
}

std::optional<TPlayPosition> TFile::GetPlayPosition() const {
  return FPositions ? FPositions->Get(FIndex) : std::nullopt;
}

void TFile::SetPlayPosition(const TPlayPosition& APosition) {
  if (FPositions) FPositions->Set(FIndex, APosition);
}

Bittorrent::TFilePriority TFile::GetPriority() const { return FSeedingItem->GetPriority(); }
void TFile::SetPriority(Bittorrent::TFilePriority APriority) { FSeedingItem->SetPriority(APriority); }
std::string TFile::GetFullPath() const { return FSeedingItem->GetFullPath(); }
std::string TFile::GetFolder() const { return FSeedingItem->GetFolder(); }
uint64_t TFile::GetFileSize() const { return FSeedingItem->GetFileSize(); }
double TFile::GetPercentComplete() const { return FSeedingItem->GetPercentComplete(); }
bool TFile::GetIsExists() const { return FSeedingItem->GetIsExists(); }

IFilePtr TFile::GetNextSibling() const { return FOnGetNextSibling ? FOnGetNextSibling(*this) : nullptr; }
IFilePtr TFile::GetPrevSibling() const { return FOnGetPrevSibling ? FOnGetPrevSibling(*this) : nullptr; }

bool TFile::IsLoaded(int64_t AOffset, int64_t ALength) const { return FSeedingItem->IsLoaded(AOffset, ALength); }
bool TFile::Require(int64_t AOffset, int64_t ALength) { return FSeedingItem->Require(AOffset, ALength); }

int32_t TFile::Read(void* ABuffer, int64_t AOffset, int32_t ACount) {
  return FSeedingItem->Read(ABuffer, AOffset, ACount);
}

int32_t TFile::Read(void* ABuffer, int32_t ACount) {
  const int32_t count = Read(ABuffer, FOffset, ACount);
  // The cursor moves by the count actually returned, not by ACount: asking for 4096 bytes at
  // offset 100 and getting 1000 leaves it at 1100.
  FOffset += count;
  return count;
}

void TFile::Seek(int64_t APosition) {
  // Seeking to exactly the file size is allowed and leaves the cursor at the end.
  ZT_ASSERT(APosition >= 0 && static_cast<uint64_t>(APosition) <= GetFileSize());
  FOffset = APosition;
}

void TFile::SetPlaying(bool APlaying) {
  if (FOnPlaying) FOnPlaying(APlaying);
}

}  // namespace Core
