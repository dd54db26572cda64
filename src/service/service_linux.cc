#include "service/service_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <thread>

#include "service/browser_policy_linux.h"
#include "base/log.h"
#include "base/make_directories.h"
#include "base/quote.h"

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
  for (const std::string& name : report.covered) names += (names.empty() ? "" : ", ") + name;
  return fmt::format(
      "Browser policy written for {}: pages of the allowed origins reach the agent without a "
      "permission prompt. A browser that is running may need a restart to apply it.",
      names);
}

std::string policyFailures(const BrowserPolicyReport& report) {
  std::string text;
  for (const base::Error& failure : report.failures) {
    text += (text.empty() ? "" : "; ") + failure.message();
  }
  return text;
}

// A failed tool run as a step reports it: the step, the tool's failure, its captured output.
base::Error toolFailure(std::string_view step, const CapturedRun& run) {
  return base::Error(fmt::format("{}: {}: {}", step, run.outcome.error().message(), run.output),
               run.outcome.error());
}

base::Status copyBytes(int in, const std::string& source, int out, const std::string& target) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError("read", source, errno));
    if (n == 0) return {};
    if (base::Status written = writeAll(out, std::string_view(buffer, static_cast<size_t>(n)), target);
        !written) {
      return written;
    }
  }
}

// Writes `text` as the whole content of `path`, creating it with `mode` when missing.
base::Status writeFile(const std::string& path, std::string_view text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::fail(base::sysError("open", path, errno));
  base::Status written = writeAll(fd, text, path);
  if (::close(fd) != 0 && written) return base::fail(base::sysError("close", path, errno));
  return written;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// An id of the account file as a number that chown takes: decimal, and never the all-ones
// value, which chown reads as "leave unchanged".
base::Result<unsigned> parseId(std::string_view text, std::string_view which) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return base::fail(fmt::format("parse {} id {}: not a decimal number", which, base::quote(text)));
  }
  if (ec == std::errc::result_out_of_range || value == std::numeric_limits<unsigned>::max()) {
    return base::fail(fmt::format("parse {} id {}: out of range", which, base::quote(text)));
  }
  return value;
}

// Plain argument characters: none of them means anything to systemd's command-line parsing,
// specifier expansion or variable substitution.
bool isPlainArgumentChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_./:,=+@[]").find(c) != std::string_view::npos;
}

}  // namespace

