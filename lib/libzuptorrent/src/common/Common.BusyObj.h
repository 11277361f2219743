#pragma once
// The busy object: the base of every periodically driven object. A driver calls Sync; a pass that is
// still running (including work it handed to the worker pool) makes further Sync calls no-ops.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Common {

class IBusy {
public:
  virtual ~IBusy() = default;
  // Whether a pass of this object is still running.
  virtual bool IsBusy() const = 0;
  // Runs one pass unless the previous one is unfinished.
  virtual void Sync() = 0;
  // Waits up to ATimeout milliseconds for the running pass to finish; true when the object is idle.
  virtual bool WaitFor(uint32_t ATimeout) = 0;
};
using IBusyPtr = std::shared_ptr<IBusy>;

// Interfaces that extend IBusy should inherit it virtually, so that a class deriving from TBusy and from
// such an interface has one IBusy.
class TBusy : public virtual IBusy {
public:
  TBusy();
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

  bool IsBusy() const override;
  void Sync() override;
  bool WaitFor(uint32_t ATimeout) override;

private:
  // The counter and its wake-up live apart from the object so that a hold released after the object
  // is gone still touches valid memory.
  struct TPulse {
    std::atomic<uint32_t> FBusy{0};     // passes still running
    std::atomic<uint32_t> FWaiters{0};  // callers in WaitFor: only they need the wake-up's lock
    std::mutex FLock;
    std::condition_variable FWake;      // woken when FBusy drops to 0

    void Leave();
  };

protected:
  // Keeps the object busy for as long as any copy of it lives. A pass that hands work to the worker
  // pool captures one in the handed-over function: the object stays busy until that function has run and
  // been released, on every path (finished, failed, or dropped by a terminated pool). Taking, copying
  // and releasing one allocates nothing: the loop takes one for every pass of every object.
  class THold {
  public:
    THold() = default;
    THold(const THold& AOther);
    THold(THold&& AOther) noexcept = default;
    THold& operator=(THold AOther) noexcept;
    ~THold();
    void reset();

  private:
    friend class TBusy;
    explicit THold(std::shared_ptr<TPulse> AEntered) : FPulse(std::move(AEntered)) {}
    std::shared_ptr<TPulse> FPulse;  // counted in its FBusy; empty once released or moved from
  };
  THold Hold();

  // The periodic work of the subclass.
  virtual void DoSync() = 0;

private:
  std::shared_ptr<TPulse> FPulse;
};

}  // namespace Common
