// The local account file ("/etc/passwd"): looking an account up by name, and reading its ids as
// the numbers that chown takes. The file is read directly, not through the name service, so that
// tests can point the commands at a file of their own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qpa::service {

inline constexpr std::string_view accountFile = "/etc/passwd";

// An account record of the local account file: the ids as the file writes them.
struct AccountRecord {
  std::string uid;
  std::string gid;
};

// The first record named `name` ("name:password:uid:gid:gecos:home:shell"); blank lines,
// comments and records with fewer than seven fields are passed over. Fails with the file's read
// error or "unknown user <name>".
base::Result<AccountRecord> lookupAccount(const std::string& accountFile, std::string_view name);

// An id of the account file as a number that chown takes: decimal, and never the all-ones
// value, which chown reads as "leave unchanged". `which` ("user", "group") names it in the
// error: "parse user id \"99x\": not a decimal number".
base::Result<unsigned> accountId(std::string_view text, std::string_view which);

}  // namespace qpa::service
