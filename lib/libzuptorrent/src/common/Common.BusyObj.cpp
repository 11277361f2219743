#include "Common.BusyObj.h"

#include <chrono>

namespace Common {

void TBusy::TPulse::Leave() {
  if (FBusy.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Taking the lock orders this wake-up after a waiter's test of FBusy, so it cannot be missed.
  std::lock_guard lock(FLock);
  FWake.notify_all();
}

TBusy::TBusy() : FPulse(std::make_shared<TPulse>()) {}

bool TBusy::IsBusy() const { return FPulse->FBusy.load(std::memory_order_acquire) != 0; }

TBusy::THold TBusy::HoldEntered(const std::shared_ptr<TPulse>& APulse) {
  return THold(APulse.get(), [APulse](void*) { APulse->Leave(); });
}

TBusy::THold TBusy::Hold() {
  FPulse->FBusy.fetch_add(1, std::memory_order_acq_rel);
  return HoldEntered(FPulse);
}

void TBusy::Sync() {
  // Test and increment in one step, so two drivers calling at once still start only one pass.
  uint32_t idle = 0;
  if (!FPulse->FBusy.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) return;
  const THold pass = HoldEntered(FPulse);
  DoSync();
}

bool TBusy::WaitFor(uint32_t ATimeout) {
  TPulse& pulse = *FPulse;
  std::unique_lock lock(pulse.FLock);
  return pulse.FWake.wait_for(lock, std::chrono::milliseconds(ATimeout),
                              [&pulse] { return pulse.FBusy.load(std::memory_order_acquire) == 0; });
}

}  // namespace Common
