// The announce schedule of the tracker base, with a tracker kind whose requests only count and take time.

#include <gtest/gtest.h>

#include <latch>
#include <optional>

#include "TrackerTestSupport.h"

using namespace TrackerTest;
using Bittorrent::TTRacker;

namespace {

class TCountingTracker : public TTRacker {
public:
  using TTRacker::TTRacker;

  std::atomic<int> FAnnounces{0};
  std::atomic<int> FRetracks{0};
  // How long an attempt lasts on the fake clock, and the interval it leaves behind.
  TFakeClock* FClock = nullptr;
  std::chrono::milliseconds FDuration{0};
  std::optional<int32_t> FIntervalAfter;
  // When set, an announce waits for it (a job that is still running).
  std::latch* FGate = nullptr;
  std::vector<std::pair<std::string, uint16_t>> FPeersToReport;

protected:
  void DoAnnounce() override {
    ++FAnnounces;
    if (FGate) FGate->wait();
    if (FClock) FClock->Advance(FDuration);
    for (const auto& [host, port] : FPeersToReport) ResponsePeerInfo(host, port);
    if (FIntervalAfter) SetAnnounceInterval(*FIntervalAfter);
    TTRacker::DoAnnounce();
  }
  void DoRetrack() override {
    ++FRetracks;
    TTRacker::DoRetrack();
  }
};

class TrackerScheduleTest : public ::testing::Test {
protected:
  Common::TThreadPool FPool{0, 2};
  TFakeClock FClock;

  std::shared_ptr<TCountingTracker> NewTracker(int32_t AAnnounceInterval = 60, int32_t ARetrackInterval = 60) {
    auto tracker = std::make_shared<TCountingTracker>(FPool, Basic::TUniString::Create(0xAB, 20), 6881,
                                                      AAnnounceInterval, ARetrackInterval);
    tracker->SetClock(FClock.Func());
    tracker->FClock = &FClock;
    return tracker;
  }
};

}  // namespace

TEST_F(TrackerScheduleTest, FirstSweepAnnouncesAndRetracksThenWaitsForTheIntervals) {
  auto tracker = NewTracker(60, 120);
  EXPECT_TRUE(tracker->GetAllowRetrack());
  Sweep(*tracker);
  EXPECT_EQ(tracker->FAnnounces, 1);
  EXPECT_EQ(tracker->FRetracks, 1);

  FClock.Advance(59999ms);  // 59 whole seconds
  Sweep(*tracker);
  EXPECT_EQ(tracker->FAnnounces, 1);
  FClock.Advance(1ms);
  Sweep(*tracker);
  EXPECT_EQ(tracker->FAnnounces, 2);
  EXPECT_EQ(tracker->FRetracks, 1);
  FClock.Advance(60s);
  Sweep(*tracker);
  EXPECT_EQ(tracker->FAnnounces, 3);
  EXPECT_EQ(tracker->FRetracks, 2);
}

// The DHT tracker's intervals, 25 minutes and 1 minute, are longer than the machine has been up.
TEST_F(TrackerScheduleTest, FirstSweepSoonAfterSystemStartIsDueWhateverTheIntervals) {
  auto tracker = NewTracker(1500, 60);
  Sweep(*tracker);
  Sweep(*tracker);  // and then no more until an interval has passed
  EXPECT_EQ(tracker->FAnnounces, 1);
  EXPECT_EQ(tracker->FRetracks, 1);
}

TEST_F(TrackerScheduleTest, RetrackRunsOnlyWhileAllowedAndNeverGatesTheAnnounce) {
  auto tracker = NewTracker(0, 0);  // an interval of 0: every sweep is due
  tracker->SetAllowRetrack(false);
  Sweep(*tracker);
  Sweep(*tracker);
  EXPECT_EQ(tracker->FAnnounces, 2);
  EXPECT_EQ(tracker->FRetracks, 0);
  tracker->SetAllowRetrack(true);
  Sweep(*tracker);
  EXPECT_EQ(tracker->FRetracks, 1);
}

TEST_F(TrackerScheduleTest, NextAnnounceCountsFromTheEndOfTheAttempt) {
  auto tracker = NewTracker();
  tracker->SetAllowRetrack(false);
  tracker->FDuration = 30s;  // the attempt takes 30 s, e.g. a tracker that times out
  Sweep(*tracker);
  EXPECT_EQ(tracker->FAnnounces, 1);
  tracker->FDuration = 0ms;
  FClock.Advance(59s);  // 89 s after the start, 59 s after the end
  Sweep(*tracker);
  EXPECT_EQ(tracker->FAnnounces, 1);
  FClock.Advance(1s);
  Sweep(*tracker);
  EXPECT_EQ(tracker->FAnnounces, 2);
}

TEST_F(TrackerScheduleTest, IntervalLeftByAnAnnounceGovernsTheNext) {
  auto tracker = NewTracker();
  tracker->SetAllowRetrack(false);
  tracker->FIntervalAfter = 1800;
  Sweep(*tracker);
  EXPECT_EQ(tracker->GetAnnounceInterval(), 1800);
  FClock.Advance(1799s);
  Sweep(*tracker);
  EXPECT_EQ(tracker->FAnnounces, 1);
  FClock.Advance(1s);
  Sweep(*tracker);
  EXPECT_EQ(tracker->FAnnounces, 2);
}

TEST_F(TrackerScheduleTest, BusyTrackerStartsNoSecondJob) {
  auto tracker = NewTracker(0, 0);
  std::latch gate(1);
  tracker->FGate = &gate;
  tracker->Sync();
  EXPECT_TRUE(tracker->IsBusy());
  tracker->Sync();  // skipped: the first job still runs
  EXPECT_FALSE(tracker->WaitFor(50));
  gate.count_down();
  ASSERT_TRUE(tracker->WaitFor(10000));
  EXPECT_EQ(tracker->FAnnounces, 1);
  EXPECT_FALSE(tracker->IsBusy());
}

TEST_F(TrackerScheduleTest, DetachedTrackerDeliversNothingAndLivesUntilItsJobEnds) {
  TPeerLog log;
  auto tracker = NewTracker();
  tracker->FPeersToReport = {{"10.0.0.1", 1}, {"10.0.0.2", 2}};
  tracker->SetOnResponsePeerInfo(log.Callback());
  tracker->SetAllowRetrack(false);
  Sweep(*tracker);
  EXPECT_EQ(log.Peers(), (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:2"}));

  std::latch gate(1);
  tracker->FGate = &gate;
  FClock.Advance(60s);
  tracker->Sync();
  // The transfer lets the tracker go while its job runs.
  tracker->SetOnResponsePeerInfo(nullptr);
  std::weak_ptr<TCountingTracker> weak = tracker;
  Common::IBusyPtr busy = tracker;
  tracker.reset();
  EXPECT_FALSE(weak.expired());
  gate.count_down();
  ASSERT_TRUE(busy->WaitFor(10000));
  EXPECT_EQ(log.Peers().size(), 2u);
}

TEST_F(TrackerScheduleTest, TerminatedPoolLeavesTheTrackerIdle) {
  auto tracker = NewTracker();
  FPool.Terminate();
  tracker->Sync();
  EXPECT_TRUE(tracker->WaitFor(5000));
  EXPECT_EQ(tracker->FAnnounces, 0);
}
