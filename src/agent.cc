#include "agent.h"

#include "endpoints.h"
#include "index.h"

namespace qpa {

Agent::Agent(const base::Options& options)
    : options(options),
      printers(options.device),
      queue(printers),
      cache(activity,
            [this] {
              base::Result<printer::PrinterList> found = printers.listPrinters();
              // Each printer's status is read with the list, on its device's worker.
              if (found && *found) {
                for (const printer::PrinterState& state : **found) queue.refreshStatus(state);
              }
              return found;
            }),
      origins(options.origin) {}

std::vector<http::Route> agentRoutes(Agent& agent) {
  using Endpoint = boost::asio::awaitable<void> (*)(Agent&, http::Request&, http::Response&);
  using Page = boost::asio::awaitable<void> (*)(http::Request&, http::Response&);
  // The server lets only requests addressed to this machine through to a route; each one that
  // gets there counts as activity before its handler runs.
  auto endpoint = [&agent](Endpoint handle) -> http::Handler {
    return [&agent, handle](http::Request& req, http::Response& res) {
      agent.activity.markActivity();
      return handle(agent, req, res);
    };
  };
  auto page = [&agent](Page handle) -> http::Handler {
    return [&agent, handle](http::Request& req, http::Response& res) {
      agent.activity.markActivity();
      return handle(req, res);
    };
  };
  return {
      {"/", page(handleIndex)},
      {"/app.js", page(handleAppJS)},
      {"/app.css", page(handleAppCSS)},
      {"/health", endpoint(handleHealth)},
      {"/printers", endpoint(handlePrinters)},
      {"/printer-details", endpoint(handlePrinterDetails)},
      {"/print", endpoint(handlePrint)},
      {"/test", endpoint(handleTest)},
      {"/job", endpoint(handleJob)},
      {"/setup", endpoint(handleSetup)},
      {"/setup-script", endpoint(handleSetupScript)},
  };
}

http::Server newServer(Agent& agent) { return http::Server(agentRoutes(agent)); }

}  // namespace qpa
