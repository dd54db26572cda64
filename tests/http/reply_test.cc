/*
 * Checks replyHead, which writes the status line and header block for a Response under a
 * ReplyFraming, and serverRefusal, which builds a plain-text error reply. The head keeps the
 * handler's headers in order but drops its Content-Length and Connection. It then appends the
 * server's own Content-Length and, depending on keepAlive and version, a Connection field: close
 * whenever the connection is not kept, keep-alive only for a kept HTTP/1.0 connection. 204 and 304
 * replies carry no length, and a HEAD reply still states the length of the body it leaves out.
 */
#include "http/reply.h"

#include <gtest/gtest.h>

using namespace qpa;
using namespace qpa::http;

namespace {

TEST(ReplyTest, TheHeadCarriesTheFramingTheServerOwns) {
  // The refusal's body is its text as given, 38 bytes, which is the Content-Length its head
  // states.
  Response refusal = serverRefusal(400, "400 Bad Request: malformed Host header");
  Response handled;
  handled.set("Content-Type", "application/json");
  handled.set("Content-Length", "999");  // the server's own count replaces it
  handled.set("connection", "keep-alive");
  // CR and LF inside a value become spaces, so the value cannot begin a new header line.
  handled.set("X-Note", "a\r\nInjected: yes");
  handled.write("{}");
  Response empty;
  empty.writeHeader(204);
  // 35 is the byte count of "431 Request Header Fields Too Large".
  Response tooLarge = serverRefusal(431, "431 Request Header Fields Too Large");
  Response notModified;
  notModified.writeHeader(304);
  // The body written to a 304 reply is not counted in its head.
  notModified.write("ignored");
  struct Case {
    const char* name;
    // res is a reference to the Responses built above, which outlive the table.
    const Response& res;
    ReplyFraming framing;
    std::string head;
  };
  const Case cases[] = {
      {"the server's refusal",
       refusal,
       {.keepAlive = false},
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 38\r\nConnection: close\r\n\r\n"},
      {"a handler's reply, kept",
       handled,
       {.keepAlive = true},
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Note: a  Injected: yes\r\n"
       "Content-Length: 2\r\n\r\n"},
      {"kept for HTTP/1.0",
       handled,
       {.keepAlive = true, .version = 10},
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Note: a  Injected: yes\r\n"
       "Content-Length: 2\r\nConnection: keep-alive\r\n\r\n"},
      {"closing for HTTP/1.0",
       handled,
       {.keepAlive = false, .version = 10},
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Note: a  Injected: yes\r\n"
       "Content-Length: 2\r\nConnection: close\r\n\r\n"},
      // A reply to HEAD still says how long the body would have been.
      {"a reply to HEAD",
       handled,
       {.keepAlive = true, .headOnly = true},
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Note: a  Injected: yes\r\n"
       "Content-Length: 2\r\n\r\n"},
      {"204 has no length", empty, {.keepAlive = true}, "HTTP/1.1 204 No Content\r\n\r\n"},
      {"304 has no length",
       notModified,
       {.keepAlive = false},
       "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n"},
      {"431",
       tooLarge,
       {.keepAlive = false},
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nContent-Length: 35\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replyHead(c.res, c.framing), c.head);
  }
  // Building the head leaves the refusal's body unchanged.
  EXPECT_EQ(refusal.body(), "400 Bad Request: malformed Host header");
}

}  // namespace
