// Magnet links from strangers: validation and parsing never fail other than with our exceptions, agree
// with each other, and an accepted link always has a 20-byte info hash and bounded lists.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Bittorrent.MagnetLink.h"

using namespace Bittorrent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string url(reinterpret_cast<const char*>(AData), ASize);
  const bool valid = TMagnetLink::IsValidURL(url);
  try {
    const TMagnetLink link(url);
    if (!valid || link.InfoHash().Len() != 20) std::abort();
    if (link.Peers().size() > TMagnetLink::MaxListed || link.SelectedFiles().size() > TMagnetLink::MaxListed)
      std::abort();
    for (const TMagnetPeer& peer : link.Peers())
      if (peer.Host.empty() || peer.Port == 0) std::abort();
  } catch (const Basic::Exception&) {
    if (valid) std::abort();
  }
  return 0;
}
