#include "Bittorrent.Counter.h"

#include <algorithm>
#include <numeric>
#include <thread>

#include "Basic.Exceptions.h"

namespace Bittorrent {

namespace {

float Mean(const std::deque<float>& ASamples) {
  return ASamples.empty() ? 0.0f : std::accumulate(ASamples.begin(), ASamples.end(), 0.0f) / ASamples.size();
}

void PushSample(std::deque<float>& ASamples, float ASample, size_t AMax) {
  while (ASamples.size() >= AMax) ASamples.pop_front();
  ASamples.push_back(ASample);
}

}  // namespace

// ---- TCounter ----

void TCounter::AddChildCounter(const ICounterPtr& ACounter) {
  ZT_ASSERT(ACounter);
  const std::weak_ptr<TCounter> parent = weak_from_this();
  ZT_ASSERT_MSG(!parent.expired(), "A counter must be owned by a shared pointer");
  std::lock_guard lock(FLock);
  if (std::find(FChildCounters.begin(), FChildCounters.end(), ACounter) != FChildCounters.end()) return;
  FChildCounters.push_back(ACounter);
  ACounter->SetOnUpdate([parent](ICounter&, uint64_t ADownloaded, uint64_t AUploaded) {
    if (const auto strong = parent.lock()) strong->Add(ADownloaded, AUploaded);
  });
}

void TCounter::RemoveChildCounter(const ICounterPtr& ACounter) {
  std::lock_guard lock(FLock);
  ACounter->SetOnUpdate(nullptr);
  std::erase(FChildCounters, ACounter);
}

void TCounter::Add(uint64_t ADownloaded, uint64_t AUploaded) {
  std::lock_guard lock(FLock);
  Update(GetTotalDownloaded() + ADownloaded, GetTotalUploaded() + AUploaded);
}

void TCounter::Update(uint64_t ATotalDownloaded, uint64_t ATotalUploaded) {
  std::lock_guard lock(FLock);
  const uint64_t oldDownloaded = GetTotalDownloaded();
  const uint64_t oldUploaded = GetTotalUploaded();
  ZT_ASSERT(ATotalDownloaded >= oldDownloaded);
  ZT_ASSERT(ATotalUploaded >= oldUploaded);
  FTotalDownloaded.store(ATotalDownloaded, std::memory_order_relaxed);
  FTotalUploaded.store(ATotalUploaded, std::memory_order_relaxed);
  // The handler runs with this counter's lock held (so the parent sees the updates in order), but not with
  // the handler lock, which only guards taking a copy.
  if (const auto handler = GetOnUpdate()) handler(*this, ATotalDownloaded - oldDownloaded, ATotalUploaded - oldUploaded);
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

TSpeedCounter::TSpeedCounter(TClockFunc AClock, TSleepFunc ASleep) : FClock(std::move(AClock)), FSleep(std::move(ASleep)) {
  ZT_ASSERT(FClock && FSleep);
  ResetPeriod();
}

void TSpeedCounter::DefaultSleep(std::chrono::milliseconds ADelay) { std::this_thread::sleep_for(ADelay); }

std::chrono::milliseconds TSpeedCounter::ThrottleDelay(uint64_t ABytes, int32_t ABytesPerSec) {
  ZT_ASSERT(ABytesPerSec > 0);
  const auto limit = static_cast<uint64_t>(ABytesPerSec);
  // ABytes × 1000 div limit without overflowing for any byte count.
  const uint64_t millis = ABytes / limit * 1000 + ABytes % limit * 1000 / limit;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(millis, INT64_MAX)));
}

void TSpeedCounter::ResetPeriod() {
  std::lock_guard lock(FLock);
  FDownSpeed = 0;
  FUpSpeed = 0;
  FLastUpdate = FClock();
}

void TSpeedCounter::Sample() {
  const auto now = FClock();
  const std::chrono::duration<double> span = now > FLastUpdate ? now - FLastUpdate : FLastUpdate - now;
  if (span.count() < 1.0) return;
  PushSample(FDownSpeedGroup, static_cast<float>(FDownSpeed / span.count()), MaxSamples);
  PushSample(FUpSpeedGroup, static_cast<float>(FUpSpeed / span.count()), MaxSamples);
  FDownloadSpeed.store(Mean(FDownSpeedGroup), std::memory_order_relaxed);
  FUploadSpeed.store(Mean(FUpSpeedGroup), std::memory_order_relaxed);
  FDownSpeed = 0;
  FUpSpeed = 0;
  FLastUpdate = FClock();
}

void TSpeedCounter::Throttle(uint64_t ABytes, int32_t ABytesPerSec) {
  if (ABytes > 0 && ABytesPerSec > 0) FSleep(ThrottleDelay(ABytes, ABytesPerSec));
}

void TSpeedCounter::Update(uint64_t ATotalDownloaded, uint64_t ATotalUploaded) {
  std::lock_guard lock(FLock);
  ZT_ASSERT(ATotalDownloaded >= GetTotalDownloaded());
  ZT_ASSERT(ATotalUploaded >= GetTotalUploaded());
  Sample();
  const uint64_t downloaded = ATotalDownloaded - GetTotalDownloaded();
  const uint64_t uploaded = ATotalUploaded - GetTotalUploaded();
  Throttle(downloaded, GetRecvBytesPerSec());
  Throttle(uploaded, GetSendBytesPerSec());
  // These bytes belong to the next sample.
  FDownSpeed += static_cast<float>(downloaded);
  FUpSpeed += static_cast<float>(uploaded);
  TCounter::Update(ATotalDownloaded, ATotalUploaded);
}

}  // namespace Bittorrent
