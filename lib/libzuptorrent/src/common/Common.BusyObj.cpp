#include "Common.BusyObj.h"

#include <chrono>
#include <utility>

namespace Common {

// Only a caller in WaitFor needs the wake-up, and the lock that orders it after that caller's test of
// FBusy: a pass that ends with nobody waiting takes no lock. Both sides use sequentially consistent order:
// either the waiter's test sees FBusy at 0, or this sees the waiter counted and wakes it under the lock.
void TBusy::TPulse::Leave() {
  if (FBusy.fetch_sub(1) != 1 || FWaiters.load() == 0) return;
  std::lock_guard lock(FLock);
  FWake.notify_all();
}

TBusy::THold::THold(const THold& AOther) : FPulse(AOther.FPulse) {
  if (FPulse) FPulse->FBusy.fetch_add(1);
}

TBusy::THold& TBusy::THold::operator=(THold AOther) noexcept {
  std::swap(FPulse, AOther.FPulse);
  return *this;
}

TBusy::THold::~THold() { reset(); }

void TBusy::THold::reset() {
  if (const std::shared_ptr<TPulse> pulse = std::exchange(FPulse, nullptr)) pulse->Leave();
}

TBusy::TBusy() : FPulse(std::make_shared<TPulse>()) {}

bool TBusy::IsBusy() const { return FPulse->FBusy.load(std::memory_order_acquire) != 0; }

TBusy::THold TBusy::Hold() {
  FPulse->FBusy.fetch_add(1);
  return THold(FPulse);
}

void TBusy::Sync() {
  // Test and increment in one step, so two drivers calling at once still start only one pass.
  uint32_t idle = 0;
  if (!FPulse->FBusy.compare_exchange_strong(idle, 1)) return;
  const THold pass(FPulse);
  DoSync();
}

bool TBusy::WaitFor(uint32_t ATimeout) {
  TPulse& pulse = *FPulse;
  ++pulse.FWaiters;
  std::unique_lock lock(pulse.FLock);
  const bool idle = pulse.FWake.wait_for(lock, std::chrono::milliseconds(ATimeout), [&pulse] { return pulse.FBusy.load() == 0; });
  --pulse.FWaiters;
  return idle;
}

}  // namespace Common
