/*
 * Checks how a TBusy object runs its passes: Sync starts DoSync only when no earlier pass is still
 * unfinished, and the Hold() token captured by the pool task keeps the object busy until that task
 * is gone. WaitFor blocks for up to a number of milliseconds and reports whether the pass ended. A
 * pass that throws still ends, and so does one whose work a terminated pool drops.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "Common.BusyObj.h"
#include "Common.ThreadPool.h"
#include "Common.TimeUtils.h"
#include "Signal.h"

using namespace std::chrono_literals;

namespace {

// A busy object whose pass hands its work to a pool, as peers and trackers do.
class THandingOver : public Common::TBusy {
public:
  explicit THandingOver(Common::TThreadPool& APool) : FPool(APool) {}

  std::atomic<int> FPasses{0};
  std::chrono::milliseconds FWork{0};
  std::atomic<bool> FWorkDone{false};
  bool FThrow = false;

protected:
  void DoSync() override {
    ++FPasses;
    if (FThrow) throw std::runtime_error("pass failed");
    // The hold travels with the task, so the pass ends when the task finishes or is dropped, not
    // when DoSync returns.
    FPool.Exec([this, hold = Hold()] {
      std::this_thread::sleep_for(FWork);
      FWorkDone = true;
      return false;
    });
  }

private:
  Common::TThreadPool& FPool;
};

}  // namespace

TEST(BusyObj, SyncSkipsWhileHandedOverWorkRuns) {
  Common::TThreadPool pool(0, 1);
  THandingOver obj(pool);
  obj.FWork = 200ms;
  EXPECT_FALSE(obj.IsBusy());
  obj.Sync();
  EXPECT_TRUE(obj.IsBusy());
  // Skipped rather than queued, so the pass count stays at 1.
  obj.Sync();  // the previous pass is unfinished
  EXPECT_EQ(obj.FPasses, 1);
  ASSERT_TRUE(obj.WaitFor(10000));
  EXPECT_TRUE(obj.FWorkDone);
  EXPECT_FALSE(obj.IsBusy());
  obj.Sync();
  EXPECT_EQ(obj.FPasses, 2);
  EXPECT_TRUE(obj.WaitFor(10000));
}

TEST(BusyObj, WaitForReturnsAtOnceWhenIdleAndWhenTheWorkEnds) {
  Common::TThreadPool pool(0, 1);
  THandingOver obj(pool);
  EXPECT_TRUE(obj.WaitFor(100));
  EXPECT_TRUE(obj.WaitFor(0));

  obj.FWork = 50ms;
  obj.Sync();
  EXPECT_TRUE(obj.WaitFor(5000));
  EXPECT_TRUE(obj.FWorkDone);  // woken only once the work is over
}

TEST(BusyObj, WaitForGivesUpAfterItsTimeout) {
  Common::TThreadPool pool(0, 1);
  THandingOver obj(pool);
  obj.FWork = 500ms;
  obj.Sync();
  const auto start = Common::Now();
  EXPECT_FALSE(obj.WaitFor(100));
  // The elapsed time confirms the wait lasted its full timeout.
  EXPECT_GE(Common::MilliSecondsBetween(Common::Now(), start), 100);
  EXPECT_TRUE(obj.IsBusy());
  EXPECT_TRUE(obj.WaitFor(10000));
}

TEST(BusyObj, AFailingPassStillEnds) {
  Common::TThreadPool pool(0, 1);
  THandingOver obj(pool);
  obj.FThrow = true;
  EXPECT_THROW(obj.Sync(), std::runtime_error);
  EXPECT_FALSE(obj.IsBusy());
  EXPECT_THROW(obj.Sync(), std::runtime_error);  // the next pass starts
  EXPECT_EQ(obj.FPasses, 2);
}

TEST(BusyObj, WorkDroppedByATerminatedPoolEndsThePass) {
  Common::TThreadPool pool(0, 1);
  // Terminated first, so the pool never runs the task; dropping it releases the hold.
  pool.Terminate();
  THandingOver obj(pool);
  obj.Sync();
  EXPECT_FALSE(obj.IsBusy());
  EXPECT_FALSE(obj.FWorkDone);
}
