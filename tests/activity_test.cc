#include "activity.h"

#include <gtest/gtest.h>

#include <thread>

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
