// The JSON endpoints the web application and the status page call: health, the printer list,
// printing a job, the test ticket, the device check, and the (absent) set-up script. A job sent
// with an Idempotency-Key prints once however often it is sent, and /job tells what became of
// it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent.h"
#include "http_types.h"

boost::asio::awaitable<void> handleHealth(Agent& agent, http::Request& req, http::Response& res);
boost::asio::awaitable<void> handlePrinters(Agent& agent, http::Request& req, http::Response& res);
boost::asio::awaitable<void> handlePrint(Agent& agent, http::Request& req, http::Response& res);
boost::asio::awaitable<void> handleTest(Agent& agent, http::Request& req, http::Response& res);
// What became of the job of the request's Idempotency-Key: {"state":"unknown"}, "queued",
// "printing", "printed", or {"error":"...","state":"failed"}. It prints nothing, and has the
// guards of /print.
boost::asio::awaitable<void> handleJob(Agent& agent, http::Request& req, http::Response& res);
boost::asio::awaitable<void> handleSetup(Agent& agent, http::Request& req, http::Response& res);
boost::asio::awaitable<void> handleSetupScript(Agent& agent, http::Request& req,
                                               http::Response& res);
