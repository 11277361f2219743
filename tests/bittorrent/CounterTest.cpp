#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Basic.Exceptions.h"
#include "Bittorrent.Counter.h"

using namespace Bittorrent;
using namespace std::chrono_literals;

namespace {

// A clock that moves only when told, and a sleep that only records what was asked of it.
struct TFakeTime {
  Common::TTimePoint FNow = Common::TTimePoint() + 1h;
  std::vector<TPause> FSleeps;

  void Advance(std::chrono::milliseconds AStep) { FNow += AStep; }
  TCounter::TSleepFunc Sleep() {
    return [this](TPause APause) { FSleeps.push_back(APause); };
  }
  std::shared_ptr<TSpeedCounter> MakeCounter() {
    return std::make_shared<TSpeedCounter>([this] { return FNow; }, Sleep());
  }
};

}  // namespace

TEST(Counter, SamplesPeriodsOfAtLeastASecond) {
  TFakeTime time;
  auto counter = time.MakeCounter();
  time.Advance(500ms);
  counter->Add(1000, 0);
  EXPECT_EQ(counter->GetDownloadSpeed(), 0.0f);
  time.Advance(1000ms);
  counter->Add(500, 0);  // the period closes: 1000 bytes over 1.5 s; the 500 bytes open the next one
  EXPECT_NEAR(counter->GetDownloadSpeed(), 666.67f, 0.01f);
  EXPECT_EQ(counter->GetUploadSpeed(), 0.0f);
  time.Advance(1000ms);
  counter->Add(0, 0);
  EXPECT_NEAR(counter->GetDownloadSpeed(), (666.67f + 500.0f) / 2, 0.01f);
  EXPECT_EQ(counter->GetTotalDownloaded(), 1500u);
}

TEST(Counter, AveragesTheLastFiveSamples) {
  TFakeTime time;
  auto counter = time.MakeCounter();
  // Periods of one second holding 100, 200, ..., 700 bytes (upload twice as many).
  for (int i = 1; i <= 7; ++i) {
    counter->Add(static_cast<uint64_t>(100 * i), static_cast<uint64_t>(200 * i));
    time.Advance(1000ms);
  }
  // Seven samples were taken; the last five (300 to 700) remain.
  counter->Add(0, 0);
  EXPECT_NEAR(counter->GetDownloadSpeed(), (300 + 400 + 500 + 600 + 700) / 5.0f, 0.01f);
  EXPECT_NEAR(counter->GetUploadSpeed(), 2 * (300 + 400 + 500 + 600 + 700) / 5.0f, 0.01f);

  // Without traffic the speed falls to 0 after five empty periods.
  for (int i = 0; i < 5; ++i) {
    time.Advance(1000ms);
    counter->Add(0, 0);
  }
  EXPECT_EQ(counter->GetDownloadSpeed(), 0.0f);
}

// A transfer whose traffic stopped shows its speed falling to 0 from the speed getters alone: nothing else
// ticks a transfer's counter.
TEST(Counter, SpeedFallsToZeroOnceTrafficStops) {
  TFakeTime time;
  auto counter = time.MakeCounter();
  counter->Add(5000, 2000);
  time.Advance(1000ms);
  EXPECT_EQ(counter->GetDownloadSpeed(), 5000.0f);
  const struct {
    std::chrono::milliseconds FIdle;
    float FDownload, FUpload;
  } steps[] = {
      {500ms, 5000.0f, 2000.0f},                // less than a second: no new sample
      {1500ms, 5000.0f / 3, 2000.0f / 3},       // two silent seconds
      {2000ms, 1000.0f, 400.0f},                // four
      {10000ms, 0.0f, 0.0f},                    // five or more
  };
  for (const auto& step : steps) {
    time.Advance(step.FIdle);
    EXPECT_NEAR(counter->GetDownloadSpeed(), step.FDownload, 0.01f) << step.FIdle.count();
    EXPECT_NEAR(counter->GetUploadSpeed(), step.FUpload, 0.01f) << step.FIdle.count();
  }
}

TEST(Counter, ResetPeriodClearsTheSpeeds) {
  TFakeTime time;
  auto counter = time.MakeCounter();
  counter->Add(2000, 4000);
  time.Advance(2000ms);
  ASSERT_EQ(counter->GetDownloadSpeed(), 1000.0f);
  counter->Add(5000, 0);
  counter->ResetPeriod();  // the open period and the samples are dropped
  EXPECT_EQ(counter->GetDownloadSpeed(), 0.0f);
  EXPECT_EQ(counter->GetUploadSpeed(), 0.0f);
  counter->Add(300, 0);
  time.Advance(1000ms);
  EXPECT_EQ(counter->GetDownloadSpeed(), 300.0f);
  EXPECT_EQ(counter->GetTotalDownloaded(), 7300u);
}

