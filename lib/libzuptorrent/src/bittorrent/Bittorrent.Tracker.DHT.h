#pragma once
// The DHT as one more tracker of a torrent: its announce is a DHT announce of the info hash and its retrack a
// get_peers lookup, both driven on the tracker's pool job and scheduled by the transfer's tracker sweep like
// any other tracker. Peers that either finds go to the transfer through the tracker's peer callback.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "Bittorrent.Tracker.h"
#include "DHT.Tasks.h"

namespace Bittorrent {

class IDHTTracker : public virtual ITracker {};
using IDHTTrackerPtr = std::shared_ptr<IDHTTracker>;

class TDHTTracker : public TTRacker, public virtual IDHTTracker {
public:
  static constexpr int32_t DHTAnnounceInterval = 1500;
  static constexpr int32_t DHTRetrackInterval = 60;
  // How long a lookup's driver sleeps between the task's steps when nothing wakes it; responses are
  // handled on the DHT's own thread meanwhile.
  static constexpr std::chrono::milliseconds StepPeriod{10};

  // The info hash and the announced port are the announce task's. Create it with std::make_shared.
  TDHTTracker(Common::TThreadPool& AThreadPool, DHT::IAnnounceTaskPtr AAnnounceTask,
              DHT::IGetPeersTaskPtr AGetPeersTask);

  // An empty callback also ends a lookup that is running, at its next turn.
  void SetOnResponsePeerInfo(TOnResponsePeerInfo AValue) override;

protected:
  void DoAnnounce() override;
  void DoRetrack() override;

private:
  const DHT::IAnnounceTaskPtr FAnnounceTask;
  const DHT::IGetPeersTaskPtr FGetPeersTask;
  std::mutex FLoopLock;
  std::condition_variable FLoopWake;
  bool FLoopEnded = false;  // the task of the running loop completed; guarded by FLoopLock

  // Drives ATask on this thread until it completes, the transfer lets the tracker go, or the pool stops.
  void HandleTaskLoop(const DHT::IFindPeersTaskPtr& ATask);
  void EndLoop();
  bool Detached() const { return !GetOnResponsePeerInfo(); }
};

}  // namespace Bittorrent
