// Getting the agent's listening socket while another copy of the agent may still serve it: stand
// by and take over when that copy goes, but fail at once when a stranger holds the port.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace qpa {

// Binds and listens on "127.0.0.1:<port>" with SO_REUSEADDR; the descriptor of the listening
// socket, or the error in the network library's words ("listen tcp 127.0.0.1:9110: bind:
// address already in use").
base::Result<int> bindLoopback(std::string_view address);

// Whether a copy of the agent answers at `address`: the health probe (service/health_probe.h) with
// its agent check, a GET of /health within 2 s whose body's first JSON value (read from at most
// 4096 bytes) has "status" "ok" and a non-empty "version", whatever the status code.
bool agentServing(std::string_view address);

struct Handover {
  std::function<bool(std::string_view)> agentServingFunc = agentServing;
  std::chrono::milliseconds standbyRetry{10000};
  std::function<void(std::chrono::milliseconds)> pause;  // sleeps when empty
};

// The listening socket for `address`. While another copy of the agent serves it, stands by and
// tries again every `standbyRetry`, logging the standby line on attempts 0, 30, 60, ...; when
// the holder is not the agent, gives back the first bind error at once.
base::Result<int> listenLoopback(std::string_view address, const Handover& handover = {});

}  // namespace qpa
