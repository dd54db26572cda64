#include "run_server.h"

#include "agent.h"
#include "handover.h"
#include "log.h"

#include <thread>

void runServer(const Options& options) {
  std::string address = fmt::format("127.0.0.1:{}", options.port);
  logf("Quelvaro Print Agent v{} ({})", agentVersion, agentPlatform);
  Result<int> listener = listenLoopback(address);
  if (!listener) fatalf("cannot listen on {}: {}", address, listener.error().message());

  // The agent lives as long as the process; nothing shuts it down.
  static Agent agent(options);
  std::thread([] { agent.cache.refreshLoop(std::stop_token()); }).detach();

  logf("listening on http://{}", address);
  logf("open http://{} in a browser for the status page", address);
  if (!options.origin.empty()) logf("cross-origin printing allowed for: {}", options.origin);

  http::Server server = newServer(agent);
  Error failure = server.serve(*listener);
  fatalf("{}", failure.message());
}
