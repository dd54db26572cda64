#include "printer/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

using namespace qpa;
using namespace qpa::base;
using namespace qpa::printer;

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

constexpr std::int64_t wallStart = 1'765'000'000'000'000'000;  // a December 2025 instant

// Simulated time for the cache and its refresher. Wall and monotonic clocks advance together;
// a wait jumps straight to whichever comes first of the next scripted request, the deadline and
// the stop, so minutes of refresher behaviour run in microseconds.
class SimulatedClock : public RefreshClock {
 public:
  explicit SimulatedClock(ActivityRecord& activity) : activity_(activity) {}

  nanoseconds now{0};                  // since the simulated start
  std::deque<nanoseconds> requests;    // when requests arrive, in order
  nanoseconds stopAt = 24h;            // when the stop signal fires
  std::vector<nanoseconds> deadlines;  // the deadline of every wait, since the start

  std::int64_t unixNanos() override { return wallStart + now.count(); }
  std::chrono::steady_clock::time_point steadyNow() override {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(now));
  }
  Waited waitUntil(std::chrono::steady_clock::time_point deadline,
                   const std::stop_token&) override {
    const nanoseconds due = deadline.time_since_epoch();
    deadlines.push_back(due);
    while (!requests.empty() && requests.front() <= due && requests.front() < stopAt) {
      now = std::max(now, requests.front());
      requests.pop_front();
      // What markActivity does for a request at this moment: a request while the list is
      // fresh sends no wake, and the wait goes on.
      activity_.lastActivity.store(unixNanos());
      if (unixNanos() >= activity_.freshUntil.load()) return Waited::wake;
    }
    if (stopAt <= due) {
      now = std::max(now, stopAt);
      return Waited::stop;
    }
    now = std::max(now, due);
    return Waited::deadline;
  }

 private:
  ActivityRecord& activity_;
};

PrinterList makeList(std::vector<PrinterState> states) {
  return std::make_shared<const std::vector<PrinterState>>(std::move(states));
}

// A cache on simulated time whose discovery records when it ran and returns `next`.
struct CacheRig {
  ActivityRecord activity;
  std::shared_ptr<SimulatedClock> clock = std::make_shared<SimulatedClock>(activity);
  Result<PrinterList> next = makeList({{"/dev/usb/lp0", true}});
  std::vector<nanoseconds> discoveries;
  PrinterCache cache{activity,
                     [this]() -> Result<PrinterList> {
                       discoveries.push_back(clock->now);
                       return next;
                     },
                     clock};
};

// Real waiting on the activity record, with a wall clock the test sets to make the list stale.
class SteppedWallClock : public SystemRefreshClock {
 public:
  using SystemRefreshClock::SystemRefreshClock;
  std::atomic<std::int64_t> wall{wallStart};
  std::int64_t unixNanos() override { return wall.load(); }
};

// A cache on a stepped wall clock whose refresher runs for real on a thread of its own, started
// by start(). Discovery records the thread it runs on, finds the list setNext gave last, and
// returns it only once hold() no longer holds it back.
class RefresherRig {
 public:
  ~RefresherRig() {
    release();
    if (refresher_.joinable()) {
      refresher_.request_stop();
      refresher_.join();
    }
  }

  void start() {
    refresher_ = std::jthread([this](std::stop_token stop) { cache.refreshLoop(stop); });
  }

  // Sets the list the next discoveries find.
  void setNext(PrinterList list) {
    std::lock_guard lock(mu_);
    next_ = std::move(list);
  }

  // Discoveries from now on wait until release().
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }

  // Waits until `count` discoveries have begun (at most 10 s); how many have.
  int waitForDiscoveries(int count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 10s, [&] { return static_cast<int>(threads_.size()) >= count; });
    return static_cast<int>(threads_.size());
  }

  // Waits until the list is stamped fresh at the current wall time (at most 10 s).
  bool waitUntilFresh() {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         cache.cacheAge() != 0ns && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    return cache.cacheAge() == 0ns;
  }

  std::vector<std::thread::id> discoveryThreads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

  ActivityRecord activity;
  std::shared_ptr<SteppedWallClock> clock = std::make_shared<SteppedWallClock>(activity);
  PrinterCache cache{activity,
                     [this]() -> Result<PrinterList> {
                       std::unique_lock lock(mu_);
                       threads_.push_back(std::this_thread::get_id());
                       PrinterList found = next_;  // what is there as it looks
                       changed_.notify_all();
                       changed_.wait(lock, [this] { return !held_; });
                       return found;
                     },
                     clock};

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  PrinterList next_;
  bool held_ = false;
  std::vector<std::thread::id> threads_;
  std::jthread refresher_;  // last: it stops before anything it uses goes
};

