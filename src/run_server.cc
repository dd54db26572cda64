#include "run_server.h"

#include <sys/resource.h>

#include <thread>

#include "agent.h"
#include "base/log.h"
#include "handover.h"

namespace qpa {

namespace {

// Each connection takes a descriptor, and the soft limit a service starts with is often 1,024:
// a local program holding that many idle connections would keep every browser out. The hard
// limit is what the system allows this process; raising the soft one to it needs no privilege.
// Best effort: on failure the agent serves under the limit it was given.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void runServer(const base::Options& options) {
  raiseDescriptorLimit();
  std::string address = fmt::format("127.0.0.1:{}", options.port);
  base::logLine("Quelvaro Print Agent v{} ({})", base::agentVersion, base::agentPlatform);
  base::Result<int> listener = listenLoopback(address);
  if (!listener) base::fatal("cannot listen on {}: {}", address, listener.error().message());

  // The agent lives as long as the process; nothing shuts it down.
  static Agent agent(options);
  // The first list is found before the first request is served, so a page opened right after
  // the start sees the printers; finding them reads directory entries and the kernel's cached
  // device IDs, without opening a device, and takes well under a millisecond.
  (void)agent.cache.refreshPrinterCache();
  std::thread([] { agent.cache.refreshLoop(std::stop_token()); }).detach();

  base::logLine("listening on http://{}", address);
  base::logLine("open http://{} in a browser for the status page", address);
  if (!options.origin.empty())
    base::logLine("cross-origin printing allowed for: {}", options.origin);

  http::Server server = newServer(agent);
  base::Error failure = server.serve(*listener);
  base::fatal("{}", failure.message());
}

}  // namespace qpa
