#pragma once
// Byte counters, transfer speeds and speed limits.
//
// Counters form a tree (connection, peer, transfer, engine): bytes counted at a child travel up to every
// counter above it in the same call. A speed counter also averages its speed over the last five samples of
// one second each (a second without traffic is a sample of 0, so a speed falls to 0 once traffic stops), and
// paces the traffic through it under a limit: each counted byte books its share of the limit's time line, and
// the thread that moved the bytes sleeps until every limited counter above it has caught up. The sleep comes
// after every counter lock is released, so a throttled thread never stalls a reader of the counters, and
// several threads through one limited counter share its rate instead of each taking the whole of it.
//
// Locks: each counter's lock is taken child first, then parent. The handler that links a child to its parent
// sits behind a separate leaf lock that is never held while another lock is taken, so a parent may detach a
// child while bytes are being counted at that child on another thread. Limits and totals are atomics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Common.TimeUtils.h"

namespace Bittorrent {

class ICounter;
using ICounterPtr = std::shared_ptr<ICounter>;

// How long the thread that moved bytes must wait before it goes on, so that the limits above it hold.
using TPause = std::chrono::nanoseconds;

// Called after every change of a counter's totals with the counter and the two differences; returns the
// pause that the counters above ask for those bytes.
using TCounterUpdateHandler = std::function<TPause(ICounter& ACounter, uint64_t ADownloaded, uint64_t AUploaded)>;

class ICounterAccess {
public:
  virtual ~ICounterAccess() = default;
  virtual void AddChildCounter(const ICounterPtr& ACounter) = 0;
  virtual void RemoveChildCounter(const ICounterPtr& ACounter) = 0;
  // Sets new totals, which must not be below the current ones; then waits as long as the limits above ask,
  // holding no counter lock.
  virtual void Update(uint64_t ATotalDownloaded, uint64_t ATotalUploaded) = 0;
  virtual void Add(uint64_t ADownloaded, uint64_t AUploaded) = 0;
  // Counts as Add does, but returns the wait that the limits above ask for instead of waiting: the caller
  // spreads it over what it moves.
  virtual TPause Book(uint64_t ADownloaded, uint64_t AUploaded) = 0;
};

class ICounter {
public:
  virtual ~ICounter() = default;
  virtual uint64_t GetTotalDownloaded() const = 0;
  virtual uint64_t GetTotalUploaded() const = 0;
  // A snapshot of the attached children.
  virtual std::vector<ICounterPtr> GetChildCounters() const = 0;
  virtual int32_t GetChildCount() const = 0;
  virtual TCounterUpdateHandler GetOnUpdate() const = 0;
  virtual void SetOnUpdate(TCounterUpdateHandler AHandler) = 0;
};

class ISpeedCounterAccess : public virtual ICounterAccess {
public:
  // Drops the open sampling period and the samples: the speeds read 0 until traffic is sampled again (a
  // paused or stopped transfer shows no speed).
  virtual void ResetPeriod() = 0;
};

class ISpeedCounter : public virtual ICounter {
public:
  // Bytes per second, averaged over the last samples; the seconds since the last traffic count as samples.
  virtual float GetDownloadSpeed() const = 0;
  virtual float GetUploadSpeed() const = 0;
};

class ISpeedCounterThrottler {
public:
  virtual ~ISpeedCounterThrottler() = default;
  // Bytes per second; 0 or less means unlimited.
  virtual int32_t GetRecvBytesPerSec() const = 0;
  virtual void SetRecvBytesPerSec(int32_t AValue) = 0;
  virtual int32_t GetSendBytesPerSec() const = 0;
  virtual void SetSendBytesPerSec(int32_t AValue) = 0;
};

using ICounterAccessPtr = std::shared_ptr<ICounterAccess>;
using ISpeedCounterPtr = std::shared_ptr<ISpeedCounter>;
using ISpeedCounterAccessPtr = std::shared_ptr<ISpeedCounterAccess>;
using ISpeedCounterThrottlerPtr = std::shared_ptr<ISpeedCounterThrottler>;

// Counters are always owned by shared pointers: a child's link to its parent is a weak reference, so a
// parent that goes away while a child still points at it is skipped rather than touched.
class TCounter : public virtual ICounterAccess, public virtual ICounter, public std::enable_shared_from_this<TCounter> {
public:
  using TSleepFunc = std::function<void(TPause)>;

