// The JSON endpoints the web application and the status page call: health, the printer list,
// each printer's identity and status, printing a job, the test ticket, the device check, and the
// (absent) set-up script. A job sent with an Idempotency-Key prints once however often it is
// sent, and /job tells what became of it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent.h"
#include "http/types.h"

namespace qpa {

boost::asio::awaitable<void> handleHealth(Agent& agent, http::Request& req, http::Response& res);
boost::asio::awaitable<void> handlePrinters(Agent& agent, http::Request& req, http::Response& res);
// The printer details: {"printers":[{"commandSet","label","manufacturer","model","name","serial",
// "status"}]}, one object per cached printer in cache order, with null for what the printer does
// not report, and the status last read. Asks for a new reading of any printer whose status is
// older than a second, so a page that polls sees changes. Under the guards of the health endpoint.
boost::asio::awaitable<void> handlePrinterDetails(Agent& agent, http::Request& req,
                                                  http::Response& res);
boost::asio::awaitable<void> handlePrint(Agent& agent, http::Request& req, http::Response& res);
boost::asio::awaitable<void> handleTest(Agent& agent, http::Request& req, http::Response& res);
// What became of the job of the request's Idempotency-Key: {"state":"unknown"}, "queued",
// "printing", "printed", or {"error":"...","state":"failed"}. It prints nothing, and has the
// guards of /print.
boost::asio::awaitable<void> handleJob(Agent& agent, http::Request& req, http::Response& res);
boost::asio::awaitable<void> handleSetup(Agent& agent, http::Request& req, http::Response& res);
boost::asio::awaitable<void> handleSetupScript(Agent& agent, http::Request& req,
                                               http::Response& res);

}  // namespace qpa
