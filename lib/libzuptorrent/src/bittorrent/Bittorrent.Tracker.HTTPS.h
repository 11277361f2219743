#pragma once
// THTTPSTracker: the HTTP tracker over TLS. Certificates are verified, against the system's store unless a
// CA file is given.

#include <string>

#include "Bittorrent.Tracker.HTTP.h"

namespace Bittorrent {

class THTTPSTracker : public THTTPTracker {
public:
  using THTTPTracker::THTTPTracker;

  // Trust the certificates of ACAFile instead of the system's store; only while the tracker is idle.
  void SetCAFile(const std::string& ACAFile) { FCAFile = ACAFile; }

protected:
  std::unique_ptr<THTTPClient> CreateHTTPClient() const override;

private:
  std::string FCAFile;
};

}  // namespace Bittorrent
