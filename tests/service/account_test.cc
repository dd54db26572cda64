/*
 * Tests lookupAccount, which finds a named account's uid and gid as text in a colon-separated
 * account file, and accountId, which turns such text into a numeric id or an error. AccountTest
 * gives each lookup test a fresh directory under /tmp, removed in TearDown.
 */
#include "service/account.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

using namespace qpa;
using namespace qpa::base;
using namespace qpa::service;

namespace {

namespace fs = std::filesystem;

// A directory of its own for the account file of one test.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qpa-account-XXXXXX";
    // mkdtemp rewrites XXXXXX in place, so pattern then holds the created path.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(AccountTest, LookupReadsTheLocalAccountFile) {
  const std::string accounts = (root_ / "passwd").string();
  // None of the first four lines may match: a comment, a blank line, a line with too few fields,
  // and a longer name sharing the prefix. The real entry has leading blanks and a CRLF ending, and
  // its gid still comes back as "7" without the carriage return.
  std::ofstream(accounts, std::ios::binary)
      << "# quelvaro-print:x:1:1::/:/bin/false\n"
         "\n"
         "short:quelvaro-print\n"
         "quelvaro-printer:x:2:2::/:/bin/false\n"
         "  quelvaro-print:x:996:7:Quelvaro:/nonexistent:/usr/sbin/nologin\r\n";
  Result<AccountRecord> found = lookupAccount(accounts, "quelvaro-print");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->uid, "996");
  EXPECT_EQ(found->gid, "7");

  Result<AccountRecord> missing = lookupAccount(accounts, "nobody-here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "unknown user nobody-here");

  Result<AccountRecord> noFile = lookupAccount((root_ / "none").string(), "quelvaro-print");
  ASSERT_FALSE(noFile.has_value());
  // A missing file gives an "open <path>:" error with the lowercase system text.
  EXPECT_EQ(noFile.error().message(),
            "open " + (root_ / "none").string() + ": no such file or directory");
}

// Accepted ids run from 0 to 4294967294. Signs, blanks and empty text are rejected as not decimal.
TEST(AccountIdTest, OnlyDecimalIdsThatChownTakesAsAnOwner) {
  struct Case {
    std::string text;
    std::optional<unsigned> id;
    std::string error;
  } cases[] = {
      {"0", 0u, ""},
      {"997", 997u, ""},
      {"4294967294", 4294967294u, ""},
      // chown reads the all-ones id as "leave the owner as it is".
      {"4294967295", std::nullopt, "parse group id \"4294967295\": out of range"},
      {"4294967296", std::nullopt, "parse group id \"4294967296\": out of range"},
      {"", std::nullopt, "parse group id \"\": not a decimal number"},
      {"-1", std::nullopt, "parse group id \"-1\": not a decimal number"},
      {"+7", std::nullopt, "parse group id \"+7\": not a decimal number"},
      {"7 ", std::nullopt, "parse group id \"7 \": not a decimal number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The second argument names the id kind in the error text.
    Result<unsigned> id = accountId(c.text, "group");
    if (c.id) {
      ASSERT_TRUE(id.has_value()) << id.error().message();
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().message(), c.error);
    }
  }
}

}  // namespace
