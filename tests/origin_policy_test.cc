/*
 * Tests the origin policy through its three entry points: originAllowed matching an origin against
 * a comma-separated allow list, cors deciding whether a request may proceed and what it writes,
 * and requireHeader refusing requests without the print header. Each test builds a table of cases,
 * fills an http::Request by hand, runs the policy against a fresh http::Response and compares the
 * returned flag, status, body and full header list. The cors tests also pin down ordering: the own
 * origin is judged from the request host before the list is consulted, and headers cors sets stay
 * on the response when requireHeader refuses afterwards.
 */
#include "origin_policy.h"

#include <gtest/gtest.h>

#include <string>

using namespace qpa;

// Entries are split on commas, trimmed of ASCII and Unicode space and dropped when empty, while
// the origin itself is compared whole: no folding of case, port, scheme or trailing slash, and no
// wildcard meaning for "*".
TEST(OriginAllowedTest, MatchesTrimmedNonEmptyEntriesByteForByte) {
  struct Case {
    std::string list;
    std::string origin;
    bool allowed;
  };
  const std::string prod = "https://hmis.quelvaro.org,https://app.quelvaro.org";
  const Case cases[] = {
      {prod, "https://hmis.quelvaro.org", true},
      {prod, "https://app.quelvaro.org", true},
      {prod, "https://app.quelvaro.org/", false},  // trailing slash
      {prod, "https://APP.quelvaro.org", false},   // letter case
      {prod, "HTTPS://app.quelvaro.org", false},
      {prod, "https://app.quelvaro.org:443", false},  // explicit default port
      {prod, "http://app.quelvaro.org", false},       // other scheme
      {prod, " https://app.quelvaro.org", false},     // the origin itself is not trimmed
      {prod, "https://hmis.quelvaro.org,https://app.quelvaro.org", false},
      {prod, "", false},
      {prod, "null", false},
      {prod + ",null", "null", true},
      {"*", "https://app.quelvaro.org", false},  // no wildcards
      {"*", "*", true},
      {"https://a.example:8443/", "https://a.example:8443/", true},
      {"  https://a.example \t, \r\n https://b.example\n", "https://a.example", true},
      {"  https://a.example \t, \r\n https://b.example\n", "https://b.example", true},
      {"\xc2\xa0https://a.example\xe3\x80\x80", "https://a.example",
       true},  // NBSP, ideographic space
      {"\xe2\x80\xa8https://a.example\xc2\x85", "https://a.example", true},  // U+2028, NEL
      {"https://a.example\xe2\x80\x8b", "https://a.example",
       false},  // zero-width space is no space
      {"https://a.example,,, ,https://b.example,", "https://b.example", true},
      {"https://a.example,,, ,https://b.example,", "", false},
      {"https://a.example,,, ,https://b.example,", " ", false},
      {"", "", false},
      {"", "https://a.example", false},
      {",", "", false},
      {"https://a.example", "https://a.exampl", false},
      {"https://a.example", "https://a.examplee", false},
      {"https://a b.example", "https://a b.example", true},  // inner white space stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.list) << " origin "
                                    << testing::PrintToString(c.origin));
    // A fresh policy per case, so no row depends on how an earlier list was parsed.
    EXPECT_EQ(OriginPolicy(c.list).originAllowed(c.origin), c.allowed);
  }
}

namespace {

// What a listed origin gets on any method: its own origin echoed back instead of a wildcard, and
// Vary so caches keep answers apart per origin.
const http::Fields fourHeaders(const std::string& origin) {
  return {{"Access-Control-Allow-Origin", origin},
          {"Access-Control-Allow-Headers", "Content-Type, X-Quelvaro-Print"},
          {"Access-Control-Allow-Private-Network", "true"},
          {"Vary", "Origin"}};
}

// A preflight's answer: the four headers, then the allowed method and how long to keep it.
const http::Fields preflightHeaders(const std::string& origin) {
  // The whole list is compared with ==, so the two preflight fields must follow the four common
  // ones in this order.
  http::Fields fields = fourHeaders(origin);
  fields.emplace_back("Access-Control-Allow-Methods", "POST");
  fields.emplace_back("Access-Control-Max-Age", "7200");
  return fields;
}

// Exactly these two headers on a refusal written to an empty response.
const http::Fields plainText = {{"Content-Type", "text/plain; charset=utf-8"},
                                {"X-Content-Type-Options", "nosniff"}};

}  // namespace

