// Magnet links from strangers: validation and parsing never fail other than with our exceptions, and a
// link that validates with the lower-case "urn:btih:" prefix always parses into a 20-byte info hash.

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
    if (valid && link.InfoHash().Len() != 20) std::abort();
    if (valid)
      for (const auto& tracker : link.Trackers())
        if (tracker.empty()) std::abort();
  } catch (const Basic::Exception&) {
    // The one structure fault a valid link can still hold: the prefix of the hash in other letter case.
    if (valid && url.compare(11, 9, "urn:btih:") == 0) std::abort();
  }
  return 0;
}
