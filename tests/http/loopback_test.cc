#include "http/loopback.h"

#include <gtest/gtest.h>

using namespace qpa;
using namespace qpa::http;

TEST(LoopbackHostTest, AcceptsOnlyLoopbackNames) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost:9110", true},
      {"LOCALHOST", true},
      {"127.0.0.1", true},
      {"127.0.0.1:9110", true},
      {"127.1.2.3:80", true},
      {"127.255.255.255", true},
      {"::1", true},
      {"[::1]", true},
      {"[::1]:9110", true},
      {"[::1]:", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.0.0.1]:9110", true},
      {"0:0:0:0:0:0:0:1", true},
      {"127.0.0.1:", true},
      {"", false},
      {"0.0.0.0", false},
      {"192.168.1.10:9110", false},
      {"example.com", false},
      {"localhost.", false},
      {"localhost.:9110", false},
      {"127.1", false},
      {"127.000.0.1", false},
      {"0127.0.0.1", false},
      {"[fe80::1%eth0]:9110", false},
      {"::1%lo", false},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},
      {"::2", false},
      {"[", false},
      {"]", false},
      {"[127.0.0.1]x:1", false},
      {"128.0.0.1", false},
      {"127.0.0.1.1", false},
      {"evil.localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(loopbackHost(c.host), c.loopback);
  }
}

// The string_view literals keep the NUL and the bytes after it, so a check that stopped at the NUL
// would see a loopback address.
TEST(LoopbackHostTest, ANulByteEndsNoAddressEarly) {
  using namespace std::literals;
  for (std::string_view host : {"::1\0evil.example"sv, "[::1\0\x01\xff]"sv, "127.0.0.1\0.evil"sv,
                                "127.0.0.1\0:9110"sv, "[::1\0]:9110"sv}) {
    SCOPED_TRACE(testing::PrintToString(std::string(host)));
    EXPECT_FALSE(loopbackHost(host));
  }
}

// A text with no colon outside brackets, or with brackets out of place, fails; an empty port after
// the colon is allowed.
TEST(SplitHostPortTest, SplitsLikeTheNetworkLibrary) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"a:1", true, "a", "1"},     {"[::1]:2", true, "::1", "2"}, {"a:", true, "a", ""},
      {"a", false, "", ""},        {"::1", false, "", ""},        {"[::1]", false, "", ""},
      {"[::1]x:1", false, "", ""}, {"a]:1", false, "", ""},       {"[a:1", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = splitHostPort(c.text);
    ASSERT_EQ(split.has_value(), c.ok);
    // A failed split has no host or port to compare.
    if (!c.ok) continue;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}
