#include "Common.ThreadPool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Basic.Exceptions.h"
#include "Common.Log.h"
#include "Common.TimeUtils.h"

namespace Common {

namespace {

// Longer delays are cut to this (about 30 years) so that the due time cannot overflow the clock.
constexpr int64_t MaxDelayMSec = int64_t(1) << 40;

// Everything a worker thread runs for one job; it never throws.
using TJobFunc = std::function<void()>;

// One worker thread and the job handed to it.
struct TWorker {
  std::thread FThread;
  TJobFunc FJob;                  // the job to run next; empty while idle
  std::condition_variable FWake;  // woken when a job is handed over or the pool terminates
  bool FDone = false;             // the thread has left its loop and can be joined
};
using TWorkerPtr = std::shared_ptr<TWorker>;
using TWorkers = std::vector<TWorkerPtr>;

// Due time first, then the sequence number, so equal due times keep the order of queueing.
struct TDue {
  TTimePoint FExecTime;
  int64_t FUniqueID;

  bool operator<(const TDue& AOther) const {
    return FExecTime != AOther.FExecTime ? FExecTime < AOther.FExecTime : FUniqueID < AOther.FUniqueID;
  }
};

struct TConveyerElement {
  TThreadPool::TRunFunc FOnRun;
  TThreadPool::TExceptProc FOnExcept;
};

struct TConveyer {
  std::map<TDue, TConveyerElement> FElements;
  std::condition_variable FWake;  // woken when an element is queued or the pool terminates
};
using TConveyerPtr = std::shared_ptr<TConveyer>;

void Report(const TThreadPool::TExceptProc& AOnExcept, const std::exception& AError) noexcept {
  if (!AOnExcept) {
    ZT_LOG(Engine, Warning, "a job of the pool failed: ", AError.what());
    return;
  }
  try {
    AOnExcept(AError);
  } catch (...) {
    // A failing handler has nobody left to report to but the log; the worker thread must survive it.
    ZT_LOG(Engine, Error, "a job's failure handler failed: ", CaughtText());
  }
}

// Runs AOnRun once; an exception goes to AOnExcept and counts as the end of the function.
bool RunOnce(const TThreadPool::TRunFunc& AOnRun, const TThreadPool::TExceptProc& AOnExcept) noexcept {
  try {
    return AOnRun();
  } catch (const std::exception& e) {
    Report(AOnExcept, e);
  } catch (...) {
    Report(AOnExcept, Basic::Exception("Unknown exception"));
  }
  return false;
}

// Threads that have ended, taken out of the pool under its lock and joined when this goes out of scope,
// after the lock has been released.
struct TEnded {
  TWorkers FWorkers;

  ~TEnded() {
    for (auto& worker : FWorkers) worker->FThread.join();
  }
};

}  // namespace

class TThreadPool::TState : public std::enable_shared_from_this<TState> {
public:
  TState(uint32_t AMaxThreads, uint32_t APoolSize) : FMaxThreads(AMaxThreads), FPoolSize(APoolSize) {}

  ~TState() {
    if (FEpoll >= 0) ::close(FEpoll);
    if (FWakeEvent >= 0) ::close(FWakeEvent);
  }

  void StartIdleThreads() {
    std::unique_lock lock(FLock);
    for (uint32_t i = 0; i < FPoolSize; ++i) FIdle.push_back(NewWorker().get());
  }

  void Exec(TRunFunc AOnRun, TExceptProc AOnExcept) {
    TEnded ended;
    std::unique_lock lock(FLock);
    if (FTerminated || !AOnRun) return;
    ended.FWorkers = TakeEnded();
    if (!WaitForSlot(lock)) return;
    Start([this, onRun = std::move(AOnRun), onExcept = std::move(AOnExcept)] { RunWhileTrue(onRun, onExcept); });
  }

