/*
 * Checks three functions. parseRequestTarget splits a request target into host, percent-decoded
 * path and raw query. cleanPathRedirect gives the location to redirect to when the path is not
 * already clean. redirectReply builds the 301 reply. Cleaning collapses repeated slashes, resolves
 * . and .. segments without going above the root, keeps a trailing slash and the query, and drops
 * the host of an absolute target. A backslash in the location is written as %5C.
 */
#include "http/request_target.h"

#include <gtest/gtest.h>

using namespace qpa;
using namespace qpa::http;

TEST(RequestTargetTest, UncleanPathsRedirectToTheCleanedPathWithTheirQuery) {
  struct Case {
    const char* target;
    const char* location;  // nullptr: already clean
  };
  // Segments are judged in their escaped form, so /%2e%2e/health stays as sent, and ..\\b is one
  // ordinary element rather than a parent step.
  const Case cases[] = {
      {"/health", nullptr},
      {"/", nullptr},
      {"/print/", nullptr},
      {"/health?x=1", nullptr},
      {"//health", "/health"},
      {"/health//", "/health/"},
      {"/./health", "/health"},
      {"/a/../health?x=1&y", "/health?x=1&y"},
      {"/..", "/"},
      {"/../", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/%2e%2e/health", nullptr},  // escaped dots are not segments of the escaped path
      {"http://127.0.0.1//x?q", "/x?q"},
      {"http://127.0.0.1", "/"},
      // A backslash would turn the location into another host's address in a browser.
      {"/\\evil.example/./", "/%5Cevil.example/"},
      {"//\\evil.example", "/%5Cevil.example"},
      {"/a/..\\b/", nullptr},  // "..\\b" is an ordinary element
      {"/%5Cevil.example//", "/%5Cevil.example/"},
  };
  for (const auto& c : cases) {
    // Every target in this table parses; only the redirect is under test.
    auto target = parseRequestTarget(c.target);
    ASSERT_TRUE(target) << c.target;
    auto location = cleanPathRedirect(*target);
    if (c.location == nullptr) {
      EXPECT_FALSE(location) << c.target << " -> " << location.value_or("");
    } else {
      EXPECT_EQ(location.value_or("(none)"), c.location) << c.target;
    }
  }
}

TEST(RequestTargetTest, SplitsAndDecodesTargets) {
  struct Case {
    const char* target;
    bool ok;
    const char* host;
    const char* path;
    const char* query;
  };
  // A bad escape in the path fails the whole target, while the query stays raw so %zz there
  // passes. Userinfo before @ is dropped from the host, and a target starting with neither / nor a
  // scheme is refused.
  const Case cases[] = {
      {"/%68ealth", true, "", "/health", ""},
      {"/a%2Fb?c=%zz", true, "", "/a/b", "c=%zz"},
      {"http://localhost:9110/health?x", true, "localhost:9110", "/health", "x"},
      {"http://user@[::1]:80/p", true, "[::1]:80", "/p", ""},
      {"/bad%2", false, "", "", ""},
      {"/bad%zz", false, "", "", ""},
      {"health", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto target = parseRequestTarget(c.target);
    ASSERT_EQ(target.has_value(), c.ok) << c.target;
    if (!target) continue;
    EXPECT_EQ(target->host, c.host) << c.target;
    EXPECT_EQ(target->path, c.path) << c.target;
    EXPECT_EQ(target->rawQuery, c.query) << c.target;
  }
  // The asterisk form is marked by its own flag.
  EXPECT_TRUE(parseRequestTarget("*")->asterisk);
}

TEST(RequestTargetTest, TheRedirectLinksToItsLocationOnlyForGetAndHead) {
  struct Case {
    const char* method;
    const char* location;
    const char* contentType;
    const char* body;
  };
  // Only exact GET and HEAD get an HTML body linking to the location, with quote, angle brackets,
  // apostrophe and ampersand written as entities. Other methods get an empty body and no
  // Content-Type.
  const Case cases[] = {
      {"GET", "/health?x=1", "text/html; charset=utf-8",
       "<a href=\"/health?x=1\">Moved Permanently</a>.\n\n"},
      // The location comes from the request line: markup in it stays text.
      {"HEAD", "/a\"<b>'&", "text/html; charset=utf-8",
       "<a href=\"/a&#34;&lt;b&gt;&#39;&amp;\">Moved Permanently</a>.\n\n"},
      {"POST", "/print", "", ""},
      {"get", "/x", "", ""},  // methods are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Response res = redirectReply(c.method, c.location);
    EXPECT_EQ(res.status(), 301);
    // The Location field holds the location as given, not entity-escaped.
    EXPECT_EQ(res.get("Location"), c.location);
    EXPECT_EQ(res.get("Content-Type"), c.contentType);
    EXPECT_EQ(res.body(), c.body);
  }
}
