// Metainfo from strangers: loading fails only with our exceptions, and loaded metainfo is sound: safe
// relative paths, files laid end to end, a hash for every piece, pieces covering the files exactly.

#include <cstdint>
#include <cstdlib>

#include "Bittorrent.MetaFile.h"

using namespace Bittorrent;

namespace {

void Check(bool ACondition) {
  if (!ACondition) std::abort();
}

void CheckSound(const IMetaFile& AMeta) {
  Check(AMeta.PieceLength() >= 1);
  Check(AMeta.InfoHash().Len() == 20);
  Check(AMeta.Name().empty() || IsSafePathComponent(AMeta.Name()));
  uint64_t offset = 0;
  for (const auto& file : AMeta.Files()) {
    const std::string& path = file->FilePath();
    size_t start = 0;
    for (;;) {
      const size_t slash = path.find('/', start);
      Check(IsSafePathComponent(std::string_view(path).substr(start, slash - start)));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    Check(file->FileOffset() == offset);
    Check(file->FirstPiece() <= file->LastPiece() && file->LastPiece() <= AMeta.PiecesCount());
    offset += file->FileSize();
  }
  Check(AMeta.TotalSize() == offset);
  uint64_t covered = 0;
  for (int32_t i = 0; i < AMeta.PiecesCount(); ++i) {
    Check(AMeta.PieceHash(i).Len() == 20);
    Check(!AMeta.FilesByPiece(i).empty());
    const int32_t size = AMeta.PieceSize(i);
    Check(size >= 1 && size <= AMeta.PieceLength());
    covered += static_cast<uint64_t>(size);
  }
  Check(covered == offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  try {
    const auto meta =
        TMetafile::FromMetadata(Basic::TUniString(std::string_view(reinterpret_cast<const char*>(AData), ASize)));
    CheckSound(*meta);
  } catch (const Basic::Exception&) {
  }
  return 0;
}
