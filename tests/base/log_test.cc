#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

using namespace qpa;
using namespace qpa::base;

namespace {

// Pins the local time zone for one test and puts the previous one back afterwards.
class FixedTimeZone {
 public:
  explicit FixedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~FixedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(LogTest, LineHasLocalDateTimeMessageAndOneNewline) {
  FixedTimeZone zone("UTC");
  // 2026-01-02 03:04:05 UTC
  const std::time_t when = 1767323045;
  struct Case {
    std::string message;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"logging to /tmp/x/print-agent.log",
       "2026/01/02 03:04:05 logging to /tmp/x/print-agent.log\n"},
      {"ends with newline\n", "2026/01/02 03:04:05 ends with newline\n"},
      {"", "2026/01/02 03:04:05 \n"},
      {"two\nlines", "2026/01/02 03:04:05 two\nlines\n"},
      {"\n", "2026/01/02 03:04:05 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(formatLogLine(when, c.message), c.line);
  }
}

TEST(LogTest, LineUsesLocalTimeZoneAndTwentyFourHourClock) {
  FixedTimeZone zone("EST5");  // five hours behind UTC, no summer time
  // 2026-12-31 23:59:59 UTC is 18:59:59 there.
  EXPECT_EQ(formatLogLine(1798761599, "x"), "2026/12/31 18:59:59 x\n");
  // 2027-01-01 02:00:00 UTC is still the previous day there.
  EXPECT_EQ(formatLogLine(1798768800, "x"), "2026/12/31 21:00:00 x\n");
}

}  // namespace
