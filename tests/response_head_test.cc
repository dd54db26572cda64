/*
 * Checks fastResponseHead, which either builds an HTTP response head as text or returns nullopt,
 * against the head Beast's serializer writes for the same reply. beastHead builds that reference
 * on a Beast response. One test runs every case under HTTP/1.0 and 1.1 with keep-alive on and off;
 * the other lists headers for which the fast path must decline.
 */
#include "response_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace bhttp = boost::beast::http;

// What Beast's serializer writes for the head of the same reply: the reference the fast path
// must match byte for byte.
std::string beastHead(const http::Response& res, int status, bool bodyAllowed, std::size_t bodySize,
                      bool keep, int version) {
  // Built as HTTP/1.1 in every case. For a 1.0 client, keep-alive then needs the explicit header
  // set below, because on 1.1 keep_alive(true) adds no header while keep_alive(false) adds
  // Connection: close.
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(status), 11};
  for (const auto& [name, value] : res.headers()) out.insert(name, value);
  // Without a body, as for the 204 preflight, the head has no Content-Length.
  if (bodyAllowed) out.content_length(bodySize);
  out.keep_alive(keep);
  if (keep && version < 11) out.set(bhttp::field::connection, "keep-alive");
  std::ostringstream os;
  // Streaming base() writes only the status line and fields, up to the blank line, with no body.
  os << out.base();
  return os.str();
}

}  // namespace

TEST(ResponseHeadTest, MatchesBeastByteForByte) {
  struct Case {
    std::string name;
    int status;
    http::Fields headers;
    bool bodyAllowed;
    std::size_t bodySize;
  };
  const Case cases[] = {
      {"health", 200, {{"Content-Type", "application/json"}}, true, 88},
      {"plain-text refusal with CORS headers",
       403,
       {{"Access-Control-Allow-Origin", "https://app.quelvaro.org"},
        {"Vary", "Origin"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"}},
       true,
       19},
      {"preflight", 204, {{"Access-Control-Allow-Methods", "POST, OPTIONS"}}, false, 0},
      {"redirect", 301, {{"Location", "/health?x=1"}}, true, 0},
      {"empty default", 200, {}, true, 0},
      {"server error", 503, {{"Content-Type", "application/json"}}, true, 120},
      {"unusual status", 431, {}, true, 0},
      {"status without a reason", 299, {}, true, 0},
      {"lower-case name and inner blanks", 200, {{"x-thing", "a  b"}}, true, 1},
  };
  for (const auto& c : cases) {
    for (int version : {10, 11}) {
      for (bool keep : {true, false}) {
        // Labels a failure such as "health HTTP/1.0 keep 1".
        SCOPED_TRACE(testing::Message()
                     << c.name << " HTTP/1." << version % 10 << " keep " << keep);
        http::Response res;
        for (const auto& [name, value] : c.headers) res.set(name, value);
        auto head = fastResponseHead(res, c.status, c.bodyAllowed, c.bodySize, keep, version);
        // Every case here must take the fast path.
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(*head, beastHead(res, c.status, c.bodyAllowed, c.bodySize, keep, version));
      }
    }
  }
}

TEST(ResponseHeadTest, LeavesToBeastWhatItRewrites) {
  // A caller's Content-Length or Connection, a Transfer-Encoding, or a value with leading or
  // trailing blanks each makes fastResponseHead return nullopt.
  const http::Fields cases[] = {
      {{"Content-Length", "5"}},
      {{"connection", "keep-alive"}},
      {{"Transfer-Encoding", "chunked"}},
      {{"X-A", " padded"}},
      {{"X-A", "tab\t"}},
  };
  for (const auto& headers : cases) {
    SCOPED_TRACE(headers[0].first + ": " + headers[0].second);
    http::Response res;
    for (const auto& [name, value] : headers) res.set(name, value);
    // The other arguments form a plain HTTP/1.1 keep-alive reply, so only the header causes the
    // refusal.
    EXPECT_EQ(fastResponseHead(res, 200, true, 1, true, 11), std::nullopt);
  }
}
