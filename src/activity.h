// The request-activity record that paces the printer-list refresher: the time of the latest
// accepted request, and a wake with room for one pending signal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <semaphore>

// A channel of capacity one that carries no data: offers never block, and any number of offers
// between two takes leave one wake.
class Wake {
 public:
  // Never blocks and never allocates.
  void offer() noexcept {
    if (!pending_.exchange(true, std::memory_order_acq_rel)) slot_.release();
  }
  // Waits until a wake is pending or `deadline` passes; true when a wake was taken.
  bool takeUntil(std::chrono::steady_clock::time_point deadline) {
    if (!slot_.try_acquire_until(deadline)) return false;
    pending_.store(false, std::memory_order_release);
    return true;
  }
  bool tryTake() { return takeUntil(std::chrono::steady_clock::time_point::min()); }

 private:
  std::atomic<bool> pending_{false};
  std::binary_semaphore slot_{0};
};

// Wall-clock time as signed 64-bit nanoseconds since the Unix epoch.
inline std::int64_t unixNanosNow() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct ActivityRecord {
  std::atomic<std::int64_t> lastActivity{0};  // 0 until the first accepted request
  Wake activityWake;

  // One clock read, one atomic store and one non-blocking offer: no lock, no allocation.
  void markActivity() noexcept {
    lastActivity.store(unixNanosNow(), std::memory_order_relaxed);
    activityWake.offer();
  }
};
