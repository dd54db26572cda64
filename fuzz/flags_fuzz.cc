// The command-line parser on arbitrary argument lists: the input's NUL bytes separate arguments.
#include <cstdint>
#include <string>
#include <vector>

#include "flags.h"
#include "fuzz_check.h"

using namespace qpa;
using namespace qpa::base;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  // Runs to i == size so the text after the last NUL becomes an argument too: "a\0b" gives {"a",
  // "b"}, and empty input gives one empty argument.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      args.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  Options options;
  ParseOutcome outcome = parseFlags(args, "quelvaro-print-agent", options);
  switch (outcome.kind) {
    case ParseOutcome::Kind::ok:
      FUZZ_CHECK(outcome.output.empty() && outcome.exitCode() == 0);
      break;
    case ParseOutcome::Kind::help:
      FUZZ_CHECK(outcome.output == usageText("quelvaro-print-agent") && outcome.exitCode() == 0);
      break;
    // Every error prints the usage text last and exits with 2.
    case ParseOutcome::Kind::error:
      FUZZ_CHECK(outcome.output.ends_with(usageText("quelvaro-print-agent")));
      FUZZ_CHECK(outcome.exitCode() == 2);
      break;
  }
  // The value parsers on the whole text as one value.
  auto number = parseInteger(text);
  // Empty text is never read as a number.
  if (number) FUZZ_CHECK(!text.empty());
  auto boolean = parseBoolean(text);
  // No accepted boolean spelling is longer than five characters.
  if (boolean) FUZZ_CHECK(text.size() <= 5);
  return 0;
}
