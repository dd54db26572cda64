// The running agent: the state its requests and its refresher share, and its HTTP routes.
#pragma once

#include "activity.h"
#include "http_server.h"
#include "job_budget.h"
#include "job_keys.h"
#include "options.h"
#include "origin_policy.h"
#include "print_linux.h"
#include "print_queue.h"
#include "printer_cache.h"

struct Agent {
  explicit Agent(const Options& options);

  const Options& options;
  ActivityRecord activity;
  PrinterAccess printers;
  PrintQueue queue;
  JobBudget budget;  // the bytes that queued and printing jobs may hold
  PrinterCache cache;
  OriginPolicy origins;
  JobKeys jobKeys;
};

// The route table, each route behind the loopback guard.
std::vector<http::Route> agentRoutes(Agent& agent);

// The HTTP server with the agent's routes and the standard limits, not yet serving.
http::Server newServer(Agent& agent);
