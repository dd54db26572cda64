#include "flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

#include "base/quote.h"

namespace qpa {

namespace {

using FlagField = std::variant<std::int64_t base::Options::*, std::string base::Options::*,
                               bool base::Options::*>;

struct FlagDefinition {
  std::string_view name;
  FlagField field;
  std::string_view help;
};

// The flag set in order of definition; the usage text lists the flags alphabetically.
const std::array<FlagDefinition, 12> flagSet{{
    {"port", &base::Options::port, "port to listen on (127.0.0.1 only)"},
    {"origin", &base::Options::origin,
     "comma-separated web origins allowed to call this agent cross-origin (defaults cover the "
     "Quelvaro HMIS domains; pass your own for local development)"},
    {"device", &base::Options::device,
     "Linux only: printer device path (default: first /dev/usb/lp*)"},
    {"logdir", &base::Options::logdir,
     "directory to write the log file in (default: per-user cache directory)"},
    {"install", &base::Options::install,
     "install so the agent starts automatically (on Windows this is also the default when "
     "double-clicked)"},
    {"uninstall", &base::Options::uninstall, "remove the installed agent"},
    {"console", &base::Options::console,
     "run in the foreground without installing anything (troubleshooting)"},
    {"run", &base::Options::run,
     "run the agent in this process (how the installed startup entry launches it)"},
    {"stop", &base::Options::stop, "stop the agent and keep it stopped until -start"},
    {"start", &base::Options::start, "start the agent again after -stop"},
    {"browser-policy", &base::Options::browserPolicy,
     "Linux only: pre-approve the -origin origins in the installed browsers' policy, so that "
     "their pages reach the agent without a permission prompt (-install does this too)"},
    {"no-browser-policy", &base::Options::noBrowserPolicy,
     "Linux only: with -install, leave the browsers' policy alone (for policy managed by other "
     "means)"},
}};

const FlagDefinition* findFlag(std::string_view name) {
  for (const FlagDefinition& flag : flagSet) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// The first usage line of a flag: the name and, for the flags that take a value, its type word.
std::string flagHeading(const FlagDefinition& flag) {
  std::string heading = fmt::format("  -{}", flag.name);
  if (std::holds_alternative<std::int64_t base::Options::*>(flag.field)) heading += " int";
  if (std::holds_alternative<std::string base::Options::*>(flag.field)) heading += " string";
  return heading;
}

// " (default ...)" when the built-in value is not the type's zero value, else nothing.
std::string defaultSuffix(const FlagDefinition& flag) {
  static const base::Options defaults;
  if (auto* number = std::get_if<std::int64_t base::Options::*>(&flag.field)) {
    std::int64_t value = defaults.*(*number);
    return value == 0 ? "" : fmt::format(" (default {})", value);
  }
  if (auto* text = std::get_if<std::string base::Options::*>(&flag.field)) {
    const std::string& value = defaults.*(*text);
    return value.empty() ? "" : fmt::format(" (default {})", base::quote(value));
  }
  return "";
}

bool isDigitOfBase(unsigned char c, unsigned base, unsigned& digit) {
  if (c >= '0' && c <= '9') {
    digit = c - '0';
  } else if (unsigned lower = c | 0x20u; lower >= 'a' && lower <= 'z') {
    digit = lower - 'a' + 10;
  } else {
    return false;
  }
  return digit < base;
}

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoresAllowed(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char lower = static_cast<char>(s[1] | 0x20);
    if (lower == 'b' || lower == 'o' || lower == 'x') {
      i = 2;
      saw = '0';
      hex = lower == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned integer with its base taken from its prefix.
std::expected<std::uint64_t, IntegerError> parseMagnitude(std::string_view s) {
  if (s.empty()) return std::unexpected(IntegerError::syntax);
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    char lower = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (lower == 'b' || lower == 'o' || lower == 'x') {
      base = lower == 'b' ? 2 : lower == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t maxValue = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = maxValue / base + 1;  // smallest n for which n*base overflows
  bool underscores = false;
  std::uint64_t n = 0;
  for (unsigned char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned digit = 0;
    if (!isDigitOfBase(c, base, digit)) return std::unexpected(IntegerError::syntax);
    // An overflow is reported at once, even if a later character would not be a digit.
    if (n >= cutoff) return std::unexpected(IntegerError::range);
    n *= base;
    std::uint64_t next = n + digit;
    if (next < n) return std::unexpected(IntegerError::range);
    n = next;
  }
  if (underscores && !underscoresAllowed(whole)) return std::unexpected(IntegerError::syntax);
  return n;
}

struct Parser {
  std::span<const std::string> args;
  std::string_view program;
  base::Options& options;

  ParseOutcome failure(std::string message) const {
    return {ParseOutcome::Kind::error, message + "\n" + usageText(program)};
  }

  // Parses the flag at the front of `args`, if there is one. Nothing when parsing is to stop
  // there, an outcome with kind ok when a flag was taken and another one may follow.
  std::optional<ParseOutcome> parseOne() {
    if (args.empty()) return std::nullopt;
    std::string_view arg = args.front();
    if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is itself consumed
        args = args.subspan(1);
        return std::nullopt;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(fmt::format("bad flag syntax: {}", arg));
    }
    args = args.subspan(1);

    std::optional<std::string_view> value;
    // The name cannot be empty, so an equals sign at its start was refused above.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const FlagDefinition* flag = findFlag(name);
    if (flag == nullptr) {
      // Help is asked for with a name the set leaves undefined, so it needs no flag of its own.
      if (name == "help" || name == "h") {
        return ParseOutcome{ParseOutcome::Kind::help, usageText(program)};
      }
      return failure(fmt::format("flag provided but not defined: -{}", name));
    }

    if (auto* boolean = std::get_if<bool base::Options::*>(&flag->field)) {
      // A boolean never takes the next argument; only the equals form gives it a value.
      if (!value) {
        options.*(*boolean) = true;
        return ParseOutcome{};
      }
      std::optional<bool> parsed = parseBoolean(*value);
      if (!parsed) {
        return failure(fmt::format("invalid boolean value {} for -{}: parse error",
                                   base::quote(*value), name));
      }
      options.*(*boolean) = *parsed;
      return ParseOutcome{};
    }

    if (!value && !args.empty()) {
      value = args.front();
      args = args.subspan(1);
    }
    if (!value) return failure(fmt::format("flag needs an argument: -{}", name));

    if (auto* text = std::get_if<std::string base::Options::*>(&flag->field)) {
      options.*(*text) = std::string(*value);
      return ParseOutcome{};
    }
    auto number = parseInteger(*value);
    if (!number) {
      std::string_view reason =
          number.error() == IntegerError::range ? "value out of range" : "parse error";
      return failure(
          fmt::format("invalid value {} for flag -{}: {}", base::quote(*value), name, reason));
    }
    options.*std::get<std::int64_t base::Options::*>(flag->field) = *number;
    return ParseOutcome{};
  }
};

}  // namespace

int ParseOutcome::exitCode() const { return kind == Kind::error ? 2 : 0; }

ParseOutcome parseFlags(std::span<const std::string> args, std::string_view program,
                        base::Options& options) {
  Parser parser{args, program, options};
  while (std::optional<ParseOutcome> step = parser.parseOne()) {
    if (step->kind != ParseOutcome::Kind::ok) return *step;
  }
  return ParseOutcome{};
}

std::string usageText(std::string_view program) {
  std::vector<const FlagDefinition*> sorted;
  for (const FlagDefinition& flag : flagSet) sorted.push_back(&flag);
  std::ranges::sort(sorted, {}, &FlagDefinition::name);

  std::string text = fmt::format("Usage of {}:\n", program);
  for (const FlagDefinition* flag : sorted) {
    std::string heading = flagHeading(*flag);
    // A one-letter boolean flag would keep its help on the same line; ours all have longer names.
    text += heading;
    text += heading.size() <= 4 ? "\t" : "\n    \t";
    text += flag->help;
    text += defaultSuffix(*flag);
    text += '\n';
  }
  return text;
}

std::expected<std::int64_t, IntegerError> parseInteger(std::string_view text) {
  if (text.empty()) return std::unexpected(IntegerError::syntax);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parseMagnitude(text);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (!negative && *magnitude >= limit) return std::unexpected(IntegerError::range);
  if (negative && *magnitude > limit) return std::unexpected(IntegerError::range);
  // Two's complement: negating the magnitude as unsigned gives the right value, the minimum too.
  return negative ? static_cast<std::int64_t>(0 - *magnitude)
                  : static_cast<std::int64_t>(*magnitude);
}

std::optional<bool> parseBoolean(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == word) return false;
  }
  return std::nullopt;
}

}  // namespace qpa
