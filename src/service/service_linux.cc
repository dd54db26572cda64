/*
 * Carries out the service commands against a ServiceSystem. runServiceCommand picks stop, start,
 * uninstall, install or browser-policy; each first demands an effective uid of 0 and returns a
 * CommandEnd holding an exit status and the text to show. Installing copies the executable into
 * place, makes the account, group and log directory, writes the systemd unit, then reloads,
 * enables and restarts the service. It waits for the service to answer on its port and only then
 * writes the browser policy. Every outside effect goes through the ServiceSystem's tools, paths
 * and clock.
 */
#include "service/service_linux.h"

#include <fmt/format.h>

#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "base/make_directories.h"
#include "service/browser_policy_linux.h"

namespace qpa::service {

namespace {

constexpr std::string_view purposeInstall = "install the service";
constexpr std::string_view purposeStop = "stop the service";
constexpr std::string_view purposeStart = "start the service";
constexpr std::string_view purposeRemove = "remove the service";
constexpr std::string_view purposeBrowserPolicy = "write the browser policy";

constexpr std::string_view stoppedMessage =
    "Quelvaro Print Agent stopped. It will stay stopped, including after a reboot, until you run "
    "it again with -start.";
constexpr std::string_view startedMessage =
    "Quelvaro Print Agent started, and it starts again on boot.";

std::string installedMessage() {
  return fmt::format(
      "Installed and started as the unprivileged {} account. It starts on boot; check with: "
      "systemctl status quelvaro-print-agent",
      serviceUser);
}

std::string removedMessage(std::string_view logDir) {
  return fmt::format(
      "Quelvaro Print Agent service removed. The {} account and {} were left in place; remove "
      "them by hand if you want them gone.",
      serviceUser, logDir);
}

// policyOrigins is run again here to tell the two empty outcomes apart: no usable origin at all,
// or origins but no browser found.
std::string policyMessage(const base::Options& options, const BrowserPolicyReport& report) {
  if (policyOrigins(options.origin).origins.empty()) {
    return "No http or https origin is allowed (-origin), so no browser policy was written.";
  }
  if (report.covered.empty()) {
    return "No browser with a policy for this was found (Google Chrome, Chromium, Microsoft "
           "Edge, Brave, Firefox), so none was written. Run -browser-policy again after "
           "installing one.";
  }
  std::string names;
  // The names are joined by ", " in the order runPolicy handled the browsers.
  for (const std::string& name : report.covered) names += (names.empty() ? "" : ", ") + name;
  return fmt::format(
      "Browser policy written for {}: pages of the allowed origins reach the agent without a "
      "permission prompt. A browser that is running may need a restart to apply it.",
      names);
}

// The failures are joined by "; " into one message.
std::string policyFailures(const BrowserPolicyReport& report) {
  std::string text;
  for (const base::Error& failure : report.failures) {
    text += (text.empty() ? "" : "; ") + failure.message();
  }
  return text;
}

// A failed tool run as a step reports it: the step, the tool's failure, its captured output.
base::Error toolFailure(std::string_view step, const CapturedRun& run) {
  // The message reads like "enable service: <tool error>: <output>", and the tool's error is kept
  // as the cause.
  return base::Error(fmt::format("{}: {}: {}", step, run.outcome.error().message(), run.output),
                     run.outcome.error());
}

}  // namespace

// Only the effective uid counts. Anything but 0 fails with a message that names the purpose, e.g.
// "root is required to stop the service: rerun with sudo".
base::Status mustRoot(std::string_view purpose, uid_t effectiveUid) {
  if (effectiveUid == 0) return {};
  return base::fail(fmt::format("root is required to {}: rerun with sudo", purpose));
}

base::Status replaceBinary(const std::string& source, const std::string& target) {
  // The copy goes to "<target>.new" with mode 0755 first, so a failed copy leaves the target as it
  // was.
  const std::string temporary = target + ".new";
  if (base::Status copied = base::copyFile(source, temporary, 0755); !copied) return copied;
  // The rename swaps the file in one step, so a running service keeps its old executable.
  return base::renameOver(temporary, target);
}

base::Status ensureServiceUser(const ServiceSystem& system) {
  const std::string user(serviceUser);
  const std::string group(serviceGroup);
  // A failure here shows up below, when the account cannot be put into the group.
  system.runIgnored(ToolArgs{"groupadd", "-f", group});

  // useradd runs only when the lookup fails. That includes a read error on the account file, not
  // only an account with no record.
  if (!lookupAccount(system.paths.accountFile, serviceUser)) {
    CapturedRun created =
        system.runCaptured(ToolArgs{"useradd", "--system", "--no-create-home", "--shell",
                                    "/usr/sbin/nologin", "--groups", group, user});
    if (!created.outcome) {
      return base::fail(toolFailure(fmt::format("create {} account", serviceUser), created));
    }
  }
  // An account made earlier by someone else may lack the group.
  CapturedRun added = system.runCaptured(ToolArgs{"usermod", "-aG", group, user});
  if (!added.outcome) {
    return base::fail(
        toolFailure(fmt::format("add {} to {} group", serviceUser, serviceGroup), added));
  }
  return {};
}

base::Status ensureLogDir(const ServiceSystem& system) {
  const std::string& dir = system.paths.logDir;
  // The account must exist by now, which is why installSystemd calls ensureServiceUser first. Its
  // ids are read from the account file and checked as chown numbers before setOwner.
  if (base::Status made = base::makeDirectories(dir, 0755); !made) return made;
  base::Result<AccountRecord> account = lookupAccount(system.paths.accountFile, serviceUser);
  if (!account) {
    return base::fail(base::Error(
        fmt::format("look up {}: {}", serviceUser, account.error().message()), account.error()));
  }
  base::Result<unsigned> uid = accountId(account->uid, "user");
  if (!uid) return base::fail(uid.error());
  base::Result<unsigned> gid = accountId(account->gid, "group");
  if (!gid) return base::fail(gid.error());
  return setOwner(system, dir, *uid, *gid);
}

base::Status waitHealthy(std::chrono::nanoseconds allowed, std::int64_t port,
                         const ServiceSystem& system) {
  // Probes go to the loopback address only.
  const std::string address = fmt::format("127.0.0.1:{}", port);
  // Worked through with assumed numbers: if allowed is 10 s and each failed round of probe and
  // healthProbePause takes 1 s, probes go out from 0 to 9 s and the check at 10 s gives up.
  const auto deadline = system.now() + allowed;
  for (;;) {
    // Tested only before a probe: a probe sent just in time may still succeed.
    if (!(system.now() < deadline)) {
      return base::fail(fmt::format(
          "the agent was installed but did not answer on port {}; another program may be using "
          "that port",
          port));
    }
    if (system.healthy(address)) return {};
    system.sleep(healthProbePause);
  }
}

base::Status installSystemd(const base::Options& options, const ServiceSystem& system) {
  // A unit whose port cannot be bound would have systemd restart the service every 5 seconds
  // for ever: refused before anything is written.
  if (options.port < minServicePort || options.port > maxServicePort) {
    return base::fail(fmt::format(
        "-port {} is not a port the service can listen on (it must be {} to {}); nothing was "
        "installed",
        options.port, minServicePort, maxServicePort));
  }
  const ServicePaths& paths = system.paths;
  base::Result<std::string> executable = system.executablePath();
  if (!executable) return base::fail(executable.error());
  // When the running executable already is installPath, it is not copied over itself.
  if (*executable != paths.installPath) {
    if (base::Status placed = replaceBinary(*executable, paths.installPath); !placed) {
      return base::fail(
          base::Error(fmt::format("copy to {}: {}", paths.installPath, placed.error().message()),
                      placed.error()));
    }
  }
  // The order matters: the log directory needs the account, and the unit is written before
  // daemon-reload so that systemd reads the new one.
  if (base::Status user = ensureServiceUser(system); !user) return user;
  if (base::Status logDir = ensureLogDir(system); !logDir) return logDir;
  if (base::Status unit = base::writeWholeFile(
          paths.unitPath, systemdUnit(options.port, options.origin, options.device), 0644);
      !unit) {
    return unit;
  }

  const std::string name(serviceName);
  // Each systemctl failure ends the install with that step's name and output, and the steps
  // already done stay done.
  CapturedRun reloaded = system.runCaptured(ToolArgs{"systemctl", "daemon-reload"});
  if (!reloaded.outcome) return base::fail(toolFailure("daemon-reload", reloaded));
  CapturedRun enabled = system.runCaptured(ToolArgs{"systemctl", "enable", name});
  if (!enabled.outcome) return base::fail(toolFailure("enable service", enabled));
  // A restart, not a start: a service already running picks up the new executable and unit.
  CapturedRun restarted = system.runCaptured(ToolArgs{"systemctl", "restart", name});
  if (!restarted.outcome) return base::fail(toolFailure("start service", restarted));
  // The install reports success only once something answers on options.port within
  // healthWaitAllowed.
  return waitHealthy(healthWaitAllowed, options.port, system);
}

namespace {

// A status of 1 makes osMainWith pass the text to base::fatal.
CommandEnd fatalEnd(std::string text) { return CommandEnd{1, std::move(text)}; }

CommandEnd stopService(const ServiceSystem& system) {
  if (base::Status root = mustRoot(purposeStop, system.effectiveUid()); !root) {
    return fatalEnd(root.error().message());
  }
  CapturedRun run =
      system.runCaptured(ToolArgs{"systemctl", "disable", "--now", std::string(serviceName)});
  if (!run.outcome) return fatalEnd(toolFailure("stop failed", run).message());
  return CommandEnd{0, std::string(stoppedMessage)};
}

CommandEnd startService(const base::Options& options, const ServiceSystem& system) {
  if (base::Status root = mustRoot(purposeStart, system.effectiveUid()); !root) {
    return fatalEnd(root.error().message());
  }
  CapturedRun run =
      system.runCaptured(ToolArgs{"systemctl", "enable", "--now", std::string(serviceName)});
  if (!run.outcome) return fatalEnd(toolFailure("start failed", run).message());
  if (base::Status answering = waitHealthy(healthWaitAllowed, options.port, system); !answering) {
    return fatalEnd(fmt::format("start failed: {}", answering.error().message()));
  }
  return CommandEnd{0, std::string(startedMessage)};
}

CommandEnd uninstallService(const ServiceSystem& system) {
  if (base::Status root = mustRoot(purposeRemove, system.effectiveUid()); !root) {
    return fatalEnd(root.error().message());
  }
  // Every step runs whatever happened in the one before: uninstalling never fails.
  system.runIgnored(ToolArgs{"systemctl", "disable", "--now", std::string(serviceName)});
  (void)base::removePath(system.paths.unitPath);
  system.runIgnored(ToolArgs{"systemctl", "daemon-reload"});
  // An executable already gone is no failure; any other removal error is only logged.
  if (base::Status removed = base::removePath(system.paths.installPath);
      !removed && removed.error().sysErrno() != ENOENT) {
    base::logLine("could not remove {}: {}", system.paths.installPath, removed.error().message());
  }
  // Browser policy is taken from every browser, found or not. Failures are only logged, and the
  // command still ends with status 0.
  for (const base::Error& failure : removeBrowserPolicy(system).failures) {
    base::logLine("could not remove the browser policy: {}", failure.message());
  }
  return CommandEnd{0, removedMessage(system.paths.logDir)};
}

CommandEnd installService(const base::Options& options, const ServiceSystem& system) {
  if (base::Status root = mustRoot(purposeInstall, system.effectiveUid()); !root) {
    return fatalEnd(root.error().message());
  }
  if (base::Status installed = installSystemd(options, system); !installed) {
    return fatalEnd(fmt::format("install failed: {}", installed.error().message()));
  }
  // After the service answers: a policy problem leaves a working agent that only some
  // browsers may reach without a prompt, which the administrator has to hear about.
  if (!options.noBrowserPolicy) {
    // Policy goes in for the same -origin value the unit was written with. A failure for any
    // browser ends the run with status 1, while the service stays installed and running.
    BrowserPolicyReport report = applyBrowserPolicy(options.origin, system);
    if (!report.failures.empty()) {
      return fatalEnd(fmt::format(
          "installed and started, but the browser policy was not written for every browser: {}",
          policyFailures(report)));
    }
  }
  return CommandEnd{0, installedMessage()};
}

// Runs only the browser policy step; the service itself is not touched.
CommandEnd writeBrowserPolicy(const base::Options& options, const ServiceSystem& system) {
  if (base::Status root = mustRoot(purposeBrowserPolicy, system.effectiveUid()); !root) {
    return fatalEnd(root.error().message());
  }
  BrowserPolicyReport report = applyBrowserPolicy(options.origin, system);
  if (!report.failures.empty()) {
    return fatalEnd(fmt::format("browser policy failed: {}", policyFailures(report)));
  }
  return CommandEnd{0, policyMessage(options, report)};
}

}  // namespace

CommandEnd runServiceCommand(ServiceCommand command, const base::Options& options,
                             const ServiceSystem& system) {
  switch (command) {
    case ServiceCommand::stop:
      return stopService(system);
    case ServiceCommand::start:
      return startService(options, system);
    case ServiceCommand::uninstall:
      return uninstallService(system);
    case ServiceCommand::install:
      return installService(options, system);
    case ServiceCommand::browserPolicy:
      return writeBrowserPolicy(options, system);
    // none names no command and yields a default CommandEnd. osMainWith runs the agent instead of
    // calling this with none.
    case ServiceCommand::none:
      break;
  }
  return CommandEnd{};
}

}  // namespace qpa::service