TEST(Counter, ThrottlePausesForTheBytesAtTheLimit) {
  struct TCase {
    int32_t FRecvLimit, FSendLimit;
    uint64_t FDown, FUp;
    std::vector<TPause> FSleeps;
  };
  const TCase cases[] = {
      {16384, 0, 16384, 0, {1000ms}},
      {16384, 0, 100, 0, {6103515ns}},
      {1000, 500, 10, 10, {20ms}},  // both directions: the longer wait
      {0, -5, 1000, 1000, {}},
      {16384, 16384, 0, 0, {}},
  };
  for (const auto& c : cases) {
    TFakeTime time;
    auto counter = time.MakeCounter();
    counter->SetRecvBytesPerSec(c.FRecvLimit);
    counter->SetSendBytesPerSec(c.FSendLimit);
    counter->Add(c.FDown, c.FUp);
    EXPECT_EQ(time.FSleeps, c.FSleeps) << c.FRecvLimit << " " << c.FDown;
  }
  // Large counts neither overflow nor lose the remainder.
  EXPECT_EQ(TSpeedCounter::TransferTime(UINT64_MAX / 10, 1), TPause::max());
  EXPECT_EQ(TSpeedCounter::TransferTime(uint64_t(1) << 50, 1 << 30), 1048576000ms);
  EXPECT_EQ(TSpeedCounter::TransferTime(1999, 1000), 1999ms);
}

// Bytes counted together share the limit: each waits for the time booked before it, whichever thread moved
// them; time lost to late wake-ups comes back up to a short burst, idle time beyond that does not.
TEST(Counter, ThrottleBooksTheLimitsTimeLine) {
  TFakeTime time;
  auto counter = time.MakeCounter();
  counter->SetRecvBytesPerSec(16384);
  counter->Add(8192, 0);
  counter->Add(8192, 0);
  time.Advance(1050ms);  // woke 50 ms after the second wait ended
  counter->Add(8192, 0);
  time.Advance(10000ms);
  counter->Add(16384, 0);
  EXPECT_EQ(time.FSleeps, (std::vector<TPause>{500ms, 1000ms, 450ms, 1000ms - TSpeedCounter::CatchUp}));
}