  // ASleep stands in for the thread sleep in tests.
  explicit TCounter(TSleepFunc ASleep = DefaultSleep);
  TCounter(const TCounter&) = delete;
  TCounter& operator=(const TCounter&) = delete;

  void AddChildCounter(const ICounterPtr& ACounter) override;
  void RemoveChildCounter(const ICounterPtr& ACounter) override;
  void Update(uint64_t ATotalDownloaded, uint64_t ATotalUploaded) override;
  void Add(uint64_t ADownloaded, uint64_t AUploaded) override;
  TPause Book(uint64_t ADownloaded, uint64_t AUploaded) override;

  uint64_t GetTotalDownloaded() const override { return FTotalDownloaded.load(std::memory_order_relaxed); }
  uint64_t GetTotalUploaded() const override { return FTotalUploaded.load(std::memory_order_relaxed); }
  std::vector<ICounterPtr> GetChildCounters() const override;
  int32_t GetChildCount() const override;
  TCounterUpdateHandler GetOnUpdate() const override;
  void SetOnUpdate(TCounterUpdateHandler AHandler) override;

  static void DefaultSleep(TPause APause);

protected:
  mutable std::recursive_mutex FLock;

  // Stores the new totals and passes the differences up under the counter locks; returns the pause the
  // bytes owe, which the caller takes once every lock is released.
  virtual TPause Record(uint64_t ATotalDownloaded, uint64_t ATotalUploaded);

private:
  TSleepFunc FSleep;
  std::atomic<uint64_t> FTotalDownloaded{0};
  std::atomic<uint64_t> FTotalUploaded{0};
  std::vector<ICounterPtr> FChildCounters;
  mutable std::mutex FHandlerLock;  // leaf lock: guards FOnUpdate only
  TCounterUpdateHandler FOnUpdate;
};

class TSpeedCounter : public TCounter,
                      public virtual ISpeedCounterAccess,
                      public virtual ISpeedCounter,
                      public ISpeedCounterThrottler {
public:
  using TClockFunc = std::function<Common::TTimePoint()>;

  // AClock and ASleep stand in for the engine clock and the thread sleep in tests.
  explicit TSpeedCounter(TClockFunc AClock = Common::Now, TSleepFunc ASleep = DefaultSleep);

  void ResetPeriod() override;

  float GetDownloadSpeed() const override;
  float GetUploadSpeed() const override;

  int32_t GetRecvBytesPerSec() const override { return FRecvBytesPerSec.load(std::memory_order_relaxed); }
  void SetRecvBytesPerSec(int32_t AValue) override { FRecvBytesPerSec.store(AValue, std::memory_order_relaxed); }
  int32_t GetSendBytesPerSec() const override { return FSendBytesPerSec.load(std::memory_order_relaxed); }
  void SetSendBytesPerSec(int32_t AValue) override { FSendBytesPerSec.store(AValue, std::memory_order_relaxed); }

  // The time ABytes take at ABytesPerSec (which must be positive), saturated at the largest pause.
  static TPause TransferTime(uint64_t ABytes, int32_t ABytesPerSec);

  // How far a limited direction may lag behind its time line and catch up: the time lost to a late wake-up
  // or a short stall comes back, an idle counter gains no more than this burst.
  static constexpr TPause CatchUp = std::chrono::milliseconds(100);

protected:
  TPause Record(uint64_t ATotalDownloaded, uint64_t ATotalUploaded) override;

private:
  static constexpr size_t MaxSamples = 5;

  // One direction's speed and limit, guarded by FLock.
  struct TDirection {
    uint64_t PeriodBytes = 0;  // bytes counted in the open period
    std::deque<float> Samples;
    Common::TTimePoint Free;  // the end of the time booked by earlier bytes under the limit

    float Speed() const;
    // Books ABytes under ALimit (0 or less: unlimited) and returns how long the caller must wait for them.
    TPause Book(uint64_t ABytes, int32_t ALimit, Common::TTimePoint ANow);
  };

  TClockFunc FClock;
  mutable Common::TTimePoint FPeriodStart;  // guarded by FLock, like the directions
  mutable TDirection FDown;
  mutable TDirection FUp;
  std::atomic<int32_t> FRecvBytesPerSec{0};
  std::atomic<int32_t> FSendBytesPerSec{0};

  // Closes every whole second elapsed since the period began as one sample each (the period's bytes spread
  // evenly over them); under FLock.
  void Sample(Common::TTimePoint ANow) const;
};

}  // namespace Bittorrent
