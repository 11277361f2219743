#pragma once
// Byte counters, transfer speeds and speed limits.
//
// Counters form a tree (connection, peer, transfer, engine): bytes counted at a child travel up to every
// counter above it in the same call. A speed counter also averages its speed over the last five samples of at
// least one second each, and throttles by making the thread that moved the bytes sleep while it holds the
// chain of counter locks, so all traffic through a limited counter approaches its limit.
//
// Locks: each counter's lock is taken child first, then parent. The handler that links a child to its parent
// sits behind a separate leaf lock that is never held while another lock is taken, so a parent may detach a
// child while bytes are being counted at that child on another thread. Speeds, limits and totals are atomics.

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

// Called after every change of a counter's totals with the counter and the two differences.
using TCounterUpdateHandler = std::function<void(ICounter& ACounter, uint64_t ADownloaded, uint64_t AUploaded)>;

class ICounterAccess {
public:
  virtual ~ICounterAccess() = default;
  virtual void AddChildCounter(const ICounterPtr& ACounter) = 0;
  virtual void RemoveChildCounter(const ICounterPtr& ACounter) = 0;
  // Sets new totals, which must not be below the current ones.
  virtual void Update(uint64_t ATotalDownloaded, uint64_t ATotalUploaded) = 0;
  virtual void Add(uint64_t ADownloaded, uint64_t AUploaded) = 0;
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
  // Starts a new sampling period; the samples and the averaged speeds stay.
  virtual void ResetPeriod() = 0;
};

class ISpeedCounter : public virtual ICounter {
public:
  // Bytes per second, averaged over the last samples.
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
  TCounter() = default;
  TCounter(const TCounter&) = delete;
  TCounter& operator=(const TCounter&) = delete;

  void AddChildCounter(const ICounterPtr& ACounter) override;
  void RemoveChildCounter(const ICounterPtr& ACounter) override;
  void Update(uint64_t ATotalDownloaded, uint64_t ATotalUploaded) override;
  void Add(uint64_t ADownloaded, uint64_t AUploaded) override;

  uint64_t GetTotalDownloaded() const override { return FTotalDownloaded.load(std::memory_order_relaxed); }
  uint64_t GetTotalUploaded() const override { return FTotalUploaded.load(std::memory_order_relaxed); }
  std::vector<ICounterPtr> GetChildCounters() const override;
  int32_t GetChildCount() const override;
  TCounterUpdateHandler GetOnUpdate() const override;
  void SetOnUpdate(TCounterUpdateHandler AHandler) override;

protected:
  mutable std::recursive_mutex FLock;

private:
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
  using TSleepFunc = std::function<void(std::chrono::milliseconds)>;

  // AClock and ASleep stand in for the engine clock and the thread sleep in tests.
  explicit TSpeedCounter(TClockFunc AClock = Common::Now, TSleepFunc ASleep = DefaultSleep);

  void Update(uint64_t ATotalDownloaded, uint64_t ATotalUploaded) override;
  void ResetPeriod() override;

  float GetDownloadSpeed() const override { return FDownloadSpeed.load(std::memory_order_relaxed); }
  float GetUploadSpeed() const override { return FUploadSpeed.load(std::memory_order_relaxed); }

  int32_t GetRecvBytesPerSec() const override { return FRecvBytesPerSec.load(std::memory_order_relaxed); }
  void SetRecvBytesPerSec(int32_t AValue) override { FRecvBytesPerSec.store(AValue, std::memory_order_relaxed); }
  int32_t GetSendBytesPerSec() const override { return FSendBytesPerSec.load(std::memory_order_relaxed); }
  void SetSendBytesPerSec(int32_t AValue) override { FSendBytesPerSec.store(AValue, std::memory_order_relaxed); }

  // The pause for ABytes under a limit of ABytesPerSec: ABytes × 1000 div ABytesPerSec milliseconds.
  static std::chrono::milliseconds ThrottleDelay(uint64_t ABytes, int32_t ABytesPerSec);
  static void DefaultSleep(std::chrono::milliseconds ADelay);

private:
  static constexpr size_t MaxSamples = 5;

  TClockFunc FClock;
  TSleepFunc FSleep;
  // The sampling state below is guarded by FLock.
  Common::TTimePoint FLastUpdate;
  float FDownSpeed = 0;  // bytes received in the current period
  float FUpSpeed = 0;
  std::deque<float> FDownSpeedGroup;
  std::deque<float> FUpSpeedGroup;
  std::atomic<float> FDownloadSpeed{0};
  std::atomic<float> FUploadSpeed{0};
  std::atomic<int32_t> FRecvBytesPerSec{0};
  std::atomic<int32_t> FSendBytesPerSec{0};

  void Sample();
  void Throttle(uint64_t ABytes, int32_t ABytesPerSec);
};

}  // namespace Bittorrent
