/*
 * Checks localOnly, which wraps a Handler so that only requests whose host names the loopback
 * address reach it, records activity for accepted requests and caps the body the inner handler
 * reads. serve wraps an inner handler that reads the whole of req.body, runs it with runAwait and
 * reports whether it ran and what it read. A refused host gets a 403 with a fixed text, runs
 * nothing and leaves the ActivityRecord untouched. An accepted one sets lastActivity and leaves a
 * single pending wake in activityWake, however many requests arrive.
 */
#include "http/local_only.h"

#include <gtest/gtest.h>

#include "run_await.h"

using namespace qpa;
using namespace qpa::base;
using namespace qpa::http;

using boost::asio::awaitable;

namespace {

// Runs `localOnly` around a handler that reads the whole body; what the handler saw.
struct Outcome {
  // ran stays false when localOnly answers without calling the inner handler; end and bytes then
  // keep these defaults.
  bool ran = false;
  http::BodyEnd end = http::BodyEnd::complete;
  std::size_t bytes = 0;
};

http::Request makeRequest(std::string method, std::string host, http::BodyReader* body = nullptr) {
  http::Request req;
  req.method = std::move(method);
  req.host = std::move(host);
  req.body = body;
  return req;
}

Outcome serve(ActivityRecord& activity, http::Request& req, http::Response& res) {
  Outcome out;
  // out is captured by reference; runAwait runs the handler to its end inside serve, so out
  // outlives every use.
  http::Handler inner = [&](http::Request& r, http::Response&) -> awaitable<void> {
    out.ran = true;
    out.end = co_await r.body->read([&](std::string_view piece) {
      out.bytes += piece.size();
      return true;
    });
  };
  // localOnly(activity, inner) yields a handler; calling it gives the awaitable that runAwait
  // drives.
  runAwait(localOnly(activity, inner)(req, res));
  return out;
}

TEST(LocalOnlyTest, ARefusedHostRecordsNoActivityAndRunsNothing) {
  ActivityRecord activity;
  http::MemoryBody body("x");
  http::Request req = makeRequest("GET", "192.168.1.10:9110", &body);
  http::Response res;
  Outcome out = serve(activity, req, res);
  EXPECT_FALSE(out.ran);
  EXPECT_EQ(res.status(), 403);
  EXPECT_EQ(res.body(), "this agent only answers requests addressed to 127.0.0.1\n");
  // A lastActivity of 0 shows no request was recorded.
  EXPECT_EQ(activity.lastActivity.load(), 0);
  EXPECT_FALSE(activity.activityWake.tryTake());
}

TEST(LocalOnlyTest, AnAcceptedRequestMarksActivityOnce) {
  ActivityRecord activity;
  http::Request req = makeRequest("OPTIONS", "localhost");
  http::Response res;
  serve(activity, req, res);
  serve(activity, req, res);
  EXPECT_GT(activity.lastActivity.load(), 0);
  EXPECT_TRUE(activity.activityWake.tryTake());
  // activityWake holds at most one pending wake: a second mark before it is taken adds nothing.
  EXPECT_FALSE(activity.activityWake.tryTake());  // two requests leave one wake
}

// The same table as the CappedBody test, run through localOnly, shows the wrapper applies bodyCap
// to what the inner handler reads.
TEST(LocalOnlyTest, TheBodyCapLetsExactlyTheCapThrough) {
  struct Case {
    std::size_t size;
    http::BodyEnd end;
    std::size_t delivered;
    bool closes;
  };
  const Case cases[] = {
      {bodyCap, http::BodyEnd::complete, bodyCap, false},
      {bodyCap + 1, http::BodyEnd::tooLarge, bodyCap, true},
      {bodyCap + 70000, http::BodyEnd::tooLarge, bodyCap, true},
  };
  for (const auto& c : cases) {
    ActivityRecord activity;
    http::MemoryBody body(std::string(c.size, 'a'), static_cast<size_t>(-1), 65536);
    http::Request req = makeRequest("POST", "127.0.0.1:9110", &body);
    http::Response res;
    Outcome out = serve(activity, req, res);
    EXPECT_EQ(out.end, c.end) << c.size;
    EXPECT_EQ(out.bytes, c.delivered) << c.size;
    EXPECT_EQ(res.closing(), c.closes) << c.size;
  }
}

// Through localOnly too, a declared length over the cap ends the read with no bytes delivered and
// the reply closing.
TEST(LocalOnlyTest, ADeclaredLengthOverTheCapIsRefusedBeforeAnyRead) {
  struct Case {
    std::uint64_t declared;
    http::BodyEnd end;
    std::size_t delivered;
    bool closes;
  };
  const Case cases[] = {
      {bodyCap, http::BodyEnd::complete, 2, false},
      {bodyCap + 1, http::BodyEnd::tooLarge, 0, true},
      {std::uint64_t{1} << 62, http::BodyEnd::tooLarge, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    ActivityRecord activity;
    http::MemoryBody body("{}");
    body.declareLength(c.declared);
    http::Request req = makeRequest("POST", "127.0.0.1:9110", &body);
    http::Response res;
    Outcome out = serve(activity, req, res);
    EXPECT_EQ(out.end, c.end);
    EXPECT_EQ(out.bytes, c.delivered);
    EXPECT_EQ(res.closing(), c.closes);
  }
}

}  // namespace
