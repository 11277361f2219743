#pragma once
// A counting signal for tests that wait for work on other threads.

#include <chrono>
#include <condition_variable>
#include <mutex>

class TSignal {
public:
  void Set() {
    std::lock_guard lock(FLock);
    ++FCount;
    FWake.notify_all();
  }

  // Waits until Set has been called at least ACount times; false on time-out.
  bool WaitFor(int ACount = 1, std::chrono::milliseconds ATimeout = std::chrono::seconds(10)) {
    std::unique_lock lock(FLock);
    return FWake.wait_for(lock, ATimeout, [&] { return FCount >= ACount; });
  }

  int Count() {
    std::lock_guard lock(FLock);
    return FCount;
  }

private:
  std::mutex FLock;
  std::condition_variable FWake;
  int FCount = 0;
};
