#pragma once
// Background work on reusable worker threads. A job is a function run on a worker thread of its own
// for as long as it returns true; a conveyer is a serial lane of timed functions under an integer key,
// served by one worker thread while it has elements; a watch waits for a descriptor to become readable.
// Every watch of a pool shares one epoll wait on one thread (started with the first watch), so a thousand
// silent connections cost one sleeping thread and nothing else.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace Common {

class TThreadPool {
public:
  // A unit of work: returns true to be run again at once, false when it is done.
  using TRunFunc = std::function<bool()>;
  // Receives the exception that escaped a function; that function is not run again.
  using TExceptProc = std::function<void(const std::exception&)>;

  // AMaxThreads limits the number of running jobs (0: no limit); APoolSize idle threads are kept ready.
  TThreadPool(uint32_t AMaxThreads, uint32_t APoolSize);
  // Terminates the pool and waits for every function still running to finish; queued elements never run.
  ~TThreadPool();
  TThreadPool(const TThreadPool&) = delete;
  TThreadPool& operator=(const TThreadPool&) = delete;

  // Starts a job. After Terminate the function never runs.
  void Exec(TRunFunc AOnRun, TExceptProc AOnExcept = nullptr);
  // The same as Schedule(AConveyer, 0, ...).
  void Exec(int32_t AConveyer, TRunFunc AOnRun, TExceptProc AOnExcept = nullptr);
  // Queues AOnRun on the conveyer AConveyer, due ADelayMSec milliseconds from now (engine clock).
  // Elements of one conveyer run one at a time, by due time and then in the order they were queued.
  // A negative delay is an assertion failure.
  void Schedule(int32_t AConveyer, int64_t ADelayMSec, TRunFunc AOnRun, TExceptProc AOnExcept = nullptr);
  // Stops the pool: no new work starts; running functions finish their current run.
  void Terminate();
  bool Terminated() const;

  // Worker threads alive, and those of them waiting idle for a job.
  uint32_t ThreadCount() const;
  uint32_t IdleCount() const;

  // Called on the readiness thread; it must be brief (hand the reading to a job), since every other
  // watch waits meanwhile.
  using TReadyFunc = std::function<void()>;
  class TWatch;
  // Watches ADescriptor, not yet armed. The descriptor must stay open for as long as the watch lives.
  // Null once the pool is terminated.
  std::unique_ptr<TWatch> Watch(int ADescriptor, TReadyFunc AOnReady);

private:
  // The worker threads share the pool's state, so a pool destroyed by one of its own functions
  // leaves that thread valid memory to finish on.
  class TState;
  std::shared_ptr<TState> FState;
};

// One descriptor in the pool's readiness wait. Each Arm calls the function once, when the descriptor is
// readable (data, the end of the stream or an error) or, when asked, writable, possibly at once. Destroying the watch removes it:
// the function is not called afterwards (a call already running may finish). It may outlive the pool.
class TThreadPool::TWatch {
public:
  TWatch(std::weak_ptr<TState> AState, uint64_t AID) : FState(std::move(AState)), FID(AID) {}
  ~TWatch();
  TWatch(const TWatch&) = delete;
  TWatch& operator=(const TWatch&) = delete;
  // Safe from any thread.
  void Arm(bool AWritable = false);

private:
  std::weak_ptr<TState> FState;
  const uint64_t FID;
};

}  // namespace Common