  void Schedule(int32_t AKey, int64_t ADelayMSec, TRunFunc AOnRun, TExceptProc AOnExcept) {
    ZT_ASSERT(ADelayMSec >= 0);
    TEnded ended;
    std::unique_lock lock(FLock);
    if (FTerminated || !AOnRun) return;
    ended.FWorkers = TakeEnded();
    const TDue due{Now() + std::chrono::milliseconds(std::min(ADelayMSec, MaxDelayMSec)), FIDSeq++};
    TConveyerPtr& slot = FConveyers[AKey];
    if (slot) {
      slot->FElements.emplace(due, TConveyerElement{std::move(AOnRun), std::move(AOnExcept)});
      slot->FWake.notify_one();
    } else {
      const TConveyerPtr conveyer = std::make_shared<TConveyer>();
      conveyer->FElements.emplace(due, TConveyerElement{std::move(AOnRun), std::move(AOnExcept)});
      slot = conveyer;
      StartConveyer(lock, AKey, conveyer);
    }
  }

  void Terminate() {
    // Queued functions are released after the lock (declared first, destroyed last): their captures may
    // call back into the pool.
    std::vector<std::map<TDue, TConveyerElement>> dropped;
    std::unique_lock lock(FLock);
    if (FTerminated) return;
    FTerminated = true;
    for (TWorker* worker : FIdle) worker->FWake.notify_one();
    for (auto& [key, conveyer] : FConveyers) {
      dropped.push_back(std::move(conveyer->FElements));
      conveyer->FElements.clear();
      conveyer->FWake.notify_all();
    }
    FSlotFree.notify_all();
    lock.unlock();
    std::lock_guard watchLock(FWatchLock);
    if (FWakeEvent >= 0) ::eventfd_write(FWakeEvent, 1);
  }

  // Terminates and joins every thread. When called on one of the pool's own threads (a function that
  // released the pool's owner), that thread is detached instead: it finishes on this shared state.
  void Shutdown() {
    Terminate();
    std::list<TWorkerPtr> workers;
    {
      std::unique_lock lock(FLock);
      workers = FWorkers;
    }
    for (auto& worker : workers) JoinOrDetach(worker->FThread);
    std::thread readiness;
    {
      std::lock_guard lock(FWatchLock);
      readiness = std::move(FReadinessThread);
    }
    if (readiness.joinable()) JoinOrDetach(readiness);
  }

  // --- Readiness ---

  // 0 once the pool is terminated.
  uint64_t AddWatch(int ADescriptor, TReadyFunc AOnReady) {
    std::lock_guard lock(FWatchLock);
    if (FTerminated) return 0;
    if (FEpoll < 0) StartReadiness();
    const uint64_t id = ++FWatchSeq;
    // Registered disarmed: a one-shot entry without events.
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, ADescriptor, &event) != 0)
      throw Basic::Exception(std::string("Cannot watch a descriptor: ") + std::strerror(errno));
    FWatches.emplace(id, TWatchEntry{ADescriptor, std::make_shared<TReadyFunc>(std::move(AOnReady))});
    return id;
  }

  // A descriptor that is shut down still arms (and reports its end at once).
  void ArmWatch(uint64_t AID, bool AWritable) {
    std::lock_guard lock(FWatchLock);
    const auto it = FWatches.find(AID);
    if (it == FWatches.end()) return;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT | (AWritable ? EPOLLOUT : 0u);
    event.data.u64 = AID;
    ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, it->second.FDescriptor, &event);
  }

  void RemoveWatch(uint64_t AID) {
    std::lock_guard lock(FWatchLock);
    const auto it = FWatches.find(AID);
    if (it == FWatches.end()) return;
    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, it->second.FDescriptor, nullptr);
    FWatches.erase(it);
  }

  bool Terminated() const { return FTerminated; }

  uint32_t ThreadCount() const {
    std::unique_lock lock(FLock);
    return static_cast<uint32_t>(
        std::count_if(FWorkers.begin(), FWorkers.end(), [](const TWorkerPtr& w) { return !w->FDone; }));
  }

  uint32_t IdleCount() const {
    std::unique_lock lock(FLock);
    return static_cast<uint32_t>(FIdle.size());
  }

