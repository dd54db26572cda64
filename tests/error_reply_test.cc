/*
 * Checks that writeError turns an Error into a JSON reply. The error's kind picks the status:
 * invalid gives 400, unavailable 503, and no kind 500. The body is the message as the one "error"
 * value, followed by a newline. A status can also be passed directly.
 */
#include "error_reply.h"

#include <gtest/gtest.h>

#include <string>

using namespace qpa;
using namespace qpa::base;

TEST(ErrorReplyTest, KindDecidesTheStatusAndTheBodyCarriesTheMessage) {
  struct Case {
    Error error;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {Error("invalid JSON body", ErrorKind::invalid), 400, "{\"error\":\"invalid JSON body\"}\n"},
      {Error("printer \"/dev/usb/lp1\" is not connected.", ErrorKind::unavailable), 503,
       "{\"error\":\"printer \\\"/dev/usb/lp1\\\" is not connected.\"}\n"},
      {Error("write /dev/usb/lp0: broken pipe"), 500,
       "{\"error\":\"write /dev/usb/lp0: broken pipe\"}\n"},
      // Context added in front keeps the cause's kind, and the reply shows the whole text.
      {Error("open /dev/usb/lp0: busy", Error("paper out", ErrorKind::unavailable)), 503,
       "{\"error\":\"open /dev/usb/lp0: busy\"}\n"},
      {Error("a <b> & \"c\"\n", ErrorKind::invalid), 400,
       "{\"error\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\\n\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    http::Response res;
    writeError(res, c.error);
    EXPECT_EQ(res.status(), c.status);
    // The content type is checked for every kind, not only for the body's shape.
    EXPECT_EQ(res.get("Content-Type"), "application/json");
    EXPECT_EQ(res.body(), c.body);
  }
}

TEST(ErrorReplyTest, AStatusNoKindStandsForIsSentAsGiven) {
  http::Response res;
  writeError(res, 422, "Idempotency-Key was already used with a different job");
  EXPECT_EQ(res.status(), 422);
  EXPECT_EQ(res.body(), "{\"error\":\"Idempotency-Key was already used with a different job\"}\n");
}
