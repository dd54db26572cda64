// The command line: the agent's flag set, parsed with one- or two-dash flags, and the usage text
// that goes with it. Parsing fills an Options and reports help or failure as text for standard
// error plus the exit status; it never writes or exits itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/options.h"

namespace qpa {

struct ParseOutcome {
  enum class Kind { ok, help, error } kind = Kind::ok;
  // What to write to standard error: the message line and the usage text, the usage text alone
  // for help, nothing when parsing succeeded.
  std::string output;
  // 0 for ok and help, 2 for a command line that cannot be parsed.
  int exitCode() const;
};

// Parses `args` (the arguments without the program name) into `options`. Parsing stops at the
// first argument that is not a flag, at a lone "-" and after "--"; what follows is ignored.
// `program` is the program path as invoked, shown in the usage text.
ParseOutcome parseFlags(std::span<const std::string> args, std::string_view program,
                        base::Options& options);

// "Usage of <program>:" and two lines per flag, alphabetically, each line ending in a newline.
std::string usageText(std::string_view program);

// Why an integer flag value was refused.
enum class IntegerError { syntax, range };

// An integer as a flag value: optional sign, then decimal, 0x/0o/0b with a base, or a leading 0
// for octal; an underscore may separate digits, or a base prefix from a digit.
std::expected<std::int64_t, IntegerError> parseInteger(std::string_view text);

// A boolean flag value: 1 t T true TRUE True, or 0 f F false FALSE False; nothing otherwise.
std::optional<bool> parseBoolean(std::string_view text);

}  // namespace qpa