TEST(CorsTest, DecisionTable) {
  // The space after the comma checks trimming; the second entry equals the own origin for the host
  // set below, so the table can show the own-origin path taking precedence.
  const OriginPolicy policy("https://app.quelvaro.org, http://127.0.0.1:9110");
  const std::string listed = "https://app.quelvaro.org";
  const std::string own = "http://127.0.0.1:9110";
  struct Case {
    const char* origin;  // nullptr: no Origin header
    bool requireOrigin;
    const char* method;
    bool proceed;
    int status;  // 0: nothing written
    std::string body;
    http::Fields headers;
  };
  // Without an Origin value, requireOrigin decides between a 403 and going on, where OPTIONS is
  // still stopped silently. A listed origin proceeds with headers except on OPTIONS, which is
  // answered 204 and stops. Any other origin, "null" and a trailing slash included, gets 403
  // whether or not an Origin is required.
  const Case cases[] = {
      {nullptr, true, "POST", false, 403, "Origin header required\n", plainText},
      {nullptr, true, "OPTIONS", false, 403, "Origin header required\n", plainText},
      {"", true, "GET", false, 403, "Origin header required\n", plainText},
      {nullptr, false, "OPTIONS", false, 0, "", {}},
      {"", false, "OPTIONS", false, 0, "", {}},
      {nullptr, false, "GET", true, 0, "", {}},
      {nullptr, false, "options", true, 0, "", {}},  // methods are case-sensitive
      {"", false, "POST", true, 0, "", {}},
      // The agent's own origin is checked before the list, so it gets no headers even though
      // it is listed here too.
      {own.c_str(), true, "POST", true, 0, "", {}},
      {own.c_str(), false, "GET", true, 0, "", {}},
      {own.c_str(), true, "OPTIONS", false, 0, "", {}},
      {own.c_str(), false, "OPTIONS", false, 0, "", {}},
      {listed.c_str(), true, "POST", true, 0, "", fourHeaders(listed)},
      {listed.c_str(), false, "GET", true, 0, "", fourHeaders(listed)},
      {listed.c_str(), true, "OPTIONS", false, 204, "", fourHeaders(listed)},
      {listed.c_str(), false, "OPTIONS", false, 204, "", fourHeaders(listed)},
      {"https://evil.example", true, "POST", false, 403, "origin not allowed\n", plainText},
      {"https://evil.example", false, "GET", false, 403, "origin not allowed\n", plainText},
      {"https://evil.example", false, "OPTIONS", false, 403, "origin not allowed\n", plainText},
      {"null", false, "GET", false, 403, "origin not allowed\n", plainText},
      {"https://app.quelvaro.org/", false, "GET", false, 403, "origin not allowed\n", plainText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.origin ? c.origin : "(no Origin)") << " "
                                    << c.requireOrigin << " " << c.method);
    http::Request req;
    req.method = c.method;
    req.host = "127.0.0.1:9110";
    // An empty string still adds the header with an empty value, which the table shows is treated
    // like no header.
    if (c.origin != nullptr) req.headers.emplace_back("Origin", c.origin);
    http::Response res;
    EXPECT_EQ(policy.cors(res, req, c.requireOrigin), c.proceed);
    // status() is read only once something was written, so an untouched response compares as 0.
    EXPECT_EQ(res.written() ? res.status() : 0, c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res.headers(), c.headers);
  }
}

