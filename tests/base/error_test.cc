/*
 * Checks how Error carries a message, an errno and a kind, and that wrapping one Error in another
 * keeps the cause reachable and its errno and kind visible.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace qpa;
using namespace qpa::base;

TEST(ErrorTest, SystemErrorNamesOperationObjectAndReason) {
  Error e = sysError("open", "/dev/usb/lp0", EACCES);
  EXPECT_EQ(e.message(), "open /dev/usb/lp0: permission denied");
  EXPECT_EQ(e.sysErrno(), EACCES);
  // The second argument becomes the cause: the wrapper keeps its own message yet reports the errno
  // of the error it wraps.
  Error wrapped("write /dev/usb/lp0: " + e.message(), e);
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), e.message());
  EXPECT_EQ(wrapped.sysErrno(), EACCES);
}

TEST(ErrorTest, WrappingKeepsTheKindOfTheCause) {
  struct Case {
    const char* name;
    Error cause;
    ErrorKind kind;
  };
  // A system error given no kind counts as internal, like a plain one, and wrapping twice must
  // still report the innermost kind.
  const Case cases[] = {
      {"plain", Error("no printer found"), ErrorKind::internal},
      {"system", sysError("open", "/dev/usb/lp0", ENOENT), ErrorKind::internal},
      {"invalid", Error("invalid JSON body", ErrorKind::invalid), ErrorKind::invalid},
      {"unavailable", Error("printer is out of paper", ErrorKind::unavailable),
       ErrorKind::unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cause.kind(), c.kind);
    Error once("print job: " + c.cause.message(), c.cause);
    Error twice("send: " + once.message(), once);
    EXPECT_EQ(once.kind(), c.kind);
    EXPECT_EQ(twice.kind(), c.kind);
  }
  // fail builds a failed Status, which tests false and exposes its Error through error().
  base::Status failed = fail("busy", ErrorKind::unavailable);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::unavailable);
}