// Awaits cache.ensureFresh(maxAge) on an event loop of the calling thread, as a request does.
// `whileWaiting` runs once the coroutine has asked. None when it has not resumed within 10 s.
std::optional<PrinterList> awaitFresh(PrinterCache& cache, nanoseconds maxAge,
                                      const std::function<void()>& whileWaiting = nullptr) {
  boost::asio::io_context io;
  std::optional<PrinterList> out;
  boost::asio::co_spawn(io, cache.ensureFresh(maxAge),
                        [&out](std::exception_ptr e, PrinterList list) {
                          if (e) std::rethrow_exception(e);
                          out = std::move(list);
                        });
  io.poll();  // runs the coroutine up to its wait
  if (whileWaiting) whileWaiting();
  io.run_for(10s);
  return out;
}

// Captures the process log's standard-error lines in a pipe for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    processLog().setStderr(fds_[1]);
  }
  ~LogCapture() {
    processLog().setStderr(STDERR_FILENO);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string text() {
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], chunk, sizeof chunk)) > 0) out.append(chunk, n);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace

TEST(PrinterCacheTest, RefreshIntervalFollowsTheLastRequest) {
  struct Case {
    const char* name;
    std::optional<nanoseconds> sinceRequest;  // none: no request since start
    nanoseconds want;
  };
  const Case cases[] = {
      {"no request yet", std::nullopt, idleRefresh},
      {"just now", 0s, activeRefresh},
      {"119.9 s ago", 119900ms, activeRefresh},
      {"120 s ago", 120s, idleRefresh},
      {"an hour ago", 1h, idleRefresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheRig rig;
    rig.clock->now = 1000s;
    if (c.sinceRequest)
      rig.activity.lastActivity = rig.clock->unixNanos() - c.sinceRequest->count();
    EXPECT_EQ(rig.cache.refreshInterval(), c.want);
  }
}

TEST(PrinterCacheTest, EnsureFreshRefreshesOnlyWhenOlderThanTheBound) {
  RefresherRig rig;
  rig.setNext(makeList({{"/dev/usb/lp0", true}}));
  // Never refreshed, the age is decades: the request waits for the refresher's first discovery.
  auto fresh = awaitFresh(rig.cache, activeRefresh, [&] { rig.start(); });
  ASSERT_TRUE(fresh.has_value());
  ASSERT_NE(*fresh, nullptr);
  EXPECT_EQ(rig.waitForDiscoveries(1), 1);
  ASSERT_TRUE(rig.waitUntilFresh());

  rig.clock->wall += nanoseconds(20s).count();  // exactly 20 s old
  EXPECT_EQ(rig.cache.cacheAge(), 20s);
  rig.setNext(makeList({{"/dev/usb/lp0", true}, {"/dev/usb/lp1", true}}));
  fresh = awaitFresh(rig.cache, activeRefresh);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ((*fresh)->size(), 1u);  // the list in force, without a discovery
  EXPECT_EQ(rig.discoveryThreads().size(), 1u);

  rig.clock->wall += 1;
  fresh = awaitFresh(rig.cache, activeRefresh);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ((*fresh)->size(), 2u);  // what the discovery it waited for found
  EXPECT_EQ(rig.cache.cachedStates(), *fresh);
  EXPECT_EQ(rig.cache.cacheAge(), 0s);
  // Every discovery ran on the refresher, never on the thread that awaited it.
  const auto threads = rig.discoveryThreads();
  ASSERT_EQ(threads.size(), 2u);
  for (std::thread::id id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

// A discovery already under way when a request asks may have looked before a printer was
// plugged in: the request waits for the one after it.
TEST(PrinterCacheTest, EnsureFreshWaitsForADiscoveryThatStartedAfterIt) {
  RefresherRig rig;
  rig.start();
  ASSERT_EQ(rig.waitForDiscoveries(1), 1);
  ASSERT_TRUE(rig.waitUntilFresh());

  rig.clock->wall += nanoseconds(activeRefresh).count() + 1;
  rig.hold();
  rig.activity.activityWake.offer();  // a request's wake: the refresher starts a discovery
  ASSERT_EQ(rig.waitForDiscoveries(2), 2);
  auto fresh = awaitFresh(rig.cache, activeRefresh, [&] {
    rig.setNext(makeList({{"/dev/usb/lp0", true}}));  // plugged in as the discovery runs
    rig.release();
  });
  ASSERT_TRUE(fresh.has_value());
  ASSERT_NE(*fresh, nullptr);
  EXPECT_EQ((*fresh)->front().name, "/dev/usb/lp0");
  EXPECT_EQ(rig.discoveryThreads().size(), 3u);
}

// A request that comes once the new list is in, but before an earlier request that waited for it
// has resumed, must not overtake it: jobs reach their printers' queues in the order they came.
TEST(PrinterCacheTest, EnsureFreshLetsNoRequestOvertakeOneThatWaits) {
  RefresherRig rig;
  rig.setNext(makeList({{"/dev/usb/lp0", true}}));
  boost::asio::io_context io;
  std::vector<std::string> finished;
  // Each request notes itself the moment it leaves ensureFresh, as a job would go on to its queue.
  const auto request = [&](std::string name) {
    boost::asio::co_spawn(
        io,
        [&rig, &finished, name]() -> boost::asio::awaitable<void> {
          auto fresh = rig.cache.ensureFresh(activeRefresh);
          co_await std::move(fresh);
          finished.push_back(name);
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  };
  request("first");
  io.poll();  // the first request finds the list stale and waits for a discovery
  ASSERT_TRUE(finished.empty());
  request("second");  // set to run before the first one's resumption, which comes after it
  rig.start();
  ASSERT_TRUE(rig.waitUntilFresh());  // the list the first request waited for is in
  io.run_for(10s);
  EXPECT_EQ(finished, (std::vector<std::string>{"first", "second"}));
}

TEST(PrinterCacheTest, EveryRefreshTellsRequestsHowLongTheListIsFresh) {
  CacheRig rig;
  rig.clock->now = 7s;
  rig.cache.refreshPrinterCache();
  EXPECT_EQ(rig.activity.freshUntil.load(),
            rig.clock->unixNanos() + nanoseconds(activeRefresh).count());

  rig.next = fail("usb bus on fire");  // a failed attempt restarts the age all the same
  rig.clock->now = 40s;
  LogCapture log;
  rig.cache.refreshPrinterCache();
  EXPECT_EQ(rig.activity.freshUntil.load(),
            rig.clock->unixNanos() + nanoseconds(activeRefresh).count());
}

TEST(PrinterCacheTest, FailedDiscoveryKeepsTheListLogsAndRestartsTheAge) {
  CacheRig rig;
  rig.cache.refreshPrinterCache();
  const PrinterList kept = rig.cache.cachedStates();
  ASSERT_NE(kept, nullptr);

  LogCapture log;
  rig.next = fail("usb bus on fire");
  rig.clock->now = 60s;
  EXPECT_EQ(rig.cache.refreshPrinterCache(), kept);
  EXPECT_EQ(rig.cache.cachedStates(), kept);
  EXPECT_EQ(rig.cache.cacheAge(), 0s);  // stamped although it failed: no retry at once
  const std::string line = log.text();
  EXPECT_TRUE(line.ends_with(" printer discovery failed: usb bus on fire\n")) << line;
}

TEST(PrinterCacheTest, NoPrintersIsANullListAndAnEmptyNameList) {
  CacheRig rig;
  EXPECT_EQ(rig.cache.cachedStates(), nullptr);  // before any refresh
  EXPECT_TRUE(rig.cache.cachedPrinters().empty());

  rig.next = makeList({{"/dev/usb/lp1", true}, {"/dev/usb/lp0", false}});
  rig.cache.refreshPrinterCache();
  EXPECT_EQ(rig.cache.cachedPrinters(), (std::vector<std::string>{"/dev/usb/lp1", "/dev/usb/lp0"}));

  rig.next = PrinterList();  // discovery found nothing
  EXPECT_EQ(rig.cache.refreshPrinterCache(), nullptr);
  EXPECT_EQ(rig.cache.cachedStates(), nullptr);
  EXPECT_TRUE(rig.cache.cachedPrinters().empty());
}

TEST(PrinterCacheTest, PrinterUnreachableChecksTheCachedList) {
  const std::string missing =
      " does not exist on this computer. Open the agent status page and press Check Printer to "
      "see what is there.";
  const std::string offline =
      " is not connected. Check that the printer is plugged into this computer and powered on, "
      "then try again.";
  const PrinterState lp0{"/dev/usb/lp0", true};
  const PrinterState lp1Off{"/dev/usb/lp1", false};
  struct Case {
    const char* name;
    PrinterList cached;
    std::string printer;
    std::string want;
  };
  const Case cases[] = {
      {"nothing cached", nullptr, "/dev/usb/lp9", ""},
      {"nothing cached, default", nullptr, "", ""},
      {"online", makeList({lp0, lp1Off}), "/dev/usb/lp0", ""},
      {"offline", makeList({lp0, lp1Off}), "/dev/usb/lp1", "printer \"/dev/usb/lp1\"" + offline},
      {"absent", makeList({lp0}), "/dev/usb/lp2", "printer \"/dev/usb/lp2\"" + missing},
      {"compared exactly", makeList({lp0}), "/dev/usb//lp0", "printer \"/dev/usb//lp0\"" + missing},
      {"quoted", makeList({lp0}), "lp\n\"0\"", "printer \"lp\\n\\\"0\\\"\"" + missing},
      {"default, one printer offline", makeList({lp1Off}), "",
       "printer \"/dev/usb/lp1\"" + offline},
      {"default, one printer online", makeList({lp0}), "", ""},
      {"default, two printers", makeList({lp1Off, lp0}), "", ""},
      {"first match decides", makeList({lp1Off, {"/dev/usb/lp1", true}}), "/dev/usb/lp1",
       "printer \"/dev/usb/lp1\"" + offline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheRig rig;
    rig.next = c.cached;
    rig.cache.refreshPrinterCache();
    Status reachable = rig.cache.printerUnreachable(c.printer);
    EXPECT_EQ(reachable ? "" : reachable.error().message(), c.want);
    // A printer that is not there now may be soon: a 503.
    if (!reachable) {
      EXPECT_EQ(reachable.error().kind(), ErrorKind::unavailable);
    }
  }
}

TEST(RefreshLoopTest, EarlyRequestKeepsTheIdleDeadlineAndALateOneRefreshes) {
  CacheRig rig;
  rig.clock->requests = {10s, 25s};
  rig.clock->stopAt = 50s;
  rig.cache.refreshLoop({});
  // At start nothing has been asked: the first deadline is 300 s away. The request at 10 s finds
  // the list fresh, sends no wake and leaves that deadline; the one at 25 s finds it stale,
  // refreshes, and the next deadline is 20 s ahead because it counts as activity.
  EXPECT_EQ(rig.discoveries, (std::vector<nanoseconds>{0s, 25s, 45s}));
  EXPECT_EQ(rig.clock->deadlines, (std::vector<nanoseconds>{300s, 45s, 65s}));
}

TEST(RefreshLoopTest, WakeRefreshesFromTwentySecondsAndPaceFollowsActivity) {
  CacheRig rig;
  rig.clock->requests = {19s, 20s};
  rig.clock->stopAt = 150s;
  rig.cache.refreshLoop({});
  // 19 s after the refresh a request changes nothing; at 20 s it refreshes. Then every 20 s
  // until the last request is 120 s old, when the next deadline lies 300 s ahead.
  EXPECT_EQ(rig.discoveries, (std::vector<nanoseconds>{0s, 20s, 40s, 60s, 80s, 100s, 120s, 140s}));
  EXPECT_EQ(rig.clock->deadlines,
            (std::vector<nanoseconds>{300s, 40s, 60s, 80s, 100s, 120s, 140s, 440s}));
}

TEST(RefreshLoopTest, RealWaitTakesActivityWakesAndEndsOnStop) {
  ActivityRecord activity;
  auto clock = std::make_shared<SteppedWallClock>(activity);
  std::atomic<int> discoveries{0};
  PrinterCache cache(
      activity,
      [&]() -> Result<PrinterList> {
        ++discoveries;
        return PrinterList();
      },
      clock);

  auto waitFor = [&](int count) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         discoveries.load() < count && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    return discoveries.load();
  };
  std::jthread refresher([&](std::stop_token stop) { cache.refreshLoop(stop); });
  ASSERT_EQ(waitFor(1), 1);  // the first refresh happens at once
  // Discovery has run; wait for its time stamp too, which the clock step below must follow.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       cache.cacheAge() != 0ns && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(cache.cacheAge(), 0ns);
  clock->wall += nanoseconds(activeRefresh).count();
  activity.activityWake.offer();
  EXPECT_EQ(waitFor(2), 2);  // a stale wake refreshes without waiting for the 300 s deadline
  refresher.request_stop();
  refresher.join();  // returns although the deadline is minutes away
  EXPECT_EQ(discoveries.load(), 2);
}
