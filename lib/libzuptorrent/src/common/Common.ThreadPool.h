#pragma once
// Background work on reusable worker threads. A job is a function run on a worker thread of its own
// for as long as it returns true; a conveyer is a serial lane of timed functions under an integer key,
// served by one worker thread while it has elements.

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

private:
  // The worker threads share the pool's state, so a pool destroyed by one of its own functions
  // leaves that thread valid memory to finish on.
  class TState;
  std::shared_ptr<TState> FState;
};

}  // namespace Common
