#include "base/activity.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace qpa::base {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "the futex word is the atomic's own storage");

namespace {

std::uint32_t* futexWord(std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<std::uint32_t*>(&word);
}

}  // namespace

bool Wake::takeUntil(std::chrono::steady_clock::time_point deadline) noexcept {
  using namespace std::chrono;
  for (;;) {
    if (tryTake()) return true;
    if (steady_clock::now() >= deadline) return false;
    // steady_clock is CLOCK_MONOTONIC, the clock of an absolute FUTEX_WAIT_BITSET time-out.
    auto since = duration_cast<nanoseconds>(deadline.time_since_epoch());
    if (since > hours(24 * 365 * 100)) since = hours(24 * 365 * 100);
    timespec at{static_cast<time_t>(since.count() / 1000000000),
                static_cast<long>(since.count() % 1000000000)};
    // Announced before sleeping: an offer after this point sees the sleeper, and an offer
    // before it left the flag set, which the kernel compares before the thread sleeps.
    sleeping_.store(true);
    syscall(SYS_futex, futexWord(pending_), FUTEX_WAIT_BITSET_PRIVATE, 0, &at, nullptr,
            FUTEX_BITSET_MATCH_ANY);
    sleeping_.store(false);
  }
}

void Wake::wakeSleeper() noexcept {
  syscall(SYS_futex, futexWord(pending_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace qpa::base
