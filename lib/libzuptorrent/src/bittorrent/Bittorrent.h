#pragma once
// The engine unit: the root of the engine's exception tree. Each unit's interfaces live in that
// unit's own header (IMetaFile in Bittorrent.MetaFile.h, ...); this header gathers the shared roots.

#include "Basic.Exceptions.h"

namespace Bittorrent {

class EBittorrentException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

}  // namespace Bittorrent
