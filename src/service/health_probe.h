// The one probe of an agent's /health route on this machine: a GET of
// "http://<address>/health" that must finish (connecting, sending, and receiving the header and at
// most the first 4096 bytes of the body) within 2 seconds. What counts as an answer is the
// caller's to choose, because the two callers ask different questions (see HealthCheck).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace qpa::service {

inline constexpr std::chrono::milliseconds probeTimeout{2000};
inline constexpr std::size_t probeBodyLimit = 4096;

enum class HealthCheck {
  // Status 200, whatever the body. The wait after installing or starting the service asks only
  // whether something answers on the port: any program that answers 200 there, another copy of
  // the agent included, satisfies it.
  statusOk,
  // The body's first JSON value, complete within the body limit, is an object whose "status" is
  // "ok" and whose "version" is a string that is not empty (keys matched exactly, or else without
  // regard to letter case), whatever the status code. The hand-over at start asks whether the
  // holder of the port is a copy of the agent, which a stranger answering 200 is not.
  agentReply,
};

// One probe; false on every failure (refused, timed out, not HTTP, or not the answer `check`
// asks for).
bool probeHealth(std::string_view address, HealthCheck check);

}  // namespace qpa::service
