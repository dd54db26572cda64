/*
 * Opens a listening IPv4 TCP socket on a "host:port" address and returns its descriptor. When the
 * bind fails while another agent answers a health probe on that address, listenLoopback stands by
 * and retries until that copy stops. Handover supplies the probe, an optional pause function and
 * the retry interval.
 */
#include "handover.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <thread>

#include "base/file_descriptor.h"
#include "base/log.h"
#include "http/loopback.h"
#include "service/health_probe.h"

namespace qpa {

namespace {

// The standby message is logged on attempts 0, 30, 60 and so on, once per 30 retries.
constexpr int standbyLogPeriod = 30;

}  // namespace

base::Result<int> bindLoopback(std::string_view address) {
  auto parts = http::splitHostPort(address);
  std::int64_t port = -1;
  if (parts) {
    auto [end, err] =
        std::from_chars(parts->port.data(), parts->port.data() + parts->port.size(), port);
    if (err != std::errc() || end != parts->port.data() + parts->port.size()) port = -1;
  }
  if (!parts || port < 0 || port > 65535) {
    return base::fail("listen tcp: address " + std::string(address) + ": invalid port");
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  // The host must be an IPv4 literal, since inet_pton refuses a name such as "localhost".
  if (inet_pton(AF_INET, std::string(parts->host).c_str(), &sa.sin_addr) != 1) {
    return base::fail("listen tcp: address " + std::string(address) + ": no suitable address");
  }
  std::string prefix = "listen tcp " + std::string(address) + ": ";
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // errno copied at once: building the message may change it.
  auto failure = [&](std::string_view call) {
    const int err = errno;
    return base::fail(
        base::Error::system(prefix + std::string(call) + ": " + base::sysReason(err), err));
  };
  if (!fd) return failure("socket");
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return failure("bind");
  }
  if (listen(fd.get(), SOMAXCONN) != 0) {
    return failure("listen");
  }
  // Release hands ownership of the descriptor to the caller, so UniqueFd does not close it.
  return fd.release();
}

bool agentServing(std::string_view address) {
  return service::probeHealth(address, service::HealthCheck::agentReply);
}

base::Result<int> listenLoopback(std::string_view address, const Handover& handover) {
  bool stoodBy = false;
  for (long attempt = 0;; ++attempt) {
    auto fd = bindLoopback(address);
    if (fd) {
      if (stoodBy) base::logLine("the other copy stopped; serving on {}", address);
      return fd;
    }
    // When nothing answers, the bind is tried once more; if it fails again, the first error is
    // returned.
    if (!handover.agentServingFunc(address)) {
      auto again = bindLoopback(address);
      if (!again) return fd;  // the first error
      base::logLine("the other copy stopped; serving on {}", address);
      return again;
    }
    if (attempt % standbyLogPeriod == 0) {
      base::logLine("another copy of the agent is already serving {} for this machine, standing by",
                    address);
    }
    // The loop has no limit: it waits as long as the other copy answers.
    if (handover.pause) {
      handover.pause(handover.standbyRetry);
    } else {
      std::this_thread::sleep_for(handover.standbyRetry);
    }
    stoodBy = true;
  }
}

}  // namespace qpa