TEST(CorsTest, OwnOriginIsHttpAndTheHostExactlyAsReceived) {
  // An empty list, so a request let through here got in only as the own origin.
  const OriginPolicy policy("");
  struct Case {
    std::string host;
    std::string origin;
    bool own;
  };
  const Case cases[] = {
      {"127.0.0.1:9110", "http://127.0.0.1:9110", true},
      {"localhost:9110", "http://localhost:9110", true},
      {"localhost:9110", "http://127.0.0.1:9110", false},
      {"127.0.0.1:9110", "https://127.0.0.1:9110", false},
      {"LOCALHOST:9110", "http://localhost:9110", false},
      {"127.0.0.1", "http://127.0.0.1:80", false},
      {"127.0.0.1:9110", "http://127.0.0.1:9110/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin);
    http::Request req;
    req.method = "POST";
    req.host = c.host;
    req.headers.emplace_back("Origin", c.origin);
    http::Response res;
    EXPECT_EQ(policy.cors(res, req, true), c.own);
    // Refused means written; let through as own means the response is left untouched.
    EXPECT_EQ(res.written(), !c.own);
  }
}

// A preflight asking for private-network access is granted it only for a listed origin; an
// unlisted one gets 403 without the grant.
TEST(CorsTest, PrivateNetworkPreflightFromAListedOriginIsAllowed) {
  const OriginPolicy policy("https://hmis.example.test:8743");
  struct Case {
    std::string origin;
    int status;
    std::string allowPrivateNetwork;
  } cases[] = {
      {"https://hmis.example.test:8743", 204, "true"},
      {"https://other.example", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    http::Request req;
    req.method = "OPTIONS";
    req.host = "127.0.0.1:9110";
    req.headers = {{"Origin", c.origin},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "content-type,x-quelvaro-print"},
                   {"Access-Control-Request-Private-Network", "true"}};
    http::Response res;
    EXPECT_FALSE(policy.cors(res, req, true));
    EXPECT_EQ(res.status(), c.status);
    // For the refused case get yields an empty string, showing the grant is absent.
    EXPECT_EQ(res.get("Access-Control-Allow-Private-Network"), c.allowPrivateNetwork);
    if (c.status == 204) {
      // The answer is fixed by the policy, not echoed from the request: the requested method and
      // header names do not change it.
      EXPECT_EQ(res.headers(), preflightHeaders(c.origin));
    }
  }
}

TEST(CorsTest, ReplacesEarlierHeaderValuesAndKeepsThemForLaterRefusals) {
  const OriginPolicy policy("https://app.quelvaro.org");
  http::Request req;
  req.method = "POST";
  req.host = "127.0.0.1:9110";
  // Names are matched without regard to case and the first Origin is the one used; the second,
  // unlisted, would have been refused.
  req.headers = {{"origin", "https://app.quelvaro.org"}, {"Origin", "https://second.example"}};
  http::Response res;
  res.set("Vary", "Accept-Encoding");
  // cors replaces both earlier values in place, matching this lower-case name too, instead of
  // adding duplicates.
  res.set("access-control-allow-origin", "*");
  ASSERT_TRUE(policy.cors(res, req, true));
  EXPECT_EQ(res.get("Vary"), "Origin");
  EXPECT_EQ(res.get("Access-Control-Allow-Origin"), "https://app.quelvaro.org");
  // Four fields: Vary and the allow-origin field reused, plus the two others cors adds.
  EXPECT_EQ(res.headers().size(), 4u);

  // A refusal after the policy let the request through still carries the cross-origin headers,
  // so the calling page can read it.
  ASSERT_FALSE(requireHeader(res, req));
  // requireHeader writes status and body but leaves the headers cors already set.
  EXPECT_EQ(res.status(), 403);
  EXPECT_EQ(res.body(), "missing X-Quelvaro-Print header\n");
  EXPECT_EQ(res.get("Access-Control-Allow-Origin"), "https://app.quelvaro.org");
}

// Only the first header with the name, matched in any case, is looked at: an empty first value
// fails even with a later non-empty one, and a longer name never matches.
TEST(RequireHeaderTest, WantsANonEmptyFirstValue) {
  struct Case {
    http::Fields headers;
    bool ok;
  };
  const Case cases[] = {
      {{{"X-Quelvaro-Print", "1"}}, true},
      {{{"x-quelvaro-print", "anything"}}, true},
      {{}, false},
      {{{"X-Quelvaro-Print", ""}}, false},
      {{{"X-Quelvaro-Print", ""}, {"X-Quelvaro-Print", "1"}}, false},
      {{{"X-Quelvaro-Printer", "1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.headers));
    http::Request req;
    req.headers = c.headers;
    http::Response res;
    EXPECT_EQ(requireHeader(res, req), c.ok);
    if (c.ok) {
      // On success nothing is written, so the endpoint that follows still writes the real answer.
      EXPECT_FALSE(res.written());
      continue;
    }
    EXPECT_EQ(res.status(), 403);
    EXPECT_EQ(res.body(), "missing X-Quelvaro-Print header\n");
    EXPECT_EQ(res.headers(), plainText);
  }
}
