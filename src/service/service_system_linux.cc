/*
 * Gives the service commands the real machine. realServiceSystem binds each ServiceSystem hook to
 * this process's tools, system calls, health probe and steady clock, and ServicePaths::under moves
 * the file places below a test root. setOwner retries an ownership change that a signal
 * interrupted, and runningExecutablePath reads the kernel's link to the running program.
 */
#include "service/service_system_linux.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "service/health_probe.h"

namespace qpa::service {

// The root is put in front of each default as plain text, so root "/tmp/t" makes installPath
// "/tmp/t/usr/local/bin/quelvaro-print-agent"; browserRoot, empty by default, becomes the root
// itself.
ServicePaths ServicePaths::under(std::string_view root) {
  ServicePaths paths;
  std::string prefix(root);
  paths.installPath = prefix + paths.installPath;
  paths.unitPath = prefix + paths.unitPath;
  paths.logDir = prefix + paths.logDir;
  paths.accountFile = prefix + paths.accountFile;
  paths.browserRoot = prefix;
  return paths;
}

ServiceSystem realServiceSystem() {
  ServiceSystem system;
  system.runCaptured = [](std::span<const std::string> argv) { return runCaptured(argv); };
  system.runIgnored = [](std::span<const std::string> argv) { runIgnored(argv); };
  system.effectiveUid = [] { return ::geteuid(); };
  system.executablePath = [] { return runningExecutablePath(); };
  system.changeOwner = [](const std::string& path, uid_t uid, gid_t gid) -> base::Status {
    if (::chown(path.c_str(), uid, gid) == 0) return {};
    return base::fail(base::sysError("chown", path, errno));
  };
  system.healthy = [](std::string_view address) {
    return probeHealth(address, HealthCheck::statusOk);
  };
  system.now = [] { return std::chrono::steady_clock::now(); };
  system.sleep = [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); };
  return system;
}

base::Status setOwner(const ServiceSystem& system, const std::string& path, uid_t uid, gid_t gid) {
  for (;;) {
    base::Status changed = system.changeOwner(path, uid, gid);
    // Success and every error other than EINTR end the loop; only an interrupted attempt is tried
    // again.
    if (changed || changed.error().sysErrno() != EINTR) return changed;
  }
}

base::Result<std::string> runningExecutablePath() {
  constexpr std::string_view link = "/proc/self/exe";
  std::string target;
  // readlink neither terminates the text nor reports truncation, so a result that fills the buffer
  // is retried with twice the room: a 300-byte target fills all 256 bytes, then reads whole into
  // 512.
  for (size_t size = 256;; size *= 2) {
    target.resize(size);
    ssize_t n = ::readlink(link.data(), target.data(), size);
    if (n < 0) return base::fail(base::sysError("readlink", link, errno));
    if (static_cast<size_t>(n) < size) {
      target.resize(static_cast<size_t>(n));
      break;
    }
  }
  // The kernel adds this mark when the file has been removed or replaced since the process
  // started.
  constexpr std::string_view deleted = " (deleted)";
  if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
  return target;
}

}  // namespace qpa::service
