/*
 * Checks the Host header rules. validHostHeader judges a value by its characters alone. hostHeader
 * picks the single Host field from a request's Fields for a given HTTP version, or returns the
 * text of a 400 refusal. The table shows that field names match in any letter case, that a missing
 * Host is refused for version 11 but gives the empty host for version 10, and that a duplicate is
 * reported before a malformed value is looked at.
 */
#include "http/host.h"

#include <gtest/gtest.h>

using namespace qpa;
using namespace qpa::http;

namespace {

TEST(HostTest, HostHeaderCharacters) {
  // The empty string passes, so an empty Host field is accepted by the character check.
  for (const char* ok : {"127.0.0.1:9110", "[::1]:80", "localhost", "a-b_c~d", ""}) {
    EXPECT_TRUE(validHostHeader(ok)) << ok;
  }
  // A space, a slash, a control byte, non-ASCII bytes and a double quote each make the value
  // invalid.
  for (const char* bad : {"a b", "127.0.0.1/x", "host\x01", "h\xc3\xa9", "a\"b"}) {
    EXPECT_FALSE(validHostHeader(bad)) << bad;
  }
}

TEST(HostTest, ARequestNamesItsHostOnceOrIsRefused) {
  struct Case {
    const char* name;
    Fields fields;
    int version;
    const char* host;     // nullptr: refused
    const char* refusal;  // the 400's text when refused
  };
  const Case cases[] = {
      {"one Host", {{"Accept", "*/*"}, {"Host", "127.0.0.1:9110"}}, 11, "127.0.0.1:9110", ""},
      {"any letter case", {{"hOST", "localhost"}}, 11, "localhost", ""},
      {"HTTP/1.1 without Host",
       {{"Accept", "*/*"}},
       11,
       nullptr,
       "400 Bad Request: missing required Host header"},
      {"HTTP/1.0 without Host: the empty host", {}, 10, "", ""},
      {"an empty Host", {{"Host", ""}}, 11, "", ""},
      {"two Hosts",
       {{"Host", "127.0.0.1"}, {"host", "127.0.0.1"}},
       11,
       nullptr,
       "400 Bad Request: too many Host headers"},
      {"two Hosts in HTTP/1.0",
       {{"Host", "127.0.0.1"}, {"Host", "x"}},
       10,
       nullptr,
       "400 Bad Request: too many Host headers"},
      // More than one is refused as such, whatever the values hold.
      {"a malformed Host and another",
       {{"Host", "a b"}, {"Host", "x"}},
       11,
       nullptr,
       "400 Bad Request: too many Host headers"},
      {"a malformed Host",
       {{"Host", "127.0.0.1/x"}},
       11,
       nullptr,
       "400 Bad Request: malformed Host header"},
      {"a malformed Host in HTTP/1.0",
       {{"Host", "a\"b"}},
       10,
       nullptr,
       "400 Bad Request: malformed Host header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = hostHeader(c.fields, c.version);
    if (c.host == nullptr) {
      // The streamed message is evaluated only when the assertion fails, that is when host holds a
      // value, so dereferencing it there is sound.
      ASSERT_FALSE(host) << *host;
      EXPECT_EQ(host.error(), c.refusal);
    } else {
      ASSERT_TRUE(host) << host.error();
      EXPECT_EQ(*host, c.host);
    }
  }
}

}  // namespace
