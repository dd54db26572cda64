// The printer-state cache: the last discovery result, renewed by a background refresher whose
// pace follows request activity (every 20 s while the agent is in use, every 300 s when idle),
// or at once when a request needs a fresher list. Discovery runs only on the refresher (and
// before serving starts), never on the network thread.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/activity.h"
#include "base/error.h"
#include "printer/print_linux.h"

namespace qpa::printer {

// The refresh period while requests keep coming, also the age past which a wake or a print job
// renews the list.
inline constexpr std::chrono::nanoseconds activeRefresh = std::chrono::seconds(20);
// The refresh period once the agent is idle.
inline constexpr std::chrono::nanoseconds idleRefresh = std::chrono::seconds(300);
// How long after the last request the agent counts as active.
inline constexpr std::chrono::nanoseconds activeWindow = std::chrono::seconds(120);

// The cache's view of time and of the refresher's wait, so both can be driven in tests.
class RefreshClock {
 public:
  enum class Waited { wake, deadline, stop };

  virtual ~RefreshClock() = default;
  // Wall-clock time in Unix nanoseconds; ages and activity are measured on it.
  virtual std::int64_t unixNanos() = 0;
  // The monotonic clock the refresher's deadline lies on.
  virtual std::chrono::steady_clock::time_point steadyNow() = 0;
  // Waits until an activity wake arrives (and takes it), `deadline` passes (at once when it
  // already has) or `stop` fires.
  virtual Waited waitUntil(std::chrono::steady_clock::time_point deadline,
                           const std::stop_token& stop) = 0;
};

// The real clocks, waiting on the activity record's wake.
class SystemRefreshClock : public RefreshClock {
 public:
  explicit SystemRefreshClock(base::ActivityRecord& activity) : activity_(activity) {}
  std::int64_t unixNanos() override;
  std::chrono::steady_clock::time_point steadyNow() override;
  Waited waitUntil(std::chrono::steady_clock::time_point deadline,
                   const std::stop_token& stop) override;

 private:
  // Runs discovery and stores its result: what refreshPrinterCache does besides resuming the
  // requests that wait for it.
  PrinterList storeDiscovery();
  // Whether a request waits for a discovery that has not started yet.
  bool refreshAsked() const;

  base::ActivityRecord& activity_;
};

class PrinterCache {
 public:
  // `listPrintersFunc` is the discovery function, the only way the cache reaches it. Without a
  // clock the cache uses the system clocks and the activity record's wake.
  PrinterCache(base::ActivityRecord& activity,
               std::function<base::Result<PrinterList>()> listPrintersFunc,
               std::shared_ptr<RefreshClock> clock = nullptr);

  // The refresher's current period: activeRefresh within activeWindow of the last request,
  // idleRefresh from then on (and before any request).
  std::chrono::nanoseconds refreshInterval() const;

  // The time since the last discovery attempt, successful or not.
  std::chrono::nanoseconds cacheAge() const;

  // Runs discovery now and stores its result; a failure is logged and keeps the list in force.
  // Returns the list in force afterwards.
  PrinterList refreshPrinterCache();

  // Resumes the awaiting coroutine, on its own executor, with the list in force once it is no
  // older than `maxAge`: at once when it already is, else after a discovery that started after
  // the call. That discovery is the refresher's, asked for with a wake, so the caller's thread
  // never waits for it; the refresher (refreshLoop) must be running.
  boost::asio::awaitable<PrinterList> ensureFresh(std::chrono::nanoseconds maxAge);

  // The cached list, null when it holds no printers. Never touches the file system.
  PrinterList cachedStates() const;

  // The cached printers' names in cache order; empty, never null, when there are none.
  std::vector<std::string> cachedPrinters() const;

  // Success when the cache has no objection to printing to `name`, else an unavailable error
  // with the user-facing reason to refuse the job.
  base::Status printerUnreachable(std::string_view name) const;

  // The refresher: refreshes at once, then whenever the deadline passes or a wake finds the
  // list stale or a request waiting for a new one, until `stop` fires. Blocks; run it on its own
  // thread.
  void refreshLoop(std::stop_token stop);

 private:
  // Runs discovery and stores its result: what refreshPrinterCache does besides resuming the
  // requests that wait for it.
  PrinterList storeDiscovery();
  // Whether a request waits for a discovery that has not started yet.
  bool refreshAsked() const;

  base::ActivityRecord& activity_;
  std::function<base::Result<PrinterList>()> listPrintersFunc_;
  std::shared_ptr<RefreshClock> clock_;
  // Held only to take or swap the reference: stored lists are never changed.
  mutable std::shared_mutex printerCacheMu_;
  PrinterList printerCache_;
  std::atomic<std::int64_t> lastRefresh_{0};  // Unix nanoseconds; 0 before the first attempt
  // The requests waiting for a discovery that has not started yet: each gets the list the next
  // discovery leaves in force.
  mutable std::mutex waitingMu_;
  std::vector<std::move_only_function<void(PrinterList)>> waiting_;
  // Requests that asked for a new list and have not yet resumed with it. While there are any, a
  // later request waits as well, even for a list that is fresh by then: requests leave
  // ensureFresh in the order they entered it, so jobs reach their queues in arrival order.
  std::atomic<std::int64_t> unresumed_{0};
};

}  // namespace qpa::printer
