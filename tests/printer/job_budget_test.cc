#include "printer/job_budget.h"

#include <gtest/gtest.h>

#include <list>

using namespace qpa;
using namespace qpa::base;
using namespace qpa::printer;

TEST(JobBudgetTest, BoundsPerDeviceAndInTotal) {
  JobBudget budget(100, 150);
  std::list<JobBudget::Hold> holds;  // holds are not assignable
  auto take = [&](const char* device, std::size_t bytes) {
    auto taken = budget.take(device, device, bytes);
    if (!taken) {
      // A retry once the printers have caught up may succeed: a 503.
      EXPECT_EQ(taken.error().kind(), ErrorKind::unavailable);
      return taken.error().message();
    }
    holds.push_back(std::move(*taken));
    return std::string();
  };
  EXPECT_EQ(take("/dev/usb/lp0", 60), "");
  EXPECT_EQ(take("/dev/usb/lp0", 40), "");  // exactly the device's bound
  EXPECT_EQ(take("/dev/usb/lp0", 1),
            "printer \"/dev/usb/lp0\" already has 100 bytes of jobs waiting; a job of 1 more "
            "would pass the 100 byte limit. Try again once it has printed them.");
  EXPECT_EQ(take("/dev/usb/lp1", 50), "");  // exactly the total bound
  EXPECT_EQ(take("/dev/usb/lp2", 1),
            "the printers already have 150 bytes of jobs waiting; a job of 1 more would pass the "
            "150 byte limit. Try again once they have printed them.");
  EXPECT_EQ(budget.held("/dev/usb/lp0"), 100u);
  EXPECT_EQ(budget.held(), 150u);

  // A job that ends gives its bytes back, and only its own.
  holds.erase(holds.begin());
  EXPECT_EQ(budget.held("/dev/usb/lp0"), 40u);
  EXPECT_EQ(budget.held(), 90u);
  EXPECT_EQ(take("/dev/usb/lp2", 60), "");
  holds.clear();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.held("/dev/usb/lp0"), 0u);
}

TEST(JobBudgetTest, TheLargestJobAlwaysFitsAnIdleDevice) {
  JobBudget budget;
  // Three other printers hold all they may...
  auto lp1 = budget.take("/dev/usb/lp1", "/dev/usb/lp1", deviceJobBytes);
  ASSERT_TRUE(lp1);
  auto lp2 = budget.take("/dev/usb/lp2", "/dev/usb/lp2", deviceJobBytes);
  ASSERT_TRUE(lp2);
  auto lp3 = budget.take("/dev/usb/lp3", "/dev/usb/lp3", deviceJobBytes);
  ASSERT_TRUE(lp3);
  // ...and the largest job still goes to a printer of its own, with another behind it.
  auto first = budget.take("/dev/usb/lp0", "/dev/usb/lp0", largestJobBytes);
  EXPECT_TRUE(first);
  auto second = budget.take("/dev/usb/lp0", "/dev/usb/lp0", largestJobBytes);
  EXPECT_TRUE(second);
}

TEST(JobBudgetTest, ALongPrinterNameIsCutInTheMessage) {
  JobBudget budget(10, 100);
  std::string name(100000, 'p');
  auto taken = budget.take("/dev/usb/lp0", name, 11);
  ASSERT_FALSE(taken);
  EXPECT_LT(taken.error().message().size(), 512u);
  EXPECT_NE(taken.error().message().find("... (100000 bytes)"), std::string::npos);
}
