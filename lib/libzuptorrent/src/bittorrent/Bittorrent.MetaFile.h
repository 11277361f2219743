#pragma once
// The parsed torrent metainfo, immutable once built.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Basic.UniString.h"
#include "Bittorrent.FileItem.h"

namespace Bittorrent {

class IMetaFile {
public:
  virtual ~IMetaFile() = default;
  virtual const std::string& Name() const = 0;  // UTF-8
  virtual uint64_t TotalSize() const = 0;
  virtual const Basic::TUniString& PieceHash(int32_t AIndex) const = 0;
  virtual int32_t PieceSize(int32_t AIndex) const = 0;
  virtual uint64_t PieceOffset(int32_t AIndex) const = 0;
  virtual int32_t PiecesCount() const = 0;
  virtual int32_t PieceLength() const = 0;
  virtual std::vector<IFileItemPtr> FilesByPiece(int32_t AIndex) const = 0;
  virtual const std::vector<IFileItemPtr>& Files() const = 0;
  virtual int32_t FilesCount() const = 0;
  virtual const Basic::TUniString& InfoHash() const = 0;
  virtual bool PrivateTorrent() const = 0;
  virtual const Basic::TUniString& Metadata() const = 0;
  virtual const std::vector<std::string>& Trackers() const = 0;
};

using IMetaFilePtr = std::shared_ptr<IMetaFile>;

}  // namespace Bittorrent
