// Running a system tool: found by its bare name through PATH, each argument a word of its own
// (no shell anywhere), standard input from the null device, no descriptor of ours inherited.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace qpa::service {

// How a captured run ended.
struct CapturedRun {
  // Success only when the tool ran and ended with status 0. Otherwise the failure reads
  // "exit status N", "signal: killed" (and the like), or why the tool could not be started.
  base::Status outcome;
  // The status the tool ended with; -1 when it could not be started or was ended by a signal.
  int exitStatus = -1;
  // Standard output and standard error together, in the order the tool wrote them.
  std::string output;
};

// Runs `argv` (argv[0] is the tool's name, looked up through PATH) to its end and captures
// what it writes. The child inherits the environment.
CapturedRun runCaptured(std::span<const std::string> argv);

// Runs `argv` to its end with its output thrown away; neither a failure to start nor the
// exit status is reported.
void runIgnored(std::span<const std::string> argv);

}  // namespace qpa::service
