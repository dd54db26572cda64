// The machine as the service commands see it. Every piece of the machine that a command reaches
// (the places of its files, the system tools, the user it runs as, file owners, the health
// probe, the clock) goes through a ServiceSystem, so that tests can run each command against a
// temporary directory and recording fakes instead of the real /etc, /usr/local, the browsers'
// policy directories, the account tools and systemd.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/account.h"
#include "service/spawn_linux.h"
#include "service/systemd_unit.h"

namespace qpa::service {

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

struct ServiceSystem {
  ServicePaths paths;
  std::function<CapturedRun(std::span<const std::string>)> runCaptured;
  std::function<void(std::span<const std::string>)> runIgnored;
  std::function<uid_t()> effectiveUid;
  // The running executable's path as the kernel reports it.
  std::function<base::Result<std::string>()> executablePath;
  // One attempt to change a path's owner, following a link; a failure is the system's error
  // ("chown <path>: <reason>"), an interruption included.
  std::function<base::Status(const std::string& path, uid_t, gid_t)> changeOwner;
  // One probe: does something answer status 200 on /health at the address?
  std::function<bool(std::string_view address)> healthy;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// The real machine.
ServiceSystem realServiceSystem();

// Changes the owner of `path` through system.changeOwner, trying again for as long as a signal
// interrupts the attempt.
base::Status setOwner(const ServiceSystem& system, const std::string& path, uid_t uid, gid_t gid);

// The running executable: the target of /proc/self/exe without a " (deleted)" mark.
base::Result<std::string> runningExecutablePath();

}  // namespace qpa::service
