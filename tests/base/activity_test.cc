#include "base/activity.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qpa;
using namespace qpa::base;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WakeTest, OffersCollapseIntoOneWake) {
  Wake wake;
  EXPECT_FALSE(wake.tryTake());
  wake.offer();
  wake.offer();
  EXPECT_TRUE(wake.takeUntil(Clock::now()));
  EXPECT_FALSE(wake.tryTake());
}

TEST(WakeTest, ASleepingTakerWakesOnAnOfferAndOtherwiseAtItsDeadline) {
  Wake wake;
  auto begin = Clock::now();
  EXPECT_FALSE(wake.takeUntil(begin + 100ms));
  EXPECT_GE(Clock::now() - begin, 100ms);

  // Many rounds, so an offer that lands while the taker goes to sleep is exercised too.
  for (int round = 0; round < 200; ++round) {
    std::thread offerer([&] {
      if (round % 2 == 0) std::this_thread::sleep_for(1ms);
      wake.offer();
    });
    EXPECT_TRUE(wake.takeUntil(Clock::now() + 10s)) << round;
    offerer.join();
  }
}

}  // namespace

namespace {

TEST(ActivityRecordTest, ARequestWakesTheRefresherOnlyOnceTheListMayBeStale) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds freshFor;  // freshUntil relative to the request; none when zero
    bool wakes;
  };
  const Case cases[] = {
      {"nothing refreshed yet", 0ns, true},
      {"list went stale a minute ago", -60s, true},
      {"list fresh for another 10 s", 10s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActivityRecord activity;
    if (c.freshFor != 0ns) activity.freshUntil = unixNanosNow() + c.freshFor.count();
    const std::int64_t before = unixNanosNow();
    activity.markActivity();
    EXPECT_GE(activity.lastActivity.load(), before);  // the time is recorded either way
    EXPECT_EQ(activity.activityWake.tryTake(), c.wakes);
  }
}

}  // namespace
