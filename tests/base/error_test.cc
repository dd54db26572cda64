#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace qpa;
using namespace qpa::base;

TEST(ErrorTest, SystemErrorNamesOperationObjectAndReason) {
  Error e = sysError("open", "/dev/usb/lp0", EACCES);
  EXPECT_EQ(e.message(), "open /dev/usb/lp0: permission denied");
  EXPECT_EQ(e.sysErrno(), EACCES);
  Error wrapped("write /dev/usb/lp0: " + e.message(), e);
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), e.message());
  EXPECT_EQ(wrapped.sysErrno(), EACCES);
}
