// Local peer announcements from strangers: parsing never fails other than by refusing, an accepted one
// always has a port, at least one and at most MaxHashesPerMessage distinct 20-byte info hashes and a bounded
// cookie, and formatting it again parses to the same port and info hashes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Bittorrent.LocalDiscovery.h"

using namespace Bittorrent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const auto parsed = TLocalDiscoveryMessage::Parse(std::string_view(reinterpret_cast<const char*>(AData), ASize));
  if (!parsed) return 0;
  if (ASize > TLocalDiscoveryMessage::MaxMessageSize || parsed->Port == 0 || parsed->InfoHashes.empty() ||
      parsed->InfoHashes.size() > TLocalDiscoveryMessage::MaxHashesPerMessage ||
      parsed->Cookie.size() > TLocalDiscoveryMessage::MaxCookieSize)
    std::abort();
  for (size_t i = 0; i < parsed->InfoHashes.size(); ++i) {
    if (parsed->InfoHashes[i].Len() != 20) std::abort();
    if (std::count(parsed->InfoHashes.begin(), parsed->InfoHashes.end(), parsed->InfoHashes[i]) != 1) std::abort();
  }
  const auto again = TLocalDiscoveryMessage::Parse(TLocalDiscoveryMessage::Format("239.192.152.143:6771", *parsed));
  if (!again || again->Port != parsed->Port || again->InfoHashes != parsed->InfoHashes) std::abort();
  return 0;
}
