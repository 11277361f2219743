/*
 * Exercises TThreadPool from outside. Plain jobs run again while they return true, and conveyers,
 * keyed by a number, run their elements one at a time on one thread in due-time order. The tests
 * also cover failure reports, termination and destruction, thread reuse, the limit on running jobs
 * and readiness watches on sockets. In these tests the second constructor argument is the number
 * of threads the pool keeps idle, and the first limits how many jobs run at once. TLog records the
 * order of runs from worker threads, TSignal waits for counts of events and Eventually polls
 * states the pool reaches without raising an event.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Basic.Exceptions.h"
#include "Common.ThreadPool.h"
#include "Common.TimeUtils.h"
#include "Signal.h"

using Common::TThreadPool;
using namespace std::chrono_literals;

namespace {

// An ordered record of what ran, written from worker threads.
class TLog {
public:
  // Appends under the lock, so entries from different worker threads never interleave within one
  // string.
  void Add(const std::string& AEntry) {
    std::lock_guard lock(FLock);
    FText += AEntry;
  }
  std::string Text() {
    std::lock_guard lock(FLock);
    return FText;
  }

private:
  std::mutex FLock;
  std::string FText;
};

// Polls a state the pool reaches on its own threads (no event is raised for it), bounded in time.
template <typename TPred>
bool Eventually(TPred APred) {
  // Ten seconds from now; a state not reached by then makes the caller's assertion fail.
  const auto deadline = Common::Now() + 10s;
  while (!APred()) {
    if (Common::Now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Each thread has its own copy, starting at 0, so a later job can tell whether it landed on the
// thread an earlier one marked.
thread_local int GThreadMark = 0;

}  // namespace

TEST(ThreadPool, JobRunsOnAWorkerWhileItReturnsTrue) {
  TThreadPool pool(0, 2);
  TSignal done;
  std::atomic<int> runs{0};
  std::thread::id worker;
  pool.Exec([&] {
    worker = std::this_thread::get_id();
    // True after runs 1 to 4 and false on the fifth, so the job runs five times in all.
    if (++runs < 5) return true;
    done.Set();
    return false;
  });
  ASSERT_TRUE(done.WaitFor());
  EXPECT_EQ(runs, 5);
  // The job ran on a worker, never on the calling thread.
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(ThreadPool, ConveyerElementRepeatsBeforeTheNextElementRuns) {
  TThreadPool pool(0, 1);
  TLog log;
  TSignal done;
  int calls = 0;
  pool.Exec(7, [&] {
    log.Add("A");
    return ++calls < 4;  // true three times, then false
  });
  pool.Exec(7, [&] {
    log.Add("B");
    done.Set();
    return false;
  });
  ASSERT_TRUE(done.WaitFor());
  // The first element ran four times, three true results and a final false, before B started on
  // the same conveyer 7.
  EXPECT_EQ(log.Text(), "AAAAB");
}

TEST(ThreadPool, ConveyerRunsByDueTimeThenQueueOrderNeverEarly) {
  TThreadPool pool(0, 1);
  TLog log;
  TSignal done;
  struct TCase {
    const char* Name;
    int64_t Delay;
  };
  // Due after 120, 0, 60, 0 and 60 ms: the two zero delays run in queue order, A before B, then D
  // before E, and C last.
  const std::vector<TCase> cases = {{"C", 120}, {"A", 0}, {"D", 60}, {"B", 0}, {"E", 60}};
  std::atomic<bool> early{false};
  for (const auto& c : cases) {
    const auto queued = Common::Now();
    // Copies the case and its queue time into the closure; a run sooner than its delay after
    // queueing sets early.
    pool.Schedule(3, c.Delay, [&, c, queued] {
      if (Common::MilliSecondsBetween(Common::Now(), queued) < c.Delay) early = true;
      log.Add(c.Name);
      done.Set();
      return false;
    });
  }
  ASSERT_TRUE(done.WaitFor(5));
  EXPECT_EQ(log.Text(), "ABDEC");
  EXPECT_FALSE(early);
}

TEST(ThreadPool, DelayedElementRunsNoEarlierThanDueOnTheConveyerThread) {
  TThreadPool pool(0, 1);
  TLog log;
  TSignal done;
  std::thread::id delayedThread, promptThread;
  Common::TTimePoint ranAt, promptRanAt;
  const auto queued = Common::Now();
  // Due in 1000 ms, queued first on conveyer 1.
  pool.Schedule(1, 1000, [&] {
    ranAt = Common::Now();
    delayedThread = std::this_thread::get_id();
    log.Add("D");
    done.Set();
    return false;
  });
  // Queued later but due at once: the conveyer's wait for the delayed element is cut short.
  pool.Schedule(1, 0, [&] {
    promptThread = std::this_thread::get_id();
    promptRanAt = Common::Now();
    log.Add("P");
    return false;
  });
  ASSERT_TRUE(done.WaitFor());
  // P was queued after D yet runs first, while D's wait is still going.
  EXPECT_EQ(log.Text(), "PD");
  EXPECT_GE(Common::MilliSecondsBetween(ranAt, queued), 1000);
  EXPECT_LT(Common::MilliSecondsBetween(promptRanAt, queued), 1000);
  // Both elements ran on the conveyer's one thread.
  EXPECT_EQ(delayedThread, promptThread);
  EXPECT_NE(delayedThread, std::this_thread::get_id());
}

TEST(ThreadPool, TwoElementsOnANewKeyShareOneThreadAndDifferentKeysRunInParallel) {
  TThreadPool pool(0, 0);
  TSignal done, otherLaneRan;
  std::thread::id first, second;
  bool overlapped = false;
  // Key 1 gets two elements and key 2 one, on a pool that keeps no idle threads.
  pool.Schedule(1, 0, [&] {
    first = std::this_thread::get_id();
    // Waits for an element of another conveyer: only possible when lanes run side by side.
    overlapped = otherLaneRan.WaitFor(1, 5s);
    return false;
  });
  pool.Schedule(1, 0, [&] {
    second = std::this_thread::get_id();
    done.Set();
    return false;
  });
  pool.Schedule(2, 0, [&] {
    otherLaneRan.Set();
    return false;
  });
  ASSERT_TRUE(done.WaitFor());
  // The two elements of key 1 shared a thread, and the first could only see key 2's signal because
  // that key ran on another thread at the same time.
  EXPECT_EQ(first, second);
  EXPECT_TRUE(overlapped);
}

TEST(ThreadPool, AFailingFunctionIsReportedOnceAndNotRunAgain) {
  struct TCase {
    const char* Name;
    std::function<void()> Throw;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {"engine exception", [] { throw Basic::Exception("broken"); }, "broken"},
      {"standard exception", [] { throw std::runtime_error("bad"); }, "bad"},
      {"anything else", [] { throw 42; }, "Unknown exception"},
  };
  for (const bool onConveyer : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (onConveyer ? " on a conveyer" : " in a job"));
      TThreadPool pool(0, 1);
      TSignal reported, next;
      std::atomic<int> runs{0};
      std::string message;
      auto failing = [&] {
        ++runs;
        // The throw comes before the return, so the true that would ask for another run is never
        // reached.
        c.Throw();
        return true;
      };
      // Any thrown value arrives as a std::exception; a thrown int is reported with the text
      // "Unknown exception".
      auto report = [&](const std::exception& AError) {
        message = AError.what();
        reported.Set();
      };
      if (onConveyer) {
        pool.Exec(5, failing, report);
        pool.Exec(5, [&] {  // the conveyer goes on with its next element
          next.Set();
          return false;
        });
        EXPECT_TRUE(next.WaitFor());
      } else {
        pool.Exec(failing, report);
      }
      ASSERT_TRUE(reported.WaitFor());
      // Terminate before waiting, so a second report within the next 50 ms would have to come from
      // a second run of the failing function.
      pool.Terminate();
      EXPECT_FALSE(reported.WaitFor(2, 50ms));
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(message, c.Message);
    }
  }
}

TEST(ThreadPool, NothingStartsAfterTerminateAndQueuedElementsAreReleased) {
  std::atomic<bool> ran{false};
  auto marker = std::make_shared<int>(0);
  {
    TThreadPool pool(0, 1);
    // Due in ten seconds, so it is still queued when Terminate runs; marker's use count shows
    // whether its closure is still held.
    pool.Schedule(4, 10000, [&ran, marker] { return ran = true, false; });
    pool.Terminate();
    EXPECT_TRUE(pool.Terminated());
    EXPECT_EQ(marker.use_count(), 1);  // the queued element was dropped with its captures
    // After Terminate these are not run, and the closure holding marker is not kept either, as the
    // count below shows.
    pool.Exec([&ran] { return ran = true, false; });
    pool.Exec(4, [&ran] { return ran = true, false; });
    pool.Schedule(9, 0, [&ran, marker] { return ran = true, false; });
    EXPECT_EQ(marker.use_count(), 1);
  }  // the destructor joins every thread, so anything that could run has run
  EXPECT_FALSE(ran);
}

TEST(ThreadPool, NegativeDelayIsAnAssertionFailureAndAHugeDelayIsNeverDue) {
  std::atomic<bool> ran{false};
  {
    TThreadPool pool(0, 0);
    EXPECT_THROW(pool.Schedule(1, -1, [] { return false; }), Basic::EAssertionFailed);
    TSignal next;
    // A delay of INT64_MAX ms is accepted and never falls due before the pool ends, yet the
    // element queued after it with delay 0 still runs.
    pool.Schedule(1, INT64_MAX, [&ran] { return ran = true, false; });
    pool.Schedule(1, 0, [&next] { return next.Set(), false; });
    ASSERT_TRUE(next.WaitFor());
  }
  EXPECT_FALSE(ran);
}

TEST(ThreadPool, DestructorLetsRunningFunctionsFinishAndStopsRepeats) {
  std::atomic<bool> finished{false};
  std::atomic<int> repeats{0};
  TSignal started;
  {
    TThreadPool pool(0, 2);
    pool.Exec([&] {
      started.Set();
      std::this_thread::sleep_for(100ms);
      finished = true;
      return false;
    });
    pool.Exec(1, [&] {  // would repeat forever; termination ends it after its current run
      if (++repeats == 1) started.Set();
      std::this_thread::sleep_for(1ms);
      return true;
    });
    // Both the job and the conveyer element have started before the pool is destroyed.
    ASSERT_TRUE(started.WaitFor(2));
  }
  // The destructor waited out the job's 100 ms sleep.
  EXPECT_TRUE(finished);
  const int afterDestruction = repeats;
  std::this_thread::sleep_for(20ms);
  // Once destruction returns, the conveyer element does not run again.
  EXPECT_EQ(repeats, afterDestruction);
}

TEST(ThreadPool, APoolReleasedByItsOwnFunctionShutsDownCleanly) {
  struct TNotifier {
    TSignal& FSignal;
    ~TNotifier() { FSignal.Set(); }
  };
  struct TOwner {
    explicit TOwner(TSignal& ADestroyed) : FNotifier{ADestroyed} {}
    TNotifier FNotifier;  // destroyed after the pool
    TThreadPool FPool{0, 2};
  };
  TSignal destroyed, released;
  auto owner = std::make_shared<TOwner>(destroyed);
  // Gives the pool a conveyer as well before the job that holds the owner.
  owner->FPool.Exec(1, [] { return false; });
  owner->FPool.Exec([&released, owner] {
    released.WaitFor();
    return false;
  });
  owner.reset();
  released.Set();  // the job now holds the last reference: the pool is destroyed on its own worker thread
  // The notifier's destructor runs after the pool's, so this signal shows the whole owner, pool
  // included, was destroyed.
  EXPECT_TRUE(destroyed.WaitFor());
}

TEST(ThreadPool, IdleThreadsAreReusedAndAnEmptyConveyerGivesItsThreadBack) {
  TThreadPool pool(0, 1);
  // A fresh pool (0, 1) has its one kept thread idle.
  EXPECT_EQ(pool.IdleCount(), 1u);
  TSignal done;
  pool.Exec(2, [&] {
    GThreadMark = 17;
    done.Set();
    return false;
  });
  ASSERT_TRUE(done.WaitFor());
  // Waits until the conveyer's thread is back among the idle ones before giving the next job.
  ASSERT_TRUE(Eventually([&] { return pool.IdleCount() == 1; }));
  int mark = 0;
  pool.Exec([&] {
    mark = GThreadMark;  // a new thread would start with 0
    done.Set();
    return false;
  });
  ASSERT_TRUE(done.WaitFor(2));
  // 17 shows the job ran on the thread that had run the conveyer element.
  EXPECT_EQ(mark, 17);
  EXPECT_TRUE(Eventually([&] { return pool.IdleCount() == 1 && pool.ThreadCount() == 1; }));
}

TEST(ThreadPool, ThreadsBeyondThePoolSizeEndWhenTheirJobsEnd) {
  TThreadPool pool(0, 1);
  TSignal started, release;
  for (int i = 0; i < 4; ++i)
    pool.Exec([&] {
      started.Set();
      release.WaitFor();
      return false;
    });
  // All four jobs block at once, so the pool had to start three threads beyond the one it keeps.
  ASSERT_TRUE(started.WaitFor(4));
  EXPECT_EQ(pool.ThreadCount(), 4u);
  release.Set();
  // Once the jobs end, the extra threads end and only the kept thread remains, idle.
  EXPECT_TRUE(Eventually([&] { return pool.ThreadCount() == 1 && pool.IdleCount() == 1; }));
}

TEST(ThreadPool, MaxThreadsLimitsRunningJobs) {
  TThreadPool pool(2, 0);
  std::atomic<int> running{0}, most{0};
  TSignal done;
  for (int i = 0; i < 6; ++i)
    pool.Exec([&] {
      const int now = ++running;
      int seen = most;
      // Raises most to now unless another thread has stored a larger value; on failure
      // compare_exchange_weak reloads seen and the loop checks again.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(10ms);
      --running;
      done.Set();
      return false;
    });
  ASSERT_TRUE(done.WaitFor(6));
  EXPECT_LE(most, 2);
}

// A watch calls its function once per Arm while its descriptor is readable, from one readiness thread
// however many descriptors are watched; a watch may outlive its pool.
TEST(ThreadPool, AWatchCallsOncePerArmWhenItsDescriptorIsReadable) {
  constexpr int Pairs = 50;
  auto pool = std::make_unique<TThreadPool>(0, 0);
  // Fifty socket pairs; the watches are on end 0, and the test writes to or closes end 1.
  int fds[Pairs][2];
  std::atomic<int> calls[Pairs];
  std::vector<std::unique_ptr<TThreadPool::TWatch>> watches;
  for (int i = 0; i < Pairs; ++i) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds[i]), 0);
    calls[i] = 0;
    // The callback runs on the pool's readiness thread, so the counters are atomic.
    watches.push_back(pool->Watch(fds[i][0], [&calls, i] { ++calls[i]; }));
    ASSERT_TRUE(watches.back());
    // Each Arm allows one call at the next readiness.
    watches.back()->Arm();
  }
  EXPECT_EQ(pool->ThreadCount(), 0u) << "nobody reads a silent descriptor";
  ASSERT_EQ(write(fds[7][1], "x", 1), 1);
  ASSERT_TRUE(Eventually([&] { return calls[7] == 1; }));
  // Still unread, so the next arm reports it at once; the other descriptors stayed silent.
  watches[7]->Arm();
  ASSERT_TRUE(Eventually([&] { return calls[7] == 2; }));
  close(fds[9][1]);  // the end of a stream is readable too
  ASSERT_TRUE(Eventually([&] { return calls[9] == 1; }));
  for (int i = 0; i < Pairs; ++i) {
    if (i != 7 && i != 9) {
      EXPECT_EQ(calls[i], 0) << i;
    }
  }
  EXPECT_EQ(calls[7], 2);

  // The watches outlive the pool; one is armed after the pool is gone, and all are destroyed after
  // it.
  pool.reset();
  watches[7]->Arm();
  watches.clear();
  for (int i = 0; i < Pairs; ++i) {
    close(fds[i][0]);
    // The writing end of pair 9 was already closed above.
    if (i != 9) close(fds[i][1]);
  }
}
