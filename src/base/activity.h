// The request-activity record that paces the printer-list refresher: the time of the latest
// accepted request, and a wake with room for one pending signal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qpa::base {

// A channel of capacity one that carries no data: offers never block, and any number of offers
// between two takes leave one wake. The waiting side sleeps in the kernel (a futex on the
// pending flag), so an idle refresher costs no CPU until a wake or its deadline.
class Wake {
 public:
  // Never blocks and never allocates; enters the kernel only when a taker is asleep.
  void offer() noexcept {
    if (pending_.exchange(1) == 0 && sleeping_.load()) wakeSleeper();
  }
  // Waits until a wake is pending or `deadline` passes; true when a wake was taken.
  bool takeUntil(std::chrono::steady_clock::time_point deadline) noexcept;
  bool tryTake() noexcept { return pending_.exchange(0) == 1; }

 private:
  void wakeSleeper() noexcept;

  std::atomic<std::uint32_t> pending_{0};  // the futex word: 1 while a wake waits to be taken
  std::atomic<bool> sleeping_{false};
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
  // Unix nanoseconds until which the printer list counts as fresh; the cache moves it on every
  // refresh. A wake before then would find the list fresh and change nothing, so none is sent:
  // a busy agent does not wake the refresher, a thread switch, on every request.
  std::atomic<std::int64_t> freshUntil{0};

  // One clock read, one atomic store and at most one non-blocking offer: no lock, no allocation.
  void markActivity() noexcept {
    const std::int64_t now = unixNanosNow();
    lastActivity.store(now, std::memory_order_relaxed);
    if (now >= freshUntil.load(std::memory_order_relaxed)) activityWake.offer();
  }
};

}  // namespace qpa::base
