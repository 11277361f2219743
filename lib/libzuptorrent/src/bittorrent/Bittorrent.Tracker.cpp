#include "Bittorrent.Tracker.h"

#include "Common.Locked.h"
#include "Common.Log.h"

namespace Bittorrent {

TTRacker::TTRacker(Common::TThreadPool& AThreadPool, const Basic::TUniString& AInfoHash, uint16_t AAnnouncePort,
                   int32_t AAnnounceInterval, int32_t ARetrackInterval)
    : FThreads(AThreadPool),
      FInfoHash(AInfoHash),
      FAnnouncePort(AAnnouncePort),
      FAnnounceInterval(AAnnounceInterval),
      FRetrackInterval(ARetrackInterval) {}

TOnResponsePeerInfo TTRacker::GetOnResponsePeerInfo() const {
  std::lock_guard lock(FCallbackLock);
  return FOnResponsePeerInfo;
}

void TTRacker::SetOnResponsePeerInfo(TOnResponsePeerInfo AValue) {
  std::lock_guard lock(FCallbackLock);
  FOnResponsePeerInfo = std::move(AValue);
}

std::string TTRacker::GetLastError() const { return Common::LockedRead(FCallbackLock, FLastError); }

bool TTRacker::Request(const std::function<void()>& ARequest) {
  std::string error;
  try {
    ARequest();
  } catch (const std::exception& e) {
    error = e.what();
    if (error.empty()) error = "request failed";
  }
  const std::string previous = Common::LockedRead(FCallbackLock, FLastError);
  Common::LockedWrite(FCallbackLock, FLastError, error);
  // A change of the tracker's state, not every attempt: a tracker that stays down writes one line.
  if (error != previous) {
    const auto* web = dynamic_cast<const IWebTracker*>(this);
    const std::string name = web ? web->GetTrackerURL() : "DHT";
    if (error.empty())
      ZT_LOG(Tracker, Info, "tracker ", name, " of ", GetInfoHash().ToHexString(), " answers again");
    else
      ZT_LOG(Tracker, Info, "tracker ", name, " of ", GetInfoHash().ToHexString(), " failed: ", error);
  }
  return error.empty();
}

void TTRacker::ResponsePeerInfo(const std::string& AHost, uint16_t APort) const {
  // Called outside the lock: the transfer's peer-adding takes its own lock, under which it may replace this
  // callback.
  if (const TOnResponsePeerInfo callback = GetOnResponsePeerInfo()) callback(AHost, APort);
}

void TTRacker::DoSync() {
  // The job owns a reference to the tracker and a hold on its busy count, both released when the job is
  // done with, so the tracker stays alive and busy for the whole job, and a pool that never runs the job
  // still leaves the tracker idle.
  std::shared_ptr<TTRacker> self = shared_from_this();
  FThreads.Exec([self, hold = Hold()] {
    self->RunDue();
    return false;
  });
}

void TTRacker::RunDue() {
  if (FAborted) return;
  if (FReannounce.exchange(false) || Due(FLastAnnounce, FAnnounceInterval)) DoAnnounce();
  if (FAllowRetrack && Due(FLastRetrack, FRetrackInterval)) DoRetrack();
}

bool TTRacker::Due(const std::optional<Common::TTimePoint>& ALast, int32_t AInterval) const {
  return !ALast || Common::SecondsBetween(Now(), *ALast) >= AInterval;
}

void TTRacker::DoAnnounce() { FLastAnnounce = Now(); }

void TTRacker::DoRetrack() { FLastRetrack = Now(); }

TWebTracker::TWebTracker(Common::TThreadPool& AThreadPool, const Basic::TUniString& AInfoHash, uint16_t AAnnouncePort,
                         int32_t AAnnounceInterval, int32_t ARetrackInterval, const std::string& ATrackerURL)
    : TStatTracker(AThreadPool, AInfoHash, AAnnouncePort, AAnnounceInterval, ARetrackInterval),
      FTrackerURL(ATrackerURL) {}

Proxy::IProxyPtr TWebTracker::GetProxy() const { return Common::LockedRead(FRouteLock, FProxy); }
void TWebTracker::SetProxy(Proxy::IProxyPtr AValue) { Common::LockedWrite(FRouteLock, FProxy, std::move(AValue)); }
std::string TWebTracker::GetLocalAddress() const { return Common::LockedRead(FRouteLock, FLocalAddress); }
void TWebTracker::SetLocalAddress(const std::string& AValue) { Common::LockedWrite(FRouteLock, FLocalAddress, AValue); }

}  // namespace Bittorrent
