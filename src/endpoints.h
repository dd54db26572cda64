// The JSON endpoints the web application and the status page call: health, the printer list,
// printing a job, the test ticket, the device check, and the (absent) set-up script.
#pragma once

#include "agent.h"
#include "http_types.h"

#include <boost/asio/awaitable.hpp>

boost::asio::awaitable<void> handleHealth(Agent& agent, http::Request& req, http::Response& res);
boost::asio::awaitable<void> handlePrinters(Agent& agent, http::Request& req, http::Response& res);
boost::asio::awaitable<void> handlePrint(Agent& agent, http::Request& req, http::Response& res);
boost::asio::awaitable<void> handleTest(Agent& agent, http::Request& req, http::Response& res);
boost::asio::awaitable<void> handleSetup(Agent& agent, http::Request& req, http::Response& res);
boost::asio::awaitable<void> handleSetupScript(Agent& agent, http::Request& req, http::Response& res);
