/*
 * Implements the counter tree and its speed limits. AddChildCounter gives each child a handler
 * that adds the child's differences to the parent's totals through the parent's Record, so one
 * Record call climbs to the root and returns the largest pause any level asks for.
 * TSpeedCounter::Record first closes whole seconds into speed samples, then books the new bytes on
 * each direction's time line under its limit, then passes up through TCounter::Record. Add and
 * Update sleep for the returned pause only after every lock_guard has been released; Book hands
 * the pause to the caller instead.
 */
#include "Bittorrent.Counter.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <thread>

#include "Basic.Exceptions.h"

namespace Bittorrent {

// ---- TCounter ----

TCounter::TCounter(TSleepFunc ASleep) : FSleep(std::move(ASleep)) { ZT_ASSERT(FSleep); }

void TCounter::DefaultSleep(TPause APause) { std::this_thread::sleep_for(APause); }

void TCounter::AddChildCounter(const ICounterPtr& ACounter) {
  ZT_ASSERT(ACounter);
  const std::weak_ptr<TCounter> parent = weak_from_this();
  ZT_ASSERT_MSG(!parent.expired(), "A counter must be owned by a shared pointer");
  std::lock_guard lock(FLock);
  // A child that is already attached is ignored, so its bytes are never counted twice at one
  // parent.
  if (std::find(FChildCounters.begin(), FChildCounters.end(), ACounter) != FChildCounters.end()) return;
  FChildCounters.push_back(ACounter);
  // The handler runs under the child's lock and then takes the parent's lock, which keeps the
  // child-first lock order. Its return value is the pause of the parent's whole chain upwards.
  ACounter->SetOnUpdate([parent](ICounter&, uint64_t ADownloaded, uint64_t AUploaded) {
    const auto strong = parent.lock();
    if (!strong) return TPause::zero();
    std::lock_guard parentLock(strong->FLock);
    return strong->Record(strong->GetTotalDownloaded() + ADownloaded, strong->GetTotalUploaded() + AUploaded);
  });
}

// The handler is cleared first, so bytes counted at the child afterwards stop reaching this
// parent.
void TCounter::RemoveChildCounter(const ICounterPtr& ACounter) {
  std::lock_guard lock(FLock);
  ACounter->SetOnUpdate(nullptr);
  std::erase(FChildCounters, ACounter);
}

// Book's lock is released when it returns, so the sleep holds no counter lock.
void TCounter::Add(uint64_t ADownloaded, uint64_t AUploaded) {
  const TPause pause = Book(ADownloaded, AUploaded);
  if (pause > TPause::zero()) FSleep(pause);
}

TPause TCounter::Book(uint64_t ADownloaded, uint64_t AUploaded) {
  std::lock_guard lock(FLock);
  return Record(GetTotalDownloaded() + ADownloaded, GetTotalUploaded() + AUploaded);
}

// Unlike Add, the caller gives the new totals, not the differences.
void TCounter::Update(uint64_t ATotalDownloaded, uint64_t ATotalUploaded) {
  const TPause pause = Record(ATotalDownloaded, ATotalUploaded);
  if (pause > TPause::zero()) FSleep(pause);
}

TPause TCounter::Record(uint64_t ATotalDownloaded, uint64_t ATotalUploaded) {
  std::lock_guard lock(FLock);
  const uint64_t oldDownloaded = GetTotalDownloaded();
  const uint64_t oldUploaded = GetTotalUploaded();
  ZT_ASSERT(ATotalDownloaded >= oldDownloaded);
  ZT_ASSERT(ATotalUploaded >= oldUploaded);
  FTotalDownloaded.store(ATotalDownloaded, std::memory_order_relaxed);
  FTotalUploaded.store(ATotalUploaded, std::memory_order_relaxed);
  // The handler runs with this counter's lock held (so the parent sees the updates in order), but not with
  // the handler lock, which only guards taking a copy.
  if (const auto handler = GetOnUpdate()) return handler(*this, ATotalDownloaded - oldDownloaded, ATotalUploaded - oldUploaded);
  return TPause::zero();
}

std::vector<ICounterPtr> TCounter::GetChildCounters() const {
  std::lock_guard lock(FLock);
  return FChildCounters;
}

int32_t TCounter::GetChildCount() const {
  std::lock_guard lock(FLock);
  return static_cast<int32_t>(FChildCounters.size());
}

TCounterUpdateHandler TCounter::GetOnUpdate() const {
  std::lock_guard lock(FHandlerLock);
  return FOnUpdate;
}

void TCounter::SetOnUpdate(TCounterUpdateHandler AHandler) {
  std::lock_guard lock(FHandlerLock);
  FOnUpdate = std::move(AHandler);
}

// ---- TSpeedCounter ----

TSpeedCounter::TSpeedCounter(TClockFunc AClock, TSleepFunc ASleep) : TCounter(std::move(ASleep)), FClock(std::move(AClock)) {
  ZT_ASSERT(FClock);
  ResetPeriod();
  FDown.Free = FUp.Free = FPeriodStart;  // a new counter has no idle time to catch up on
}

// The result is split into whole seconds and a remainder so that ABytes × 10^9 is never formed.
// For 1500 bytes at 1000 B/s, that is 1 s + 500 × 10^9 / 1000 ns = 1.5 s. The remainder is below
// the limit, so its product with 10^9 fits in 64 bits.
TPause TSpeedCounter::TransferTime(uint64_t ABytes, int32_t ABytesPerSec) {
  ZT_ASSERT(ABytesPerSec > 0);
  constexpr uint64_t Nano = 1'000'000'000;
  const auto limit = static_cast<uint64_t>(ABytesPerSec);
  // ABytes × 10^9 div limit without overflowing for any byte count.
  const uint64_t seconds = ABytes / limit;
  if (seconds >= static_cast<uint64_t>(INT64_MAX) / Nano) return TPause::max();
  return TPause(static_cast<int64_t>(seconds * Nano + ABytes % limit * Nano / limit));
}

float TSpeedCounter::TDirection::Speed() const {
  // This is the mean of at most MaxSamples samples, and 0 before the first sample.
  return Samples.empty() ? 0.0f : std::accumulate(Samples.begin(), Samples.end(), 0.0f) / Samples.size();
}

TPause TSpeedCounter::TDirection::Book(uint64_t ABytes, int32_t ALimit, Common::TTimePoint ANow) {
  if (ABytes == 0 || ALimit <= 0) return TPause::zero();
  const TPause cost = TransferTime(ABytes, ALimit);
  // An idle direction restarts at most CatchUp in the past. With limit 1000 B/s and 500 bytes,
  // Free becomes now − 100 ms + 500 ms, which gives a 400 ms pause.
  Free = std::max(Free, ANow - CatchUp);
  Free = cost >= Common::TTimePoint::max() - Free ? Common::TTimePoint::max() : Free + cost;
  return Free > ANow ? std::chrono::duration_cast<TPause>(Free - ANow) : TPause::zero();
}

// Free is left as it is, so bytes already booked still hold the limit after a reset.
void TSpeedCounter::ResetPeriod() {
  std::lock_guard lock(FLock);
  for (TDirection* direction : {&FDown, &FUp}) {
    direction->PeriodBytes = 0;
    direction->Samples.clear();
  }
  FPeriodStart = FClock();
}

// With 5000 bytes over 2.5 s, the rate is 2000 B/s and two samples of 2000 are pushed. The half
// second left over is absorbed into the rate, and the period restarts at ANow. A long idle span
// pushes at most MaxSamples zeros.
void TSpeedCounter::Sample(Common::TTimePoint ANow) const {
  const std::chrono::duration<double> span = ANow > FPeriodStart ? ANow - FPeriodStart : FPeriodStart - ANow;
  if (span.count() < 1.0) return;
  const size_t count = static_cast<size_t>(std::min<double>(std::floor(span.count()), MaxSamples));
  for (TDirection* direction : {&FDown, &FUp}) {
    const auto rate = static_cast<float>(static_cast<double>(direction->PeriodBytes) / span.count());
    for (size_t i = 0; i < count; ++i) {
      if (direction->Samples.size() >= MaxSamples) direction->Samples.pop_front();
      direction->Samples.push_back(rate);
    }
    direction->PeriodBytes = 0;
  }
  FPeriodStart = ANow;
}

float TSpeedCounter::GetDownloadSpeed() const {
  std::lock_guard lock(FLock);
  Sample(FClock());
  return FDown.Speed();
}

float TSpeedCounter::GetUploadSpeed() const {
  std::lock_guard lock(FLock);
  Sample(FClock());
  return FUp.Speed();
}

TPause TSpeedCounter::Record(uint64_t ATotalDownloaded, uint64_t ATotalUploaded) {
  std::lock_guard lock(FLock);
  ZT_ASSERT(ATotalDownloaded >= GetTotalDownloaded());
  ZT_ASSERT(ATotalUploaded >= GetTotalUploaded());
  const Common::TTimePoint now = FClock();
  Sample(now);
  const uint64_t downloaded = ATotalDownloaded - GetTotalDownloaded();
  const uint64_t uploaded = ATotalUploaded - GetTotalUploaded();
  // The slower direction decides this counter's pause. Pauses from different levels are combined
  // by maximum and not by sum, because each level books the same bytes on its own time line.
  const TPause own = std::max(FDown.Book(downloaded, GetRecvBytesPerSec(), now), FUp.Book(uploaded, GetSendBytesPerSec(), now));
  // These bytes belong to the next sample.
  FDown.PeriodBytes += downloaded;
  FUp.PeriodBytes += uploaded;
  return std::max(own, TCounter::Record(ATotalDownloaded, ATotalUploaded));
}

}  // namespace Bittorrent
