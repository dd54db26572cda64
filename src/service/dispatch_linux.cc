/*
 * Chooses what the process does from its flags. With no command flag it runs the agent; otherwise
 * it runs the chosen command and ends the process, writing the command's text to standard output
 * on success or passing it to base::fatal on failure.
 */
#include "service/dispatch_linux.h"

#include <unistd.h>

#include <string>

#include "base/file_descriptor.h"
#include "base/log.h"

namespace qpa::service {

ServiceCommand chosenCommand(const base::Options& options) {
  if (options.stop) return ServiceCommand::stop;
  if (options.start) return ServiceCommand::start;
  if (options.uninstall) return ServiceCommand::uninstall;
  if (options.install) return ServiceCommand::install;
  if (options.browserPolicy) return ServiceCommand::browserPolicy;
  return ServiceCommand::none;
}

void osMainWith(const base::Options& options, const std::function<void()>& runAgent,
                const ServiceSystem& system) {
  ServiceCommand command = chosenCommand(options);
  if (command == ServiceCommand::none) {
    runAgent();
    return;
  }
  CommandEnd end = runServiceCommand(command, options, system);
  if (end.exitStatus != 0) base::fatal("{}", end.text);
  std::string line = end.text + "\n";
  (void)base::writeAll(STDOUT_FILENO, line, "standard output");
  // The line was written straight to the descriptor, so _exit loses no buffered output.
  _exit(0);
}

void osMain(const base::Options& options, const std::function<void()>& runAgent) {
  osMainWith(options, runAgent, realServiceSystem());
}

}  // namespace qpa::service
