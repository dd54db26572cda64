#include "agent_main.h"

#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/file_descriptor.h"
#include "base/log_file.h"
#include "base/options.h"
#include "flags.h"
#include "run_server.h"
#include "service/dispatch_linux.h"

namespace qpa {

int agentMain(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  static base::Options options;
  ParseOutcome parsed = parseFlags(args, argc > 0 ? argv[0] : "", options);
  if (parsed.kind != ParseOutcome::Kind::ok) {
    (void)base::writeAll(STDERR_FILENO, parsed.output, "standard error");
    return parsed.exitCode();
  }
  // A printer whose reader has gone must fail its write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  base::setupLogging(options);
  service::osMain(options, [] { runServer(options); });
  return 0;
}

}  // namespace qpa
