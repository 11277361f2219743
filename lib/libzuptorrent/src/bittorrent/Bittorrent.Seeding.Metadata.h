#pragma once
// The info dictionary of a transfer over ut_metadata: fetched in pieces from the peers that announce its size
// while only the magnet link is known, and served to the peers that ask once it is. Only pieces of the
// announced size are kept, and an announced size above what any torrent needs is refused, so a peer cannot
// make us collect without bound. Part of a transfer, under its lock.

#include <cstdint>
#include <map>
#include <memory>

#include "Basic.UniString.h"
#include "Bittorrent.MetaFile.h"

namespace Bittorrent {

class IPeer;
using IPeerPtr = std::shared_ptr<IPeer>;
class IExtensionHandshake;
class IExtensionMetadata;

class TMetadataExchange {
public:
  // The size we announce in our extension handshake: our own dictionary's once known, else the size being
  // collected (0: none).
  int32_t GetSize() const { return FSize; }
  // Our own dictionary is known: nothing more is collected.
  void SetKnown(const IMetaFile& AMetafile);
  // A peer's extension handshake: while AMetafile is unknown, a peer that has the dictionary is asked for
  // the pieces still missing.
  void OnHandshake(const IPeerPtr& APeer, const IExtensionHandshake& AHandshake, const IMetaFilePtr& AMetafile);
  // A request is answered from AMetafile (rejected without it); a data piece is kept. Returns the
  // dictionary once its pieces are all there and it hashes to AInfoHash; raises when it does not parse.
  IMetaFilePtr Handle(const IPeerPtr& APeer, const IExtensionMetadata& AMessage, const IMetaFilePtr& AMetafile,
                      const Basic::TUniString& AInfoHash);

private:
  std::map<int32_t, Basic::TUniString> FPieces;
  int32_t FSize = 0;
};

}  // namespace Bittorrent
