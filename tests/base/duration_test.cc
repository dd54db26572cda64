/*
 * Checks that formatDuration renders a signed nanosecond count in the style of Go durations,
 * driven by one table of durations and the exact texts they must give.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

using namespace qpa;
using namespace qpa::base;

namespace {

using namespace std::chrono_literals;

TEST(DurationTest, FormatsLikeGoDurations) {
  struct Case {
    std::chrono::nanoseconds duration;
    std::string text;
  };
  // Below one second the largest unit that fits takes a decimal fraction with trailing zeros
  // dropped, so 1500ns gives 1.5µs; from one second up the text is hours, minutes and seconds, so
  // 3601s gives 1h0m1s, and both int64 extremes must format without overflow.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1001ns, "1.001µs"},
      {5ms, "5ms"},
      {2500us, "2.5ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {10s, "10s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {3601s, "1h0m1s"},
      {2h, "2h0m0s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-1ns, "-1ns"},
      {-1500us, "-1.5ms"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()),
       "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatDuration(c.duration), c.text);
  }
}

}  // namespace
