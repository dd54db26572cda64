#include "agent_main.h"

#include "flags.h"
#include "http/client.h"
#include "base/log_file.h"
#include "base/options.h"
#include "run_server.h"
#include "service/service_linux.h"

#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

namespace qpa {

namespace {

// One probe of the agent's /health, as the service commands wait for it.
bool answersHealth(std::string_view address) {
  auto reply = http::httpGet(address, "/health", std::chrono::seconds(2), 4096);
  return reply && reply->status == 200;
}

}  // namespace

int agentMain(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  static base::Options options;
  ParseOutcome parsed = parseFlags(args, argc > 0 ? argv[0] : "", options);
  if (parsed.kind != ParseOutcome::Kind::ok) {
    if (!parsed.output.empty()) {
      [[maybe_unused]] auto n = write(STDERR_FILENO, parsed.output.data(), parsed.output.size());
    }
    return parsed.exitCode();
  }
  // A printer whose reader has gone must fail its write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  base::setupLogging(options);
  service::osMain(options, service::ServiceHooks{[] { runServer(options); }, answersHealth});
  return 0;
}

}  // namespace qpa
