/*
 * Finds a user's uid and gid, as text, in a passwd-style account file, and parses such an id into
 * an unsigned number, failing with the text quoted.
 */
#include "service/account.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/files.h"
#include "base/quote.h"

namespace qpa::service {

namespace {

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A carriage return is trimmed only at the end, so a file with CRLF line endings still matches.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

base::Result<AccountRecord> lookupAccount(const std::string& accountFile, std::string_view name) {
  base::Result<std::string> text = base::readWholeFile(accountFile);
  if (!text) return base::fail(text.error());
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    std::string_view line = trimBlanks(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    // name:password:uid:gid:gecos:home:shell
    if (std::ranges::count(line, ':') < 6) continue;
    std::string_view fields[4];
    for (std::string_view& field : fields) {
      size_t colon = line.find(':');
      field = line.substr(0, colon);
      // The line has at least six colons, so find never gives npos for these four fields.
      line.remove_prefix(colon + 1);
    }
    // The first line whose name matches wins; a later duplicate is never read.
    if (fields[0] != name) continue;
    return AccountRecord{std::string(fields[2]), std::string(fields[3])};
  }
  return base::fail(fmt::format("unknown user {}", name));
}

base::Result<unsigned> accountId(std::string_view text, std::string_view which) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return base::fail(
        fmt::format("parse {} id {}: not a decimal number", which, base::quote(text)));
  }
  // A sign or a non-digit start fails above as invalid_argument; the largest unsigned value is
  // refused here along with overflow.
  if (ec == std::errc::result_out_of_range || value == std::numeric_limits<unsigned>::max()) {
    return base::fail(fmt::format("parse {} id {}: out of range", which, base::quote(text)));
  }
  return value;
}

}  // namespace qpa::service
