// The running agent: the state its requests and its refresher share, and its HTTP routes.
#pragma once

#include "base/activity.h"
#include "base/options.h"
#include "http/server.h"
#include "job_keys.h"
#include "origin_policy.h"
#include "printer/cache.h"
#include "printer/job_budget.h"
#include "printer/print_linux.h"
#include "printer/queue.h"

namespace qpa {

struct Agent {
  explicit Agent(const base::Options& options);

  const base::Options& options;
  base::ActivityRecord activity;
  printer::PrinterAccess printers;
  printer::PrintQueue queue;
  printer::JobBudget budget;  // the bytes that queued and printing jobs may hold
  printer::PrinterCache cache;
  OriginPolicy origins;
  JobKeys jobKeys;
};

// The route table; each route marks activity, then runs its handler.
std::vector<http::Route> agentRoutes(Agent& agent);

// The HTTP server with the agent's routes and the standard limits, not yet serving.
http::Server newServer(Agent& agent);

}  // namespace qpa
