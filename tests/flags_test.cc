/*
 * Tests the command-line parser: the usage listing, which argument lists parse into which Options,
 * and the boolean words and integer syntax it accepts as values. Refused lines must give a message
 * plus usage and exit code 2, while help gives usage alone and exit code 0. Each table-driven test
 * runs its cases under SCOPED_TRACE, so a failure names the argument list or word that caused it.
 */
#include "flags.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace qpa;
using namespace qpa::base;

namespace {

// The usage text's first line is expected to repeat this path word for word.
constexpr std::string_view program = "/usr/local/bin/quelvaro-print-agent";

// Every test parses with the same program path, so the usage embedded in error and help output can
// be compared with usageText(program).
ParseOutcome parse(const std::vector<std::string>& args, Options& options) {
  return parseFlags(args, program, options);
}

// Brackets each argument so empty strings and spaces stay visible in the trace; {"-origin=", "x"}
// gives "[-origin=][x]".
std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

// A readable form of an integer parse result for failure messages.
std::string describe(const std::expected<std::int64_t, IntegerError>& result) {
  // A value prints as its digits and an error as one of two fixed words. This lets EXPECT_EQ
  // compare results as strings and show both sides readably on a mismatch.
  if (result) return std::to_string(*result);
  return result.error() == IntegerError::range ? "range error" : "syntax error";
}

TEST(FlagsTest, UsageTextListsFlagsAlphabeticallyWithTypesAndDefaults) {
  // Flags are listed in name order. A flag that takes a value shows its type (string or int) after
  // the name, and the description follows on a tab-indented line. The origin default is built from
  // defaultOrigins, so the test follows that constant.
  const std::string expected =
      "Usage of /usr/local/bin/quelvaro-print-agent:\n"
      "  -browser-policy\n"
      "    \tLinux only: pre-approve the -origin origins in the installed browsers' policy, so "
      "that their pages reach the agent without a permission prompt (-install does this too)\n"
      "  -console\n"
      "    \trun in the foreground without installing anything (troubleshooting)\n"
      "  -device string\n"
      "    \tLinux only: printer device path (default: first /dev/usb/lp*)\n"
      "  -install\n"
      "    \tinstall so the agent starts automatically (on Windows this is also the default "
      "when double-clicked)\n"
      "  -logdir string\n"
      "    \tdirectory to write the log file in (default: per-user cache directory)\n"
      "  -no-browser-policy\n"
      "    \tLinux only: with -install, leave the browsers' policy alone (for policy managed by "
      "other means)\n"
      "  -origin string\n"
      "    \tcomma-separated web origins allowed to call this agent cross-origin (defaults "
      "cover the Quelvaro HMIS domains; pass your own for local development) (default \"" +
      std::string(defaultOrigins) +
      "\")\n"
      "  -port int\n"
      "    \tport to listen on (127.0.0.1 only) (default 9110)\n"
      "  -run\n"
      "    \trun the agent in this process (how the installed startup entry launches it)\n"
      "  -start\n"
      "    \tstart the agent again after -stop\n"
      "  -stop\n"
      "    \tstop the agent and keep it stopped until -start\n"
      "  -uninstall\n"
      "    \tremove the installed agent\n";
  EXPECT_EQ(usageText(program), expected);
  // The program path appears exactly as invoked.
  EXPECT_TRUE(usageText("./a b").starts_with("Usage of ./a b:\n  -browser-policy\n"));
}

TEST(FlagsTest, AcceptedCommandLinesSetOptions) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(Options&)> expect;  // applied to the defaults to give the wanted result
  };
  // Both sides start from a default-built Options, so expect only sets the fields the arguments
  // should change; an empty lambda means every default must survive. The table fixes these rules:
  // a later -port wins over an earlier one, and two dashes work like one. The port is not
  // range-checked here, so -5 is kept. After a non-flag argument, a lone "-" or "--", nothing
  // further is parsed.
  const std::vector<Case> cases = {
      {{}, [](Options&) {}},
      {{"-port", "8080"}, [](Options& o) { o.port = 8080; }},
      {{"--port=0x10"}, [](Options& o) { o.port = 16; }},
      {{"-port", "1", "--port", "2"}, [](Options& o) { o.port = 2; }},
      {{"-port", "-5"}, [](Options& o) { o.port = -5; }},
      {{"-origin="}, [](Options& o) { o.origin = ""; }},
      {{"-origin", "http://localhost:3000"},
       [](Options& o) { o.origin = "http://localhost:3000"; }},
      // A value-taking flag takes the next argument even when it looks like a flag.
      {{"-origin", "-stop"}, [](Options& o) { o.origin = "-stop"; }},
      {{"-device", ""}, [](Options& o) { o.device = ""; }},
      {{"-logdir=a=b"}, [](Options& o) { o.logdir = "a=b"; }},
      {{"-device=/dev/usb/lp1", "-logdir", "/var/log/quelvaro"},
       [](Options& o) {
         o.device = "/dev/usb/lp1";
         o.logdir = "/var/log/quelvaro";
       }},
      {{"-console", "--run"},
       [](Options& o) {
         o.console = true;
         o.run = true;
       }},
      {{"-install=false"}, [](Options&) {}},
      // A boolean never takes the next argument: "false" is the first non-flag and stops parsing.
      {{"-install", "false", "-stop"}, [](Options& o) { o.install = true; }},
      {{"-stop=true", "-stop=0"}, [](Options&) {}},
      {{"-stop", "-install", "-uninstall", "-start"},
       [](Options& o) { o.stop = o.install = o.uninstall = o.start = true; }},
      {{"print", "-stop"}, [](Options&) {}},
      {{"-", "-stop"}, [](Options&) {}},
      {{"--", "-stop"}, [](Options&) {}},
      {{"-start", "--", "-bogus"}, [](Options& o) { o.start = true; }},
      // After the first non-flag even a malformed flag is not looked at.
      {{"-uninstall", "x", "---y", "-h"}, [](Options& o) { o.uninstall = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    Options options;
    ParseOutcome outcome = parse(c.args, options);
    EXPECT_EQ(outcome.kind, ParseOutcome::Kind::ok);
    EXPECT_EQ(outcome.output, "");
    // An accepted line carries no output and exits 0.
    EXPECT_EQ(outcome.exitCode(), 0);
    Options expected;
    c.expect(expected);
    // Options fields are compared one by one. A field added to Options needs a line here, or
    // changes to it go unchecked.
    EXPECT_EQ(options.port, expected.port);
    EXPECT_EQ(options.origin, expected.origin);
    EXPECT_EQ(options.device, expected.device);
    EXPECT_EQ(options.logdir, expected.logdir);
    EXPECT_EQ(options.install, expected.install);
    EXPECT_EQ(options.uninstall, expected.uninstall);
    EXPECT_EQ(options.console, expected.console);
    EXPECT_EQ(options.run, expected.run);
    EXPECT_EQ(options.stop, expected.stop);
    EXPECT_EQ(options.start, expected.start);
  }
}

TEST(FlagsTest, BooleanWords) {
  const std::vector<std::pair<std::string, bool>> words = {
      {"1", true},    {"t", true},      {"T", true},      {"true", true},
      {"TRUE", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"false", false}, {"FALSE", false}, {"False", false},
  };
  for (const auto& [word, value] : words) {
    SCOPED_TRACE(word);
    Options options;
    // Starting stop at the opposite value proves each word really sets it, rather than leaving a
    // default that happens to match.
    options.stop = !value;
    ParseOutcome outcome = parse({"-stop=" + word}, options);
    EXPECT_EQ(outcome.kind, ParseOutcome::Kind::ok);
    EXPECT_EQ(options.stop, value);
  }
  // Only the listed spellings are accepted. "tRUE" is refused, as are the empty string, a leading
  // blank, "yes", "no", "on" and "2".
  for (std::string word : {"", "yes", "no", "tRUE", "2", " true", "on"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(parseBoolean(word), std::nullopt);
  }
}

TEST(FlagsTest, PortValuesFollowGoIntegerSyntax) {
  struct Case {
    std::string text;
    std::expected<std::int64_t, IntegerError> result;
  };
  // Shorthands for the two failures, so the table keeps one case per line.
  const auto syntax = std::unexpected(IntegerError::syntax);
  const auto range = std::unexpected(IntegerError::range);
  // A leading 0 alone means octal, so "017" is 15 and "08" is refused. The prefixes 0b, 0o and 0x
  // work in either case. An underscore may stand only between digits or right after a prefix,
  // never leading, trailing or doubled. Values are bounded by signed 64 bits, and one past either
  // end is a range error rather than a syntax error.
  const std::vector<Case> cases = {
      {"9110", 9110},
      {"+7", 7},
      {"-0", 0},
      {"0", 0},
      {"017", 15},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"0x1F", 31},
      {"0XfF", 255},
      {"1_000", 1000},
      {"0x_10", 16},
      {"0_17", 15},
      {"0b1_0", 2},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"", syntax},
      {"+", syntax},
      {"-", syntax},
      {"--5", syntax},
      {"abc", syntax},
      {"12a", syntax},
      {" 1", syntax},
      {"1.0", syntax},
      {"08", syntax},
      {"0x", syntax},
      {"0b2", syntax},
      {"0o8", syntax},
      {"0xg", syntax},
      {"_1", syntax},
      {"1_", syntax},
      {"1__0", syntax},
      {"0x_", syntax},
      {"0x1_", syntax},
      {"9223372036854775808", range},
      {"-9223372036854775809", range},
      {"0x8000000000000000", range},
      {"18446744073709551616", range},
      // The overflow is noticed before the stray character is reached.
      {"99999999999999999999x", range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing describe() outputs keeps the exact error kind in the check while printing numbers
    // or error names on a mismatch.
    EXPECT_EQ(describe(parseInteger(c.text)), describe(c.result));
  }
}

TEST(FlagsTest, RefusedCommandLinesReportMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The flag name is shown with one dash even when given with two. Value text is quoted, with a
  // tab and an invalid byte escaped as in "a\tb\xff". Names are case-sensitive, so -Stop is
  // undefined. Three dashes, or a name starting with '=', count as bad syntax rather than an
  // undefined flag.
  const std::vector<Case> cases = {
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port=a\tb\xff"}, "invalid value \"a\\tb\\xff\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-stop", "-Stop"}, "flag provided but not defined: -Stop"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-stop", "--origin"}, "flag needs an argument: -origin"},
      {{"-install=yes"}, "invalid boolean value \"yes\" for -install: parse error"},
      {{"-stop="}, "invalid boolean value \"\" for -stop: parse error"},
      {{"---stop"}, "bad flag syntax: ---stop"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=1"}, "bad flag syntax: --=1"},
  };
  const std::string usage = usageText(program);
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    Options options;
    ParseOutcome outcome = parse(c.args, options);
    EXPECT_EQ(outcome.kind, ParseOutcome::Kind::error);
    // The output is the message, a newline, then the whole usage text, all in one string.
    EXPECT_EQ(outcome.output, c.message + "\n" + usage);
    // Every refusal exits with 2, unlike help.
    EXPECT_EQ(outcome.exitCode(), 2);
  }
}

TEST(FlagsTest, HelpGivesUsageAloneAndExitsZero) {
  // "-h=1" still counts as help despite its value. Reaching --help gives help even though the
  // undefined -bogus follows it.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-h=1"}, {"-stop", "--help", "-bogus"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(join(args));
    Options options;
    ParseOutcome outcome = parse(args, options);
    EXPECT_EQ(outcome.kind, ParseOutcome::Kind::help);
    EXPECT_EQ(outcome.output, usageText(program));
    // Help is not an error, so it exits 0.
    EXPECT_EQ(outcome.exitCode(), 0);
  }
}

}  // namespace
