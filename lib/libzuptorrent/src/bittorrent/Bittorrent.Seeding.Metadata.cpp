/*
 * Collects the info dictionary piece by piece while no metafile is known, and serves it once one
 * is. OnHandshake fixes FSize and asks for the missing pieces. Handle stores pieces by index until
 * all are in, then joins and hash-checks them. A bad hash or parse resets FSize to 0, so data is
 * ignored until a handshake announces a size again.
 */
#include "Bittorrent.Seeding.Metadata.h"

#include <algorithm>

#include "Basic.Exceptions.h"
#include "Basic.Sha1.h"
#include "Bittorrent.Extensions.h"
#include "Bittorrent.Peer.h"

namespace Bittorrent {

void TMetadataExchange::SetKnown(const IMetaFile& AMetafile) {
  FSize = AMetafile.Metadata().Len();
  FPieces.clear();
}

void TMetadataExchange::OnHandshake(const IPeerPtr& APeer, const IExtensionHandshake& AHandshake,
                                    const IMetaFilePtr& AMetafile) {
  const int32_t size = AHandshake.GetMetadataSize();
  if (size <= 0 || size > Bittorrent::MaxMetadataSize || AMetafile) return;
  if (!AHandshake.GetSupports().contains(TExtensionMetadata::ClassSupportName)) return;
  // A different size means different pieces, so what was collected under the old size is dropped.
  if (size != FSize) FPieces.clear();
  FSize = size;
  // The 64-bit product keeps the bound from overflowing. With piece size P, a size of 2P+1 asks
  // for pieces 0, 1 and 2.
  for (int32_t k = 0; static_cast<int64_t>(k) * MetadataPieceSize < FSize; ++k)
    if (!FPieces.contains(k)) APeer->SendExtension(std::make_shared<TExtensionMetadata>(TMetadataMessageType::Request, k));
}

IMetaFilePtr TMetadataExchange::Handle(const IPeerPtr& APeer, const IExtensionMetadata& AMessage,
                                       const IMetaFilePtr& AMetafile, const Basic::TUniString& AInfoHash) {
  const int32_t k = AMessage.GetPiece();
  switch (AMessage.GetMessageType()) {
    case TMetadataMessageType::Request: {
      if (!AMetafile) {
        APeer->SendExtension(std::make_shared<TExtensionMetadata>(TMetadataMessageType::Reject, k));
        return nullptr;
      }
      const Basic::TUniString& metadata = AMetafile->Metadata();
      ZT_ASSERT_MSG(k >= 0 && static_cast<int64_t>(k) * MetadataPieceSize < metadata.Len(), "Metadata piece out of range");
      const int32_t offset = k * MetadataPieceSize;
      APeer->SendExtension(std::make_shared<TExtensionMetadata>(
          TMetadataMessageType::Data, k, metadata.Copy(offset, std::min(MetadataPieceSize, metadata.Len() - offset)),
          metadata.Len()));
      return nullptr;
    }
    case TMetadataMessageType::Data: {
      if (AMetafile || FSize <= 0) return nullptr;
      // Ceiling division: every piece but the last is MetadataPieceSize long, and the last holds
      // the remainder.
      const int32_t count = (FSize + MetadataPieceSize - 1) / MetadataPieceSize;
      if (k < 0 || k >= count) return nullptr;
      const int32_t expected = std::min(MetadataPieceSize, FSize - k * MetadataPieceSize);
      if (AMessage.GetPieceData().Len() != expected) return nullptr;
      // try_emplace keeps the first copy of a piece; a repeat from another peer does not replace
      // it.
      FPieces.try_emplace(k, AMessage.GetPieceData());
      if (static_cast<int32_t>(FPieces.size()) < count) return nullptr;
      Basic::TUniString joined;
      // std::map iterates by index, so the pieces join in order.
      for (const auto& [index, piece] : FPieces) joined += piece;
      FPieces.clear();
      if (Basic::Sha1(joined) != AInfoHash) {
        FSize = 0;
        return nullptr;
      }
      try {
        return TMetafile::FromMetadata(joined);
      } catch (...) {
        // The size is reset before rethrowing, so a dictionary that does not parse stops
        // collection just as a bad hash does.
        FSize = 0;
        throw;
      }
    }
    case TMetadataMessageType::Reject:
      return nullptr;
  }
  return nullptr;
}

}  // namespace Bittorrent