base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError("write", path, errno));
    if (n == 0) return base::fail(base::sysError("write", path, EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::sysError("open", path, errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::fail(base::sysError("read", path, err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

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

ServiceSystem realServiceSystem(std::function<bool(std::string_view)> healthy) {
  ServiceSystem system;
  system.runCaptured = [](std::span<const std::string> argv) { return runCaptured(argv); };
  system.runIgnored = [](std::span<const std::string> argv) { runIgnored(argv); };
  system.effectiveUid = [] { return ::geteuid(); };
  system.executablePath = [] { return runningExecutablePath(); };
  system.changeOwner = [](const std::string& path, uid_t uid, gid_t gid) {
    return ::chown(path.c_str(), uid, gid) == 0 ? 0 : errno;
  };
  system.healthy = std::move(healthy);
  system.now = [] { return std::chrono::steady_clock::now(); };
  system.sleep = [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); };
  return system;
}

ServiceCommand chosenCommand(const base::Options& options) {
  if (options.stop) return ServiceCommand::stop;
  if (options.start) return ServiceCommand::start;
  if (options.uninstall) return ServiceCommand::uninstall;
  if (options.install) return ServiceCommand::install;
  if (options.browserPolicy) return ServiceCommand::browserPolicy;
  return ServiceCommand::none;
}

base::Status mustRoot(std::string_view purpose, uid_t effectiveUid) {
  if (effectiveUid == 0) return {};
  return base::fail(fmt::format("root is required to {}: rerun with sudo", purpose));
}

std::string execArgument(std::string_view value) {
  if (!value.empty() && std::ranges::all_of(value, isPlainArgumentChar)) return std::string(value);
  std::string quoted = "\"";
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\r':
        quoted += "\\r";
        break;
      // Specifiers are expanded after unquoting, and variables when the command starts.
      case '%':
        quoted += "%%";
        break;
      case '$':
        quoted += "$$";
        break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          quoted += fmt::format("\\x{:02x}", byte);
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

std::string systemdUnit(std::int64_t port, std::string_view origins, std::string_view device) {
  std::string command = fmt::format("{} -port {} -origin {} -logdir {}", installPath, port,
                                    execArgument(origins), execArgument(serviceLogDir));
  if (!device.empty()) command += " -device " + execArgument(device);

  std::string unit =
      "[Unit]\n"
      "Description=Quelvaro Print Agent\n"
      "After=network.target\n"
      "\n"
      "[Service]\n";
  unit += "ExecStart=" + command + "\n";
  unit +=
      "Restart=always\n"
      "RestartSec=5\n"
      "\n";
  unit += fmt::format("User={}\nGroup={}\n", serviceUser, serviceGroup);
  unit +=
      "\n"
      "NoNewPrivileges=yes\n"
      "CapabilityBoundingSet=\n"
      "AmbientCapabilities=\n"
      "ProtectSystem=strict\n"
      "ProtectHome=yes\n";
  unit += fmt::format("ReadWritePaths={}\n", serviceLogDir);
  unit +=
      "PrivateTmp=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallErrorNumber=EPERM\n"
      "DevicePolicy=closed\n"
      "DeviceAllow=/dev/usb/lp0 rw\n"
      "DeviceAllow=/dev/usb/lp1 rw\n"
      "DeviceAllow=/dev/usb/lp2 rw\n"
      "DeviceAllow=/dev/usb/lp3 rw\n"
      // A path grant is resolved when the service starts, so a printer plugged in later would
      // be refused; the USB character-device class is granted whether a node exists or not.
      "DeviceAllow=char-usb rw\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return unit;
}

base::Result<std::string> runningExecutablePath() {
  constexpr std::string_view link = "/proc/self/exe";
  std::string target;
  for (size_t size = 256;; size *= 2) {
    target.resize(size);
    ssize_t n = ::readlink(link.data(), target.data(), size);
    if (n < 0) return base::fail(base::sysError("readlink", link, errno));
    if (static_cast<size_t>(n) < size) {
      target.resize(static_cast<size_t>(n));
      break;
    }
  }
  constexpr std::string_view deleted = " (deleted)";
  if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
  return target;
}

base::Status copyFile(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::fail(base::sysError("open", source, errno));
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return base::fail(base::sysError("open", target, err));
  }
  if (base::Status copied = copyBytes(in, source, out, target); !copied) {
    ::close(out);
    ::close(in);
    return copied;
  }
  // A target that fails to close may not hold all the bytes: that is a failed copy.
  int closed = ::close(out);
  int err = errno;
  ::close(in);
  if (closed != 0) return base::fail(base::sysError("close", target, err));
  return {};
}

base::Status replaceBinary(const std::string& source, const std::string& target) {
  std::string temporary = target + ".new";
  if (base::Status copied = copyFile(source, temporary); !copied) return copied;
  // The rename swaps the file in one step, so a running service keeps its old executable.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int err = errno;
    (void)::unlink(temporary.c_str());
    return base::fail(
        base::Error::system(fmt::format("rename {} {}: {}", temporary, target, base::sysReason(err)), err));
  }
  return {};
}

base::Result<AccountRecord> lookupAccount(const std::string& accountFile, std::string_view name) {
  base::Result<std::string> text = readWholeFile(accountFile);
  if (!text) return base::fail(text.error());
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    std::string_view line = trimBlanks(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    // name:password:uid:gid:gecos:home:shell
    if (std::ranges::count(line, ':') < 6) continue;
    std::string_view fields[4];
    for (std::string_view& field : fields) {
      size_t colon = line.find(':');
      field = line.substr(0, colon);
      line.remove_prefix(colon + 1);
    }
    if (fields[0] != name) continue;
    return AccountRecord{std::string(fields[2]), std::string(fields[3])};
  }
  return base::fail(fmt::format("unknown user {}", name));
}

base::Status ensureServiceUser(const ServiceSystem& system) {
  const std::string user(serviceUser);
  const std::string group(serviceGroup);
  // A failure here shows up below, when the account cannot be put into the group.
  system.runIgnored(ToolArgs{"groupadd", "-f", group});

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
    return base::fail(toolFailure(fmt::format("add {} to {} group", serviceUser, serviceGroup), added));
  }
  return {};
}

base::Status ensureLogDir(const ServiceSystem& system) {
  const std::string& dir = system.paths.logDir;
  if (base::Status made = base::makeDirectories(dir, 0755); !made) return made;
  base::Result<AccountRecord> account = lookupAccount(system.paths.accountFile, serviceUser);
  if (!account) {
    return base::fail(base::Error(fmt::format("look up {}: {}", serviceUser, account.error().message()),
                      account.error()));
  }
  base::Result<unsigned> uid = parseId(account->uid, "user");
  if (!uid) return base::fail(uid.error());
  base::Result<unsigned> gid = parseId(account->gid, "group");
  if (!gid) return base::fail(gid.error());
  for (;;) {
    int err = system.changeOwner(dir, *uid, *gid);
    if (err == 0) return {};
    if (err != EINTR) return base::fail(base::sysError("chown", dir, err));
  }
}

base::Status waitHealthy(std::chrono::nanoseconds allowed, std::int64_t port,
                   const ServiceSystem& system) {
  const std::string address = fmt::format("127.0.0.1:{}", port);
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
  const ServicePaths& paths = system.paths;
  base::Result<std::string> executable = system.executablePath();
  if (!executable) return base::fail(executable.error());
  if (*executable != paths.installPath) {
    if (base::Status placed = replaceBinary(*executable, paths.installPath); !placed) {
      return base::fail(base::Error(fmt::format("copy to {}: {}", paths.installPath, placed.error().message()),
                        placed.error()));
    }
  }
  if (base::Status user = ensureServiceUser(system); !user) return user;
  if (base::Status logDir = ensureLogDir(system); !logDir) return logDir;
  if (base::Status unit = writeFile(paths.unitPath,
                              systemdUnit(options.port, options.origin, options.device), 0644);
      !unit) {
    return unit;
  }

  const std::string name(serviceName);
  CapturedRun reloaded = system.runCaptured(ToolArgs{"systemctl", "daemon-reload"});
  if (!reloaded.outcome) return base::fail(toolFailure("daemon-reload", reloaded));
  CapturedRun enabled = system.runCaptured(ToolArgs{"systemctl", "enable", name});
  if (!enabled.outcome) return base::fail(toolFailure("enable service", enabled));
  // A restart, not a start: a service already running picks up the new executable and unit.
  CapturedRun restarted = system.runCaptured(ToolArgs{"systemctl", "restart", name});
  if (!restarted.outcome) return base::fail(toolFailure("start service", restarted));
  return waitHealthy(healthWaitAllowed, options.port, system);
}

base::Status removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of a file says ENOTDIR; any other answer is the one that explains the failure.
  if (errno != ENOTDIR) err = errno;
  return base::fail(base::sysError("remove", path, err));
}

namespace {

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
  (void)removePath(system.paths.unitPath);
  system.runIgnored(ToolArgs{"systemctl", "daemon-reload"});
  if (base::Status removed = removePath(system.paths.installPath);
      !removed && removed.error().sysErrno() != ENOENT) {
    base::logLine("could not remove {}: {}", system.paths.installPath, removed.error().message());
  }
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
    BrowserPolicyReport report = applyBrowserPolicy(options.origin, system);
    if (!report.failures.empty()) {
      return fatalEnd(fmt::format(
          "installed and started, but the browser policy was not written for every browser: {}",
          policyFailures(report)));
    }
  }
  return CommandEnd{0, installedMessage()};
}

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
    case ServiceCommand::none:
      break;
  }
  return CommandEnd{};
}

void osMainWith(const base::Options& options, const ServiceHooks& hooks, const ServiceSystem& system) {
  ServiceCommand command = chosenCommand(options);
  if (command == ServiceCommand::none) {
    hooks.runServer();
    return;
  }
  CommandEnd end = runServiceCommand(command, options, system);
  if (end.exitStatus != 0) base::fatal("{}", end.text);
  std::string line = end.text + "\n";
  (void)writeAll(STDOUT_FILENO, line, "standard output");
  _exit(0);
}

void osMain(const base::Options& options, const ServiceHooks& hooks) {
  osMainWith(options, hooks, realServiceSystem(hooks.healthy));
}

}  // namespace qpa::service