TEST(Counter, ThrottleReallyPausesTheCallingThread) {
  auto counter = std::make_shared<TSpeedCounter>();
  counter->SetRecvBytesPerSec(1000);
  const auto start = std::chrono::steady_clock::now();
  counter->Add(50, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// A thread that waits for a limit holds no counter lock: the engine's tick, the speed getters and detaching
// a transfer all go on while it waits.
TEST(Counter, AThrottledThreadHoldsNoCounterLock) {
  std::promise<void> sleeping;
  std::promise<void> wake;
  std::shared_future<void> woken = wake.get_future().share();
  auto engine = std::make_shared<TSpeedCounter>();
  auto transfer = std::make_shared<TSpeedCounter>();
  auto connection = std::make_shared<TCounter>([&](TPause) {
    sleeping.set_value();
    woken.wait();
  });
  engine->AddChildCounter(transfer);
  transfer->AddChildCounter(connection);
  transfer->SetSendBytesPerSec(16384);
  std::thread sender([&] { connection->Add(0, 1 << 20); });
  sleeping.get_future().wait();

  auto others = std::async(std::launch::async, [&] {
    engine->Add(0, 0);
    (void)transfer->GetUploadSpeed();
    (void)engine->GetUploadSpeed();
    engine->RemoveChildCounter(transfer);
  });
  const bool done = others.wait_for(60s) == std::future_status::ready;
  wake.set_value();
  sender.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(transfer->GetTotalUploaded(), 1u << 20);
}

TEST(Counter, ChildrenPassNewBytesUpTheTree) {
  auto parent = std::make_shared<TCounter>();
  auto child = std::make_shared<TCounter>();
  child->Add(100, 50);
  parent->AddChildCounter(child);
  EXPECT_EQ(parent->GetTotalDownloaded(), 0u);  // earlier totals are not carried over
  child->Add(10, 0);
  EXPECT_EQ(parent->GetTotalDownloaded(), 10u);
  EXPECT_EQ(parent->GetTotalUploaded(), 0u);

  parent->AddChildCounter(child);  // already attached: nothing changes
  EXPECT_EQ(parent->GetChildCount(), 1);
  child->Add(1, 1);
  EXPECT_EQ(parent->GetTotalDownloaded(), 11u);

  parent->RemoveChildCounter(child);
  EXPECT_EQ(parent->GetChildCount(), 0);
  EXPECT_FALSE(child->GetOnUpdate());
  child->Add(5, 5);
  EXPECT_EQ(parent->GetTotalDownloaded(), 11u);
  EXPECT_EQ(parent->GetTotalUploaded(), 1u);
  EXPECT_EQ(child->GetTotalDownloaded(), 116u);
}

// connection -> peer -> transfer (limited) -> engine (limited): one Add at the connection reaches the engine
// and waits once, for the slower of the two limits.
TEST(Counter, LimitsAlongTheChainAllApply) {
  TFakeTime time;
  auto engine = time.MakeCounter();
  auto transfer = time.MakeCounter();
  auto peer = std::make_shared<TCounter>();
  auto connection = std::make_shared<TCounter>(time.Sleep());
  engine->AddChildCounter(transfer);
  transfer->AddChildCounter(peer);
  peer->AddChildCounter(connection);
  transfer->SetRecvBytesPerSec(1000);
  engine->SetRecvBytesPerSec(2000);
  connection->Add(100, 0);
  EXPECT_EQ(time.FSleeps, (std::vector<TPause>{100ms}));
  for (const ICounterPtr& counter : std::vector<ICounterPtr>{connection, peer, transfer, engine})
    EXPECT_EQ(counter->GetTotalDownloaded(), 100u);
  EXPECT_EQ(engine->GetChildCounters(), std::vector<ICounterPtr>{transfer});
}

TEST(Counter, TotalsNeverGoDown) {
  auto counter = std::make_shared<TCounter>();
  counter->Add(10, 10);
  EXPECT_THROW(counter->Update(9, 10), Basic::EAssertionFailed);
  EXPECT_THROW(counter->Update(10, 9), Basic::EAssertionFailed);
  auto speed = std::make_shared<TSpeedCounter>();
  speed->Add(10, 10);
  EXPECT_THROW(speed->Update(9, 10), Basic::EAssertionFailed);
  EXPECT_EQ(speed->GetTotalDownloaded(), 10u);
}

TEST(Counter, AParentThatIsGoneIsSkipped) {
  auto child = std::make_shared<TCounter>();
  {
    auto parent = std::make_shared<TSpeedCounter>();
    parent->AddChildCounter(child);
  }
  child->Add(1, 1);
  EXPECT_EQ(child->GetTotalDownloaded(), 1u);
}

// Several threads count through children while others detach and re-attach a child, restart periods, read
// speeds and change limits. Built with ThreadSanitizer this shows the counter free of data races; in any
// build the parent's totals must add up.
TEST(Counter, ConcurrentUseAddsUp) {
  auto parent = std::make_shared<TSpeedCounter>(Common::Now, [](TPause) {});
  constexpr int Workers = 3;
  constexpr int AddsPerWorker = 50000;
  std::vector<std::shared_ptr<TCounter>> children;
  for (int i = 0; i < Workers; ++i) {
    children.push_back(std::make_shared<TCounter>([](TPause) {}));
    parent->AddChildCounter(children.back());
  }
  auto churned = std::make_shared<TCounter>([](TPause) {});
  std::atomic<bool> stop{false};

  std::vector<std::thread> threads;
  for (int i = 0; i < Workers; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < AddsPerWorker; ++k) children[i]->Add(1, 2);
    });
  threads.emplace_back([&] {
    while (!stop) churned->Add(1, 0);
  });
  threads.emplace_back([&] {
    for (int k = 0; !stop; ++k) {
      if (k % 2 == 0) parent->AddChildCounter(churned); else parent->RemoveChildCounter(churned);
      parent->SetRecvBytesPerSec(k % 3);
      parent->SetSendBytesPerSec(k % 5);
      parent->ResetPeriod();
      (void)parent->GetDownloadSpeed();
      (void)parent->GetUploadSpeed();
      (void)parent->GetChildCounters();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < Workers; ++i) threads[i].join();
  stop = true;
  for (size_t i = Workers; i < threads.size(); ++i) threads[i].join();

  const uint64_t fixed = uint64_t(Workers) * AddsPerWorker;
  EXPECT_EQ(parent->GetTotalUploaded(), 2 * fixed);
  EXPECT_GE(parent->GetTotalDownloaded(), fixed);
  EXPECT_LE(parent->GetTotalDownloaded(), fixed + churned->GetTotalDownloaded());
}