private:
  const uint32_t FMaxThreads;
  const uint32_t FPoolSize;
  mutable std::mutex FLock;  // guards everything below; never held while a caller's function runs
  std::atomic<bool> FTerminated{false};
  int64_t FIDSeq = 0;
  std::map<int32_t, TConveyerPtr> FConveyers;
  std::list<TWorkerPtr> FWorkers;  // every thread not yet joined
  std::vector<TWorker*> FIdle;     // workers waiting for a job
  uint32_t FRunning = 0;           // jobs running
  std::condition_variable FSlotFree;

  struct TWatchEntry {
    int FDescriptor;
    std::shared_ptr<TReadyFunc> FOnReady;
  };
  // Guards the watches and the readiness thread's start; never held while a watch's function runs.
  std::mutex FWatchLock;
  int FEpoll = -1;
  int FWakeEvent = -1;  // ends the readiness wait at termination; its entry has the ID 0
  std::thread FReadinessThread;
  uint64_t FWatchSeq = 0;
  std::map<uint64_t, TWatchEntry> FWatches;

  static void JoinOrDetach(std::thread& AThread) {
    if (AThread.get_id() == std::this_thread::get_id())
      AThread.detach();
    else
      AThread.join();
  }

  // Called with FWatchLock held. The descriptors are kept only once the thread runs, so a failure leaves
  // nothing half made.
  void StartReadiness() {
    auto fail = [](int AEpoll, int AWake) {
      const int error = errno;
      if (AEpoll >= 0) ::close(AEpoll);
      if (AWake >= 0) ::close(AWake);
      throw Basic::Exception(std::string("Cannot create a readiness wait: ") + std::strerror(error));
    };
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) fail(epoll, -1);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) fail(epoll, wake);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) != 0) fail(epoll, wake);
    FEpoll = epoll;
    FWakeEvent = wake;
    FReadinessThread = std::thread([state = shared_from_this()] { state->ServeReadiness(); });
  }

  void ServeReadiness() {
    constexpr int MaxEvents = 64;
    epoll_event events[MaxEvents];
    while (!FTerminated) {
      const int count = ::epoll_wait(FEpoll, events, MaxEvents, -1);
      if (count < 0 && errno != EINTR) return;
      for (int i = 0; i < count && !FTerminated; ++i) {
        if (events[i].data.u64 == 0) continue;
        std::shared_ptr<TReadyFunc> onReady;
        {
          std::lock_guard lock(FWatchLock);
          const auto it = FWatches.find(events[i].data.u64);
          if (it != FWatches.end()) onReady = it->second.FOnReady;
        }
        if (!onReady) continue;
        try {
          (*onReady)();
        } catch (...) {
          // A watch's failure is its own; the other watches go on.
          ZT_LOG(Engine, Warning, "a readiness watch failed: ", CaughtText());
        }
      }
    }
  }

  // Runs a function for as long as it returns true and the pool is not terminated.
  void RunWhileTrue(const TRunFunc& AOnRun, const TExceptProc& AOnExcept) {
    while (!FTerminated && RunOnce(AOnRun, AOnExcept)) {
    }
  }

  // Waits, without holding the lock, until another job may run; false when the pool terminated.
  bool WaitForSlot(std::unique_lock<std::mutex>& ALock) {
    FSlotFree.wait(ALock, [this] { return FTerminated || FMaxThreads == 0 || FRunning < FMaxThreads; });
    return !FTerminated;
  }

  // A conveyer that no thread serves is not left registered, or its key would never run again.
  void StartConveyer(std::unique_lock<std::mutex>& ALock, int32_t AKey, const TConveyerPtr& AConveyer) {
    if (!WaitForSlot(ALock)) {
      Unregister(AKey, AConveyer);
      return;
    }
    try {
      Start([this, AKey, AConveyer] { ServeConveyer(AKey, AConveyer); });
    } catch (...) {
      Unregister(AKey, AConveyer);
      throw;
    }
  }

  void Unregister(int32_t AKey, const TConveyerPtr& AConveyer) {
    const auto it = FConveyers.find(AKey);
    if (it != FConveyers.end() && it->second == AConveyer) FConveyers.erase(it);
  }

  // Hands AJob to an idle worker, or to a new one when none is idle. Called with the lock held.
  void Start(TJobFunc AJob) {
    TWorker* worker;
    if (!FIdle.empty()) {
      worker = FIdle.back();
      FIdle.pop_back();
      worker->FWake.notify_one();
    } else {
      worker = NewWorker().get();
    }
    worker->FJob = std::move(AJob);
    ++FRunning;
  }

  TWorkerPtr NewWorker() {
    FWorkers.push_back(std::make_shared<TWorker>());
    TWorker* worker = FWorkers.back().get();
    try {
      worker->FThread = std::thread([state = shared_from_this(), worker] { state->Serve(*worker); });
    } catch (...) {
      FWorkers.pop_back();
      throw;
    }
    return FWorkers.back();
  }

  // Workers whose threads have ended, taken out of the list for joining.
  TWorkers TakeEnded() {
    TWorkers done;
    for (auto it = FWorkers.begin(); it != FWorkers.end();) {
      if ((*it)->FDone) {
        done.push_back(std::move(*it));
        it = FWorkers.erase(it);
      } else {
        ++it;
      }
    }
    return done;
  }

  // The loop of a worker thread: run the jobs handed to it, wait idle while fewer than APoolSize threads
  // are idle, else end.
  void Serve(TWorker& AWorker) {
    std::unique_lock lock(FLock);
    while (true) {
      if (AWorker.FJob) {
        TJobFunc job = std::move(AWorker.FJob);
        AWorker.FJob = nullptr;
        lock.unlock();
        job();
        job = nullptr;  // release the job's captures now, and without the lock
        lock.lock();
        --FRunning;
        FSlotFree.notify_one();
        if (FTerminated || FIdle.size() >= FPoolSize) break;
        FIdle.push_back(&AWorker);
      } else if (FTerminated) {
        break;
      } else {
        AWorker.FWake.wait(lock);
      }
    }
    std::erase(FIdle, &AWorker);
    AWorker.FDone = true;
  }

  // The loop of a conveyer: run its due elements one at a time; wait for the next due time, or for a new
  // element; give the thread back when no element is left.
  void ServeConveyer(int32_t AKey, const TConveyerPtr& AConveyer) {
    std::unique_lock lock(FLock);
    while (!FTerminated && !AConveyer->FElements.empty()) {
      const auto first = AConveyer->FElements.begin();
      if (Now() < first->first.FExecTime) {
        // A copy: the element may be dropped (Terminate) while this waits, and wait_until reads its
        // time point again on waking.
        const auto due = first->first.FExecTime;
        AConveyer->FWake.wait_until(lock, due);
        continue;
      }
      TConveyerElement element = std::move(first->second);
      AConveyer->FElements.erase(first);
      lock.unlock();
      RunWhileTrue(element.FOnRun, element.FOnExcept);
      element = {};  // release the element's captures without the lock
      lock.lock();
    }
    Unregister(AKey, AConveyer);
  }
};

