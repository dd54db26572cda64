// The service commands of the Linux edition and the dispatch between them and running the
// agent: -install makes the agent a hardened systemd service under an unprivileged account in
// the group "lp" and writes the browser policy for its origins (browser_policy_linux.h);
// -stop, -start and -uninstall act on that service; -browser-policy writes the browser policy
// alone.
//
// Every piece reaches the machine through a ServiceSystem, so that tests can run each command
// against a temporary directory and recording fakes instead of the real /etc, /usr/local, the
// browsers' policy directories, the account tools and systemd.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "service/spawn_linux.h"

namespace qpa::service {

inline constexpr std::string_view installPath = "/usr/local/bin/quelvaro-print-agent";
inline constexpr std::string_view unitPath = "/etc/systemd/system/quelvaro-print-agent.service";
inline constexpr std::string_view serviceName = "quelvaro-print-agent";
inline constexpr std::string_view serviceUser = "quelvaro-print";
inline constexpr std::string_view serviceLogDir = "/var/log/quelvaro";
inline constexpr std::string_view serviceGroup = "lp";
inline constexpr std::string_view accountFile = "/etc/passwd";

// How long the service is given to answer after a start, and the pace of the probes.
inline constexpr std::chrono::seconds healthWaitAllowed{20};
inline constexpr std::chrono::milliseconds healthProbePause{500};

// What the dispatch needs from the rest of the program.
struct ServiceHooks {
  std::function<void()> runServer;                        // runs the agent; does not return
  std::function<bool(std::string_view address)> healthy;  // GET http://<address>/health: 200?
};

// Where the commands find and put files. The defaults are the real places; `under` moves them
// all below another root for tests. The unit text always names the real places, since that is
// where systemd runs the service.
struct ServicePaths {
  std::string installPath{service::installPath};
  std::string unitPath{service::unitPath};
  std::string logDir{serviceLogDir};
  std::string accountFile{service::accountFile};
  // Prefixed to the browsers' installation and policy paths; empty for the real ones.
  std::string browserRoot;

  static ServicePaths under(std::string_view root);
};

using ToolArgs = std::vector<std::string>;

// The machine as the service commands see it.
struct ServiceSystem {
  ServicePaths paths;
  std::function<CapturedRun(std::span<const std::string>)> runCaptured;
  std::function<void(std::span<const std::string>)> runIgnored;
  std::function<uid_t()> effectiveUid;
  // The running executable's path as the kernel reports it.
  std::function<base::Result<std::string>()> executablePath;
  // One attempt to change a path's owner, following a link: 0, or the errno of the failure.
  std::function<int(const std::string& path, uid_t, gid_t)> changeOwner;
  std::function<bool(std::string_view address)> healthy;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// The real machine, with `healthy` as the health probe.
ServiceSystem realServiceSystem(std::function<bool(std::string_view)> healthy);

enum class ServiceCommand { none, stop, start, uninstall, install, browserPolicy };

// The first command flag that is set, tested in the order -stop, -start, -uninstall, -install,
// -browser-policy.
ServiceCommand chosenCommand(const base::Options& options);

// How a service command ends: status 0 with the line for standard output, or status 1 with
// the fatal log line.
struct CommandEnd {
  int exitStatus = 0;
  std::string text;
};

// Carries out one service command (not `none`) without ending the process.
CommandEnd runServiceCommand(ServiceCommand command, const base::Options& options,
                             const ServiceSystem& system);

// The dispatch: carries out only the first command flag that is set and ends the process
// (exit 0 after its message on standard output, or a fatal line); with none set, runs the agent.
void osMain(const base::Options& options, const ServiceHooks& hooks);
// The same against another machine; used by osMain and by tests.
void osMainWith(const base::Options& options, const ServiceHooks& hooks, const ServiceSystem& system);

// The pieces of the commands.

// Success when `effectiveUid` is root; otherwise the refusal that the caller ends the process
// with: "root is required to <purpose>: rerun with sudo".
base::Status mustRoot(std::string_view purpose, uid_t effectiveUid);

// The whole unit file text for a service with these flag values.
std::string systemdUnit(std::int64_t port, std::string_view origins, std::string_view device);

// One argument as it must stand on an ExecStart line so that systemd hands the service exactly
// `value` as one word: plain values stay as they are; any other is double-quoted with C escapes,
// "%%" for "%" and "$$" for "$", so that no value can add arguments or unit directives.
std::string execArgument(std::string_view value);

base::Status installSystemd(const base::Options& options, const ServiceSystem& system);
base::Status replaceBinary(const std::string& source, const std::string& target);
base::Status copyFile(const std::string& source, const std::string& target);
base::Status ensureServiceUser(const ServiceSystem& system);
base::Status ensureLogDir(const ServiceSystem& system);
// Probes /health on 127.0.0.1 at `port` until a probe answers 200 or `allowed` has passed.
base::Status waitHealthy(std::chrono::nanoseconds allowed, std::int64_t port,
                   const ServiceSystem& system);

// An account record of the local account file: the ids as the file writes them.
struct AccountRecord {
  std::string uid;
  std::string gid;
};
base::Result<AccountRecord> lookupAccount(const std::string& accountFile, std::string_view name);

// Writes all of `data` to `fd`; `path` names the file in the error.
base::Status writeAll(int fd, std::string_view data, const std::string& path);
// The whole content of a file.
base::Result<std::string> readWholeFile(const std::string& path);

// Removes a file (or an empty directory) the way the uninstall needs it: "remove <path>: ...".
base::Status removePath(const std::string& path);
// The running executable: the target of /proc/self/exe without a " (deleted)" mark.
base::Result<std::string> runningExecutablePath();

}  // namespace qpa::service
