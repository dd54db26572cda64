// The service commands of the Linux edition: -install makes the agent a hardened systemd service
// under an unprivileged account in the group "lp" and writes the browser policy for its origins
// (browser_policy_linux.h); -stop, -start and -uninstall act on that service; -browser-policy
// writes the browser policy alone. Each command reaches the machine through a ServiceSystem
// (service_system_linux.h) and ends in a CommandEnd; ending the process is the dispatch's
// (dispatch_linux.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/options.h"
#include "service/service_system_linux.h"

namespace qpa::service {

// How long the service is given to answer after a start, and the pace of the probes.
inline constexpr std::chrono::seconds healthWaitAllowed{20};
inline constexpr std::chrono::milliseconds healthProbePause{500};

// The ports a service can listen on; -install refuses any other -port value.
inline constexpr std::int64_t minServicePort = 1;
inline constexpr std::int64_t maxServicePort = 65535;

enum class ServiceCommand { none, stop, start, uninstall, install, browserPolicy };

// How a service command ends: status 0 with the line for standard output, or status 1 with
// the fatal log line.
struct CommandEnd {
  int exitStatus = 0;
  std::string text;
};

// Carries out one service command (not `none`) without ending the process.
CommandEnd runServiceCommand(ServiceCommand command, const base::Options& options,
                             const ServiceSystem& system);

// The pieces of the commands.

// Success when `effectiveUid` is root; otherwise the refusal that the caller ends the process
// with: "root is required to <purpose>: rerun with sudo".
base::Status mustRoot(std::string_view purpose, uid_t effectiveUid);

// Places the executable, the account, the log directory and the unit, then enables and restarts
// the service and waits for it to answer; refuses a -port outside minServicePort to
// maxServicePort before any of that.
base::Status installSystemd(const base::Options& options, const ServiceSystem& system);
// Puts a copy of `source` at `target` through "<target>.new" and a rename; the temporary file
// stays when the copy fails, and goes when the rename does.
base::Status replaceBinary(const std::string& source, const std::string& target);
base::Status ensureServiceUser(const ServiceSystem& system);
base::Status ensureLogDir(const ServiceSystem& system);
// Probes /health on 127.0.0.1 at `port` until a probe answers 200 or `allowed` has passed.
base::Status waitHealthy(std::chrono::nanoseconds allowed, std::int64_t port,
                         const ServiceSystem& system);

}  // namespace qpa::service