TThreadPool::TThreadPool(uint32_t AMaxThreads, uint32_t APoolSize)
    : FState(std::make_shared<TState>(AMaxThreads, APoolSize)) {
  FState->StartIdleThreads();
}

TThreadPool::~TThreadPool() { FState->Shutdown(); }

void TThreadPool::Exec(TRunFunc AOnRun, TExceptProc AOnExcept) {
  FState->Exec(std::move(AOnRun), std::move(AOnExcept));
}

void TThreadPool::Exec(int32_t AConveyer, TRunFunc AOnRun, TExceptProc AOnExcept) {
  Schedule(AConveyer, 0, std::move(AOnRun), std::move(AOnExcept));
}

void TThreadPool::Schedule(int32_t AConveyer, int64_t ADelayMSec, TRunFunc AOnRun, TExceptProc AOnExcept) {
  FState->Schedule(AConveyer, ADelayMSec, std::move(AOnRun), std::move(AOnExcept));
}

void TThreadPool::Terminate() { FState->Terminate(); }

bool TThreadPool::Terminated() const { return FState->Terminated(); }

uint32_t TThreadPool::ThreadCount() const { return FState->ThreadCount(); }

uint32_t TThreadPool::IdleCount() const { return FState->IdleCount(); }

std::unique_ptr<TThreadPool::TWatch> TThreadPool::Watch(int ADescriptor, TReadyFunc AOnReady) {
  const uint64_t id = FState->AddWatch(ADescriptor, std::move(AOnReady));
  if (id == 0) return nullptr;
  return std::make_unique<TWatch>(FState, id);
}

TThreadPool::TWatch::~TWatch() {
  if (const std::shared_ptr<TState> state = FState.lock()) state->RemoveWatch(FID);
}

void TThreadPool::TWatch::Arm(bool AWritable) {
  if (const std::shared_ptr<TState> state = FState.lock()) state->ArmWatch(FID, AWritable);
}

}  // namespace Common
