/*
 * Each request's client is the HTTP tracker's own, with TLS enabled and verified against FCAFile.
 */
#include "Bittorrent.Tracker.HTTPS.h"

namespace Bittorrent {

std::unique_ptr<THTTPClient> THTTPSTracker::CreateHTTPClient() const {
  std::unique_ptr<THTTPClient> client = THTTPTracker::CreateHTTPClient();
  client->EnableTLS(FCAFile);
  return client;
}

}  // namespace Bittorrent
