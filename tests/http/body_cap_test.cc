/*
 * Checks that CappedBody, wrapped around a BodyReader with the limit bodyCap, passes at most
 * bodyCap bytes to the read callback, ends with tooLarge past that and marks the Response as
 * closing when it refuses. readCapped drives one wrapped read to its end with runAwait and totals
 * the pieces delivered. Each table row feeds it a MemoryBody of a given real or declared size.
 */
#include "http/body_cap.h"

#include <gtest/gtest.h>

#include "http/server.h"
#include "run_await.h"

using namespace qpa;
using namespace qpa::http;

namespace {

// What a handler sees when it reads the whole of `body` through the cap.
struct Outcome {
  http::BodyEnd end = http::BodyEnd::complete;
  std::size_t bytes = 0;
};

Outcome readCapped(http::BodyReader& body, http::Response& res) {
  CappedBody capped(&body, bodyCap, res);
  Outcome out;
  out.end = runAwait(capped.read([&](std::string_view piece) {
    out.bytes += piece.size();
    // The callback accepts every piece, so only the cap can stop the read early.
    return true;
  }));
  return out;
}

TEST(BodyCapTest, TheBodyCapLetsExactlyTheCapThrough) {
  struct Case {
    std::size_t size;
    http::BodyEnd end;
    std::size_t delivered;
    bool closes;
  };
  // At bodyCap + 1 exactly bodyCap bytes still arrive before tooLarge, so the cap cuts inside a
  // piece rather than dropping it whole.
  const Case cases[] = {
      {bodyCap, http::BodyEnd::complete, bodyCap, false},
      {bodyCap + 1, http::BodyEnd::tooLarge, bodyCap, true},
      {bodyCap + 70000, http::BodyEnd::tooLarge, bodyCap, true},
  };
  for (const auto& c : cases) {
    http::MemoryBody body(std::string(c.size, 'a'), static_cast<size_t>(-1), 65536);
    http::Response res;
    Outcome out = readCapped(body, res);
    EXPECT_EQ(out.end, c.end) << c.size;
    EXPECT_EQ(out.bytes, c.delivered) << c.size;
    EXPECT_EQ(res.closing(), c.closes) << c.size;
  }
}

TEST(BodyCapTest, ADeclaredLengthOverTheCapIsRefusedBeforeAnyRead) {
  struct Case {
    std::uint64_t declared;
    http::BodyEnd end;
    std::size_t delivered;
    bool closes;
  };
  // A declared length over the cap is refused with nothing delivered, though the real body is only
  // the 2 bytes of "{}".
  const Case cases[] = {
      {bodyCap, http::BodyEnd::complete, 2, false},
      {bodyCap + 1, http::BodyEnd::tooLarge, 0, true},
      {std::uint64_t{1} << 62, http::BodyEnd::tooLarge, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    http::MemoryBody body("{}");
    body.declareLength(c.declared);
    http::Response res;
    Outcome out = readCapped(body, res);
    EXPECT_EQ(out.end, c.end);
    EXPECT_EQ(out.bytes, c.delivered);
    EXPECT_EQ(res.closing(), c.closes);
  }
}

}  // namespace
