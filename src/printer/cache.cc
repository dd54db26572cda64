#include "printer/cache.h"

#include <fmt/format.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/log.h"
#include "base/quote.h"
#include "printer/completion.h"

namespace qpa::printer {

using std::chrono::nanoseconds;

std::int64_t SystemRefreshClock::unixNanos() { return base::unixNanosNow(); }

std::chrono::steady_clock::time_point SystemRefreshClock::steadyNow() {
  return std::chrono::steady_clock::now();
}

RefreshClock::Waited SystemRefreshClock::waitUntil(std::chrono::steady_clock::time_point deadline,
                                                   const std::stop_token& stop) {
  if (stop.stop_requested()) return Waited::stop;
  // A stop posts a wake so the wait ends at once; the refresher ends before that wake matters.
  std::stop_callback onStop(stop, [this] { activity_.activityWake.offer(); });
  const bool woke = activity_.activityWake.takeUntil(deadline);
  if (stop.stop_requested()) return Waited::stop;
  return woke ? Waited::wake : Waited::deadline;
}

PrinterCache::PrinterCache(base::ActivityRecord& activity,
                           std::function<base::Result<PrinterList>()> listPrintersFunc,
                           std::shared_ptr<RefreshClock> clock)
    : activity_(activity),
      listPrintersFunc_(std::move(listPrintersFunc)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemRefreshClock>(activity)) {}

// Both periods are wall-clock differences, so a step of the system clock changes them.
nanoseconds PrinterCache::refreshInterval() const {
  const nanoseconds sinceRequest(clock_->unixNanos() -
                                 activity_.lastActivity.load(std::memory_order_relaxed));
  return sinceRequest < activeWindow ? activeRefresh : idleRefresh;
}

nanoseconds PrinterCache::cacheAge() const {
  return nanoseconds(clock_->unixNanos() - lastRefresh_.load(std::memory_order_relaxed));
}

PrinterList PrinterCache::refreshPrinterCache() {
  // The requests waiting now get this discovery's list: it starts after they asked. Those that
  // ask from here on wait for the next one.
  std::vector<std::move_only_function<void(PrinterList)>> waiting;
  {
    std::lock_guard lock(waitingMu_);
    waiting.swap(waiting_);
  }
  PrinterList list = storeDiscovery();
  for (auto& resume : waiting) resume(list);
  return list;
}

PrinterList PrinterCache::storeDiscovery() {
  // Discovery runs outside the lock; concurrent refreshes may race and the last store wins.
  base::Result<PrinterList> found = listPrintersFunc_();
  PrinterList list;
  if (found) {
    std::unique_lock lock(printerCacheMu_);
    printerCache_ = *found;
    list = std::move(*found);
  } else {
    base::logLine("printer discovery failed: {}", found.error().message());
    list = cachedStates();
  }
  // Stamped once the list is stored, so a request that finds the list fresh reads this one;
  // after failures too, so a failing discovery is retried only once the list is stale.
  const std::int64_t stamp = clock_->unixNanos();
  lastRefresh_.store(stamp, std::memory_order_relaxed);
  // Requests until then need not wake the refresher: it would find the list fresh.
  activity_.freshUntil.store(stamp + nanoseconds(activeRefresh).count(), std::memory_order_relaxed);
  return list;
}

boost::asio::awaitable<PrinterList> PrinterCache::ensureFresh(nanoseconds maxAge) {
  if (cacheAge() <= maxAge && unresumed_.load() == 0) co_return cachedStates();
  auto caller = co_await boost::asio::this_coro::executor;
  unresumed_.fetch_add(1);
  PrinterList list =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(PrinterList)>(
          // Runs before this coroutine suspends, so the reference to its local stays valid.
          [this, &caller](auto handler) {
            auto done = std::make_shared<Completion<PrinterList, decltype(handler)>>(
                std::move(handler), caller);
            {
              std::lock_guard lock(waitingMu_);
              waiting_.push_back([done](PrinterList list) { done->complete(std::move(list)); });
            }
            // Offered after the request is recorded, so the refresher that takes it finds it.
            activity_.activityWake.offer();
          },
          boost::asio::use_awaitable);
  unresumed_.fetch_sub(1);
  co_return list;
}

bool PrinterCache::refreshAsked() const {
  std::lock_guard lock(waitingMu_);
  return !waiting_.empty();
}

PrinterList PrinterCache::cachedStates() const {
  std::shared_lock lock(printerCacheMu_);
  return printerCache_;
}

std::vector<std::string> PrinterCache::cachedPrinters() const {
  PrinterList states = cachedStates();
  std::vector<std::string> names;
  if (!states) return names;
  names.reserve(states->size());
  for (const PrinterState& state : *states) names.push_back(state.name);
  return names;
}

base::Status PrinterCache::printerUnreachable(std::string_view name) const {
  PrinterList states = cachedStates();
  // With nothing cached there is nothing to object with.
  if (!states || states->empty()) return {};
  if (name.empty()) {
    // The default printer is only known for certain when there is exactly one.
    if (states->size() != 1) return {};
    name = states->front().name;
  }
  // Names compare byte for byte: an unclean spelling of a cached path is not found.
  for (const PrinterState& state : *states) {
    if (state.name != name) continue;
    if (state.online) return {};
    return base::fail(
        fmt::format("printer {} is not connected. Check that the printer is plugged into this "
                    "computer and powered on, then try again.",
                    base::quoteBounded(name)),
        base::ErrorKind::unavailable);
  }
  return base::fail(fmt::format("printer {} does not exist on this computer. Open the agent "
                                "status page and press Check Printer to see what is there.",
                                base::quoteBounded(name)),
                    base::ErrorKind::unavailable);
}

void PrinterCache::refreshLoop(std::stop_token stop) {
  refreshPrinterCache();
  auto deadline = clock_->steadyNow() + refreshInterval();
  for (;;) {
    switch (clock_->waitUntil(deadline, stop)) {
      case RefreshClock::Waited::stop:
        return;
      case RefreshClock::Waited::wake:
        // A wake while the list is fresh leaves the deadline where it was, unless a request
        // waits for a new list.
        if (cacheAge() < activeRefresh && !refreshAsked()) continue;
        break;
      case RefreshClock::Waited::deadline:
        break;
    }
    refreshPrinterCache();
    // Evaluated now, so the pace follows the latest activity.
    deadline = clock_->steadyNow() + refreshInterval();
  }
}

}  // namespace qpa::printer
