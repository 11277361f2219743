#include "Bittorrent.Tracker.DHT.h"

#include "Basic.Exceptions.h"
#include "Common.Log.h"

namespace Bittorrent {

TDHTTracker::TDHTTracker(Common::TThreadPool& AThreadPool, DHT::IAnnounceTaskPtr AAnnounceTask,
                         DHT::IGetPeersTaskPtr AGetPeersTask)
    : TTRacker(AThreadPool, AAnnounceTask->GetInfoHash().AsUniString(), AAnnounceTask->GetPort(),
               DHTAnnounceInterval, DHTRetrackInterval),
      FAnnounceTask(std::move(AAnnounceTask)),
      FGetPeersTask(std::move(AGetPeersTask)) {
  ZT_ASSERT_MSG(FGetPeersTask, "AGetPeersTask not defined");
}

void TDHTTracker::SetOnResponsePeerInfo(TOnResponsePeerInfo AValue) {
  const bool detach = !AValue;
  TTRacker::SetOnResponsePeerInfo(std::move(AValue));
  if (!detach) return;
  std::lock_guard lock(FLoopLock);
  FLoopWake.notify_all();
}

void TDHTTracker::DoAnnounce() {
  HandleTaskLoop(FAnnounceTask);
  TTRacker::DoAnnounce();
}

void TDHTTracker::DoRetrack() {
  HandleTaskLoop(FGetPeersTask);
  TTRacker::DoRetrack();
}

void TDHTTracker::EndLoop() {
  std::lock_guard lock(FLoopLock);
  FLoopEnded = true;
  FLoopWake.notify_all();
}

void TDHTTracker::HandleTaskLoop(const DHT::IFindPeersTaskPtr& ATask) {
  ZT_ASSERT_MSG(ATask, "ATask not defined");
  // The callbacks hold the tracker weakly: a late answer of a lookup whose tracker is gone goes nowhere.
  const std::weak_ptr<TDHTTracker> weak = std::static_pointer_cast<TDHTTracker>(shared_from_this());
  {
    std::lock_guard lock(FLoopLock);
    FLoopEnded = false;
  }
  ATask->SetOnPeersFound([weak](const DHT::TPeers& APeers) {
    if (const auto self = weak.lock())
      for (const DHT::IPeerPtr& peer : APeers) self->ResponsePeerInfo(peer->GetHost(), peer->GetPort());
  });
  // A completed task is reset at once, so that the next run starts a fresh lookup.
  ATask->SetOnCompleted([weak](const DHT::ITaskPtr& ACompleted, const DHT::ICompleteEventArgsPtr&) {
    ACompleted->Reset();
    if (const auto self = weak.lock()) self->EndLoop();
  });
  std::unique_lock lock(FLoopLock);
  const auto over = [this] { return FLoopEnded || Detached() || Aborted() || Threads().Terminated(); };
  while (!over()) {
    lock.unlock();
    try {
      if (!ATask->IsBusy()) ATask->Sync();
    } catch (const std::exception& error) {
      // A step that fails ends this run like a lookup that found nothing.
      ZT_LOG(DHT, Info, "DHT lookup for ", GetInfoHash().ToHexString(), " failed: ", error.what());
      ATask->Reset();
      lock.lock();
      break;
    }
    lock.lock();
    FLoopWake.wait_for(lock, StepPeriod, over);
  }
  lock.unlock();
  ATask->SetOnCompleted({});
  ATask->SetOnPeersFound({});
}

}  // namespace Bittorrent
