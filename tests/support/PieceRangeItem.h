#pragma once
// A seeding item reduced to what the piece picker reads: a priority and a piece range. Header-only and free
// of the test framework, so that the picker's tests and its benchmark share it.
//
//   auto item = std::make_shared<TestSupport::TPieceRangeItem>(Bittorrent::fpHigh, 0, 3);

#include <cstdint>
#include <string>

#include "Bittorrent.SeedingItem.h"

namespace TestSupport {

class TPieceRangeItem : public Bittorrent::ISeedingItem {
public:
  TPieceRangeItem(Bittorrent::TFilePriority APriority, int32_t AFirst, int32_t ALast)
      : FPriority(APriority), FFirst(AFirst), FLast(ALast) {}
  bool GetIsExists() const override { return true; }
  Bittorrent::TFilePriority GetPriority() const override { return FPriority; }
  void SetPriority(Bittorrent::TFilePriority APriority) override { FPriority = APriority; }
  std::string GetFullPath() const override { return {}; }
  std::string GetFolder() const override { return {}; }
  uint64_t GetFileSize() const override { return 0; }
  int32_t GetFirstPiece() const override { return FFirst; }
  int32_t GetLastPiece() const override { return FLast; }
  int32_t GetPieceSpan() const override { return FLast - FFirst; }
  double GetPercentComplete() const override { return 0; }
  bool IsLoaded(int64_t, int64_t) const override { return false; }
  bool Require(int64_t, int64_t) override { return false; }
  void Release(int64_t, int64_t) override {}
  int32_t Read(void*, int64_t, int32_t) override { return 0; }

private:
  Bittorrent::TFilePriority FPriority;
  int32_t FFirst, FLast;
};

}  // namespace TestSupport
