/*
 * Tests the Linux service commands. chosenCommand picks one command from the flags, osMainWith
 * runs it and ends the process, and runServiceCommand does install, stop, start, uninstall and
 * browser policy. Also covered are the steps ensureLogDir, replaceBinary and waitHealthy.
 * ServiceTest builds a ServiceSystem whose callbacks record each tool run, chown and health probe
 * into calls_ and probes_, and whose clock now_ moves only with probes and sleeps, so the timing
 * tests run instantly. Failures are injected per exact call text, and resetMachine rebuilds the
 * temporary tree between table cases. ServiceToolsTest uses realServiceSystem with PATH holding
 * only scripts that log how they were called.
 */
#include "service/service_linux.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "file_text.h"
#include "service/browser_policy_linux.h"
#include "service/dispatch_linux.h"

using namespace qpa;
using namespace qpa::base;
using namespace qpa::service;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The 07777 mask drops the file-type bits, so a regular file compares as 0644; a failed stat is
// reported and gives 0.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A browser "installed" under the test's root, and the agent's policy file for it.
std::string pretendInstalled(const fs::path& root, std::string_view place) {
  // relative_path strips the leading slash, so the place lands under root instead of replacing it.
  // A directory is created even for /usr/bin places.
  fs::path path = root / fs::path(place).relative_path();
  fs::create_directories(path);
  return path.string();
}

// A machine made of a temporary directory and recording fakes.
class ServiceTest : public ::testing::Test {
 protected:
  // paths_ depends only on root_ and is computed once; everything else a case can change is set up
  // by resetMachine.
  void SetUp() override {
    char pattern[] = "/tmp/qpa-service-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    paths_ = ServicePaths::under(root_.string());
    exePath_ = (root_ / "build/quelvaro-print-agent").string();
    logPath_ = root_ / "log.txt";
    resetMachine();
  }

  void TearDown() override {
    processLog().setStderr(STDERR_FILENO);
    if (logFd_ >= 0) ::close(logFd_);
    fs::remove_all(root_);
  }

  // A fresh machine under the same root, for each case of a table.
  void resetMachine() {
    // Logging goes back to stderr before the old descriptor is closed. The root's contents are
    // deleted but the root itself is kept, so paths_ stays valid.
    processLog().setStderr(STDERR_FILENO);
    if (logFd_ >= 0) ::close(logFd_);
    for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
      fs::remove_all(entry.path());
    }
    fs::create_directories(root_ / "usr/local/bin");
    fs::create_directories(root_ / "etc/systemd/system");
    fs::create_directories(root_ / "build");
    // The account file holds a comment line among the entries; lp has uid and gid 7, and the group
    // 7 reappears in every expected "chown ... 997:7".
    writeFile(paths_.accountFile,
              "root:x:0:0:root:/root:/bin/bash\n"
              "# a comment\n"
              "lp:x:7:7:lp:/var/spool/lpd:/usr/sbin/nologin\n");
    exePath_ = (root_ / "build/quelvaro-print-agent").string();
    writeFile(exePath_, executableBytes_);
    // O_TRUNC gives each case an empty log, so logText shows only what this case wrote.
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(logFd_, 0);
    processLog().setStderr(logFd_);

    euid_ = 0;
    exeError_.reset();
    useraddAddsAccount_ = true;
    failures_.clear();
    chownErrors_.clear();
    // 1 makes the first probe answer; 0 means no probe ever answers.
    healthyFromProbe_ = 1;
    probeTime_ = 10ms;
    calls_.clear();
    probes_.clear();
    sleeps_.clear();
    unitPresentAtReload_.reset();
  }

  // Each word is bracketed, so word boundaries show: {"a b"} reads "[a b]" and {"a", "b"} reads
  // "[a] [b]". The result is the key for injected failures.
  static std::string describe(std::string_view kind, std::span<const std::string> argv) {
    std::string text(kind);
    for (const std::string& word : argv) text += " [" + word + "]";
    return text;
  }

  ServiceSystem fakeSystem() {
    ServiceSystem system;
    system.paths = paths_;
    // An injected failure is returned for the exact call text. Otherwise a useradd call appends an
    // account line with uid 997 and gid 7, unless useraddAddsAccount_ is false, and the run
    // succeeds with status 0.
    system.runCaptured = [this](std::span<const std::string> argv) {
      std::string call = describe("capture", argv);
      calls_.push_back(call);
      if (auto failure = failures_.find(call); failure != failures_.end()) return failure->second;
      // Like the real tool, a successful useradd makes the account.
      if (argv[0] == "useradd" && useraddAddsAccount_) {
        std::ofstream(paths_.accountFile, std::ios::app)
            << "quelvaro-print:x:997:7::/home/quelvaro-print:/usr/sbin/nologin\n";
      }
      return CapturedRun{{}, 0, "output of a tool that succeeded"};
    };
    // At daemon-reload this records whether the unit file still exists, so uninstall can be
    // checked to delete the unit before reloading.
    system.runIgnored = [this](std::span<const std::string> argv) {
      calls_.push_back(describe("ignore", argv));
      if (argv.size() == 2 && argv[1] == "daemon-reload") {
        unitPresentAtReload_ = fs::exists(paths_.unitPath);
      }
    };
    system.effectiveUid = [this] { return euid_; };
    system.executablePath = [this]() -> Result<std::string> {
      if (exeError_) return fail(*exeError_);
      return exePath_;
    };
    // Each call takes the front errno from chownErrors_, so {EINTR, EINTR} fails twice and then
    // succeeds; an empty queue means success.
    system.changeOwner = [this](const std::string& path, uid_t uid, gid_t gid) -> Status {
      calls_.push_back(fmt::format("chown {} {}:{}", path, uid, gid));
      if (chownErrors_.empty()) return {};
      int err = chownErrors_.front();
      chownErrors_.pop_front();
      return fail(sysError("chown", path, err));
    };
    // Each probe advances the clock by probeTime_ and answers once the probe count reaches
    // healthyFromProbe_. With 3, probes one and two fail and the third succeeds.
    system.healthy = [this](std::string_view address) {
      probes_.push_back(std::string(address));
      now_ += probeTime_;
      return healthyFromProbe_ > 0 && static_cast<int>(probes_.size()) >= healthyFromProbe_;
    };
    system.now = [this] { return now_; };
    system.sleep = [this](std::chrono::nanoseconds pause) {
      sleeps_.push_back(pause);
      now_ += pause;
    };
    return system;
  }

  // The entry is keyed by the describe text of the call, and it carries an error, the exit status
  // and the output the step's message must include.
  void failTool(const std::string& call, int status, const std::string& output) {
    failures_[call] = CapturedRun{fail("exit status " + std::to_string(status)), status, output};
  }

  std::string logText() { return readFile(logPath_); }

  fs::path root_;
  ServicePaths paths_;
  std::string exePath_;
  // The explicit length of 17 keeps the bytes after the embedded zero byte, so a copy that stopped
  // at that zero would fail the readFile comparison.
  const std::string executableBytes_ = std::string(
      "\x7f"
      "ELF agent\0bytes\n",
      17);
  fs::path logPath_;
  int logFd_ = -1;

  uid_t euid_ = 0;
  std::optional<Error> exeError_;
  bool useraddAddsAccount_ = true;
  std::map<std::string, CapturedRun> failures_;
  std::deque<int> chownErrors_;
  int healthyFromProbe_ = 1;
  std::chrono::nanoseconds probeTime_ = 10ms;
  // The clock starts at the default time_point and moves only through healthy and sleep.
  std::chrono::steady_clock::time_point now_{};

  std::vector<std::string> calls_;
  std::vector<std::string> probes_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::optional<bool> unitPresentAtReload_;
};

// groupadd goes through runIgnored, so its outcome never stops the install; every other tool goes
// through runCaptured.
const std::string kGroupadd = "ignore [groupadd] [-f] [lp]";
const std::string kUseradd =
    "capture [useradd] [--system] [--no-create-home] [--shell] [/usr/sbin/nologin] [--groups] "
    "[lp] [quelvaro-print]";
const std::string kUsermod = "capture [usermod] [-aG] [lp] [quelvaro-print]";
const std::string kReload = "capture [systemctl] [daemon-reload]";
const std::string kEnable = "capture [systemctl] [enable] [quelvaro-print-agent]";
const std::string kRestart = "capture [systemctl] [restart] [quelvaro-print-agent]";
const std::string kInstalledMessage =
    "Installed and started as the unprivileged quelvaro-print account. It starts on boot; check "
    "with: systemctl status quelvaro-print-agent";

// The precedence is stop, start, uninstall, install, then browserPolicy. The opt-out flag, console
// and run select no command on their own.
TEST(ServiceDispatchTest, FirstCommandFlagInFixedOrderWins) {
  // Returns the default Options after the given lambda has set its flags.
  auto with = [](auto set) {
    Options options;
    set(options);
    return options;
  };
  struct Case {
    const char* name;
    Options options;
    ServiceCommand command;
  } cases[] = {
      {"stop beats install", with([](Options& o) { o.stop = o.install = true; }),
       ServiceCommand::stop},
      {"start beats uninstall", with([](Options& o) { o.start = o.uninstall = true; }),
       ServiceCommand::start},
      {"uninstall beats install", with([](Options& o) { o.uninstall = o.install = true; }),
       ServiceCommand::uninstall},
      {"all four", with([](Options& o) { o.stop = o.start = o.uninstall = o.install = true; }),
       ServiceCommand::stop},
      {"install alone", with([](Options& o) { o.install = true; }), ServiceCommand::install},
      {"install beats browser policy", with([](Options& o) { o.install = o.browserPolicy = true; }),
       ServiceCommand::install},
      {"browser policy alone", with([](Options& o) { o.browserPolicy = true; }),
       ServiceCommand::browserPolicy},
      {"the opt-out alone", with([](Options& o) { o.noBrowserPolicy = true; }),
       ServiceCommand::none},
      {"console and run", with([](Options& o) { o.console = o.run = true; }), ServiceCommand::none},
      {"no flag", Options{}, ServiceCommand::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chosenCommand(c.options), c.command);
  }
}

// With no command flag, osMainWith runs the agent and does not touch the system at all.
TEST_F(ServiceTest, NoCommandFlagRunsTheAgentAndTouchesNothing) {
  bool ran = false;
  Options options;
  options.console = true;
  osMainWith(
      options, [&] { ran = true; }, fakeSystem());
  EXPECT_TRUE(ran);
  EXPECT_TRUE(calls_.empty());
}

// EXPECT_EXIT runs the block in a child process. runAgent exits with 42, so falling through to the
// agent fails the exit-code match. Success text goes to stdout with a newline, and a failure goes
// only to the log.
TEST_F(ServiceTest, OsMainEndsTheProcessAfterOnlyTheFirstCommand) {
  struct Case {
    const char* name;
    Options options;
    uid_t euid;
    int exitStatus;
    std::string stdoutText;
    std::string logLine;
  } cases[] = {
      {"stop and install",
       [] {
         Options o;
         o.stop = o.install = true;
         return o;
       }(),
       0, 0,
       "Quelvaro Print Agent stopped. It will stay stopped, including after a reboot, until you "
       "run it again with -start.\n",
       ""},
      {"start and uninstall",
       [] {
         Options o;
         o.start = o.uninstall = true;
         return o;
       }(),
       0, 0, "Quelvaro Print Agent started, and it starts again on boot.\n", ""},
      {"install without root",
       [] {
         Options o;
         o.install = true;
         return o;
       }(),
       1000, 1, "", "root is required to install the service: rerun with sudo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    euid_ = c.euid;
    fs::path out = root_ / "stdout.txt";
    const std::function<void()> runAgent = [] { std::_Exit(42); };
    ServiceSystem system = fakeSystem();
    EXPECT_EXIT(
        {
          int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          ::dup2(fd, STDOUT_FILENO);
          osMainWith(c.options, runAgent, system);
        },
        ::testing::ExitedWithCode(c.exitStatus), "");
    EXPECT_EQ(readFile(out), c.stdoutText);
    std::string log = logText();
    if (c.logLine.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // Log lines start with a time stamp, so only the end after the space is compared.
      EXPECT_TRUE(log.ends_with(" " + c.logLine)) << log;
    }
  }
}

// The root check comes before any work: no tool runs, no probe goes out, the existing executable
// is kept and no unit appears.
TEST_F(ServiceTest, EveryCommandRefusesAUserOtherThanRoot) {
  euid_ = 1000;
  struct Case {
    ServiceCommand command;
    std::string purpose;
  } cases[] = {
      {ServiceCommand::install, "install the service"},
      {ServiceCommand::stop, "stop the service"},
      {ServiceCommand::start, "start the service"},
      {ServiceCommand::uninstall, "remove the service"},
  };
  writeFile(paths_.installPath, "installed");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.purpose);
    CommandEnd end = runServiceCommand(c.command, Options{}, fakeSystem());
    EXPECT_EQ(end.exitStatus, 1);
    EXPECT_EQ(end.text, "root is required to " + c.purpose + ": rerun with sudo");
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(probes_.empty());
  EXPECT_EQ(readFile(paths_.installPath), "installed");
  EXPECT_FALSE(fs::exists(paths_.unitPath));
}

// The order is: group, account, group membership, log directory owner (the new uid 997 with lp's
// gid 7), reload, enable, restart, and then one probe on the chosen port. The executable and the
// unit follow the umask, unlike the browser policy files. With no browser installed, no policy
// chown follows.
TEST_F(ServiceTest, InstallPlacesEverythingAndWaitsForTheService) {
  Options options;
  options.port = 9300;
  options.device = "/dev/usb/lp2";
  CommandEnd end = runServiceCommand(ServiceCommand::install, options, fakeSystem());
  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_EQ(end.text, kInstalledMessage);

  EXPECT_EQ(calls_, (std::vector<std::string>{kGroupadd, kUseradd, kUsermod,
                                              "chown " + paths_.logDir + " 997:7", kReload, kEnable,
                                              kRestart}));
  EXPECT_EQ(probes_, std::vector<std::string>{"127.0.0.1:9300"});

  EXPECT_EQ(readFile(paths_.installPath), executableBytes_);
  EXPECT_EQ(modeOf(paths_.installPath), 0755 & ~currentUmask());
  EXPECT_FALSE(fs::exists(paths_.installPath + ".new"));
  EXPECT_EQ(readFile(paths_.unitPath), systemdUnit(9300, defaultOrigins, "/dev/usb/lp2"));
  EXPECT_EQ(modeOf(paths_.unitPath), 0644 & ~currentUmask());
  EXPECT_TRUE(fs::is_directory(paths_.logDir));
  EXPECT_EQ(logText(), "");
}

// port is 64-bit, so -1 and 70000 reach the range check, which runs before any tool, file, account
// change, browser policy or log line. 1 and 65535 are the accepted ends.
TEST_F(ServiceTest, InstallRefusesAPortTheServiceCannotListenOnBeforeWritingAnything) {
  struct Case {
    std::int64_t port;
    bool accepted;
  } cases[] = {
      {0, false}, {-1, false}, {65536, false}, {70000, false}, {1, true}, {65535, true},
  };
  const std::string chromiumFile =
      (root_ / "etc/chromium/policies/managed/quelvaro-print-agent.json").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    resetMachine();
    pretendInstalled(root_, "/usr/bin/chromium");
    const std::string accounts = readFile(paths_.accountFile);
    Options options;
    options.install = true;
    options.port = c.port;
    CommandEnd end = runServiceCommand(ServiceCommand::install, options, fakeSystem());
    if (c.accepted) {
      EXPECT_EQ(end.exitStatus, 0) << end.text;
      EXPECT_EQ(readFile(paths_.unitPath), systemdUnit(c.port, defaultOrigins, ""));
      EXPECT_EQ(probes_, std::vector<std::string>{fmt::format("127.0.0.1:{}", c.port)});
      continue;
    }
    EXPECT_EQ(end.exitStatus, 1);
    EXPECT_EQ(end.text, fmt::format("install failed: -port {} is not a port the service can "
                                    "listen on (it must be 1 to 65535); nothing was installed",
                                    c.port));
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(probes_.empty());
    EXPECT_FALSE(fs::exists(paths_.installPath));
    EXPECT_FALSE(fs::exists(paths_.installPath + ".new"));
    EXPECT_FALSE(fs::exists(paths_.unitPath));
    EXPECT_FALSE(fs::exists(paths_.logDir));
    EXPECT_EQ(readFile(paths_.accountFile), accounts);
    EXPECT_FALSE(fs::exists(chromiumFile));
    EXPECT_EQ(logText(), "");
  }
}

// The account already exists, so useradd is skipped and uid 998 is used. The agent runs from the
// install path, so the copy is skipped. The unit is rewritten whole, so no part of the longer old
// text remains. Port 9110 is the default.
TEST_F(ServiceTest, InstallAgainUpdatesInPlace) {
  // The account exists, the unit and the executable are there from before, and the agent runs
  // from the install path itself.
  std::ofstream(paths_.accountFile, std::ios::app)
      << "quelvaro-print:x:998:7::/nonexistent:/usr/sbin/nologin\n";
  writeFile(paths_.installPath, "the installed agent");
  exePath_ = paths_.installPath;
  writeFile(paths_.unitPath, "an older, longer unit text that must not survive in part\n");

  CommandEnd end = runServiceCommand(ServiceCommand::install, Options{}, fakeSystem());
  EXPECT_EQ(end.exitStatus, 0) << end.text;
  EXPECT_EQ(calls_,
            (std::vector<std::string>{kGroupadd, kUsermod, "chown " + paths_.logDir + " 998:7",
                                      kReload, kEnable, kRestart}));
  EXPECT_EQ(readFile(paths_.installPath), "the installed agent");
  EXPECT_FALSE(fs::exists(paths_.installPath + ".new"));
  EXPECT_EQ(readFile(paths_.unitPath), systemdUnit(9110, defaultOrigins, ""));
}

// lastCall is the last recorded call, and "" means the install failed before any tool ran. For a
// tool failure, the text joins the step, the error and the tool's whole output with ": ", even
// when the output is empty. The "unreadable user id" entry makes useradd unnecessary, so the calls
// end at usermod.
TEST_F(ServiceTest, InstallStopsAtTheFirstFailingStepWithItsMessage) {
  const std::string install = paths_.installPath;
  const std::string logDir = paths_.logDir;
  const std::string unit = paths_.unitPath;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string fatal;  // after "install failed: "
    std::string lastCall;
  } cases[] = {
      {"executable path",
       [&] { exeError_ = Error("readlink /proc/self/exe: no such file or directory"); },
       "readlink /proc/self/exe: no such file or directory", ""},
      {"missing source", [&] { exePath_ = (root_ / "build/gone").string(); },
       "copy to " + install + ": open " + (root_ / "build/gone").string() +
           ": no such file or directory",
       ""},
      {"target directory missing", [&] { fs::remove_all(root_ / "usr/local/bin"); },
       "copy to " + install + ": open " + install + ".new: no such file or directory", ""},
      {"useradd", [&] { failTool(kUseradd, 9, "useradd: group 'lp' does not exist\n"); },
       "create quelvaro-print account: exit status 9: useradd: group 'lp' does not exist\n",
       kUseradd},
      {"usermod", [&] { failTool(kUsermod, 6, "usermod: user is locked\n"); },
       "add quelvaro-print to lp group: exit status 6: usermod: user is locked\n", kUsermod},
      {"log directory",
       [&] {
         fs::create_directories(root_ / "var");
         writeFile(root_ / "var/log", "a file where a directory should be");
       },
       "mkdir " + (root_ / "var/log").string() + ": not a directory", kUsermod},
      {"account still missing", [&] { useraddAddsAccount_ = false; },
       "look up quelvaro-print: unknown user quelvaro-print", kUsermod},
      {"unreadable user id",
       [&] {
         std::ofstream(paths_.accountFile, std::ios::app)
             << "quelvaro-print:x:99x:7::/nonexistent:/usr/sbin/nologin\n";
       },
       "parse user id \"99x\": not a decimal number", kUsermod},
      {"chown", [&] { chownErrors_ = {EPERM}; }, "chown " + logDir + ": operation not permitted",
       "chown " + logDir + " 997:7"},
      {"unit file", [&] { fs::remove_all(root_ / "etc/systemd"); },
       "open " + unit + ": no such file or directory", "chown " + logDir + " 997:7"},
      {"daemon-reload", [&] { failTool(kReload, 1, "Failed to reload daemon: Access denied\n"); },
       "daemon-reload: exit status 1: Failed to reload daemon: Access denied\n", kReload},
      {"systemctl cannot start",
       [&] {
         failures_[kReload] =
             CapturedRun{fail("start systemctl: no such file or directory"), -1, ""};
       },
       "daemon-reload: start systemctl: no such file or directory: ", kReload},
      {"enable", [&] { failTool(kEnable, 1, "Failed to enable unit.\n"); },
       "enable service: exit status 1: Failed to enable unit.\n", kEnable},
      {"restart", [&] { failTool(kRestart, 1, "Job for quelvaro-print-agent.service failed.\n"); },
       "start service: exit status 1: Job for quelvaro-print-agent.service failed.\n", kRestart},
      {"health wait", [&] { healthyFromProbe_ = 0; },
       "the agent was installed but did not answer on port 9110; another program may be using "
       "that port",
       kRestart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetMachine();
    c.arrange();
    CommandEnd end = runServiceCommand(ServiceCommand::install, Options{}, fakeSystem());
    EXPECT_EQ(end.exitStatus, 1);
    EXPECT_EQ(end.text, "install failed: " + c.fatal);
    // Shows how far the install got before stopping.
    EXPECT_EQ(calls_.empty() ? "" : calls_.back(), c.lastCall);
    // Probes are allowed only once the restart was reached.
    if (c.lastCall != kRestart) {
      EXPECT_TRUE(probes_.empty());
    }
  }
}

// EINTR is retried, so two interrupted calls and one success give three identical chown calls.
TEST_F(ServiceTest, LogDirectoryOwnerChangeIsRetriedWhileInterrupted) {
  std::ofstream(paths_.accountFile, std::ios::app) << "quelvaro-print:x:997:7::/:/bin/false\n";
  chownErrors_ = {EINTR, EINTR};
  ASSERT_TRUE(ensureLogDir(fakeSystem()).has_value());
  std::string chown = "chown " + paths_.logDir + " 997:7";
  EXPECT_EQ(calls_, (std::vector<std::string>{chown, chown, chown}));
}

// The existing directory and its files are kept, but the owner is set again.
TEST_F(ServiceTest, ExistingLogDirectoryAndItsFilesStay) {
  std::ofstream(paths_.accountFile, std::ios::app) << "quelvaro-print:x:997:7::/:/bin/false\n";
  fs::create_directories(paths_.logDir);
  writeFile(paths_.logDir + "/print-agent.log", "old lines\n");
  ASSERT_TRUE(ensureLogDir(fakeSystem()).has_value());
  EXPECT_EQ(readFile(paths_.logDir + "/print-agent.log"), "old lines\n");
  EXPECT_EQ(calls_, std::vector<std::string>{"chown " + paths_.logDir + " 997:7"});
}

// A stale .new file is truncated and reused, so the 1000 bytes become the 17 copied bytes, and its
// 0600 mode carries over to the target. A rename onto a directory fails with its own message and
// deletes the temporary file. A source that cannot be opened fails before any temporary file
// exists.
TEST_F(ServiceTest, ReplaceBinaryGoesThroughTheTemporaryFile) {
  const std::string target = paths_.installPath;
  const std::string temporary = target + ".new";

  // A temporary file left from an earlier attempt is truncated and reused with its mode.
  writeFile(temporary, std::string(1000, 'x'));
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(replaceBinary(exePath_, target).has_value());
  EXPECT_EQ(readFile(target), executableBytes_);
  EXPECT_EQ(modeOf(target), 0600);
  EXPECT_FALSE(fs::exists(temporary));

  // A failed rename takes the temporary file away again.
  fs::remove(target);
  fs::create_directories(target + "/busy");
  Status replaced = replaceBinary(exePath_, target);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().message(), "rename " + temporary + " " + target + ": is a directory");
  EXPECT_FALSE(fs::exists(temporary));

  // A source that cannot be opened leaves no temporary file behind.
  fs::remove_all(target);
  replaced = replaceBinary((root_ / "build/gone").string(), target);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().message(),
            "open " + (root_ / "build/gone").string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(ServiceTest, HealthWaitProbesUntilAnswerOrDeadline) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds allowed;
    std::chrono::nanoseconds probeTime;
    int healthyFromProbe;
    bool ok;
    size_t probes;
  } cases[] = {
      // The first probe goes out at once; probes are 500 ms apart.
      {"answers on the third probe", 20s, 10ms, 3, true, 3},
      // Each probe times out after 2 s: probes at 0, 2.5, ... 17.5 s, then the deadline.
      {"never answers", 20s, 2s, 0, false, 8},
      // The second probe goes out at 2.5 s, before the 2.6 s deadline, and is answered after
      // it: still a success.
      {"late answer to an early probe", 2600ms, 2s, 2, true, 2},
      {"no time at all", 0s, 10ms, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is not reset between cases, because waitHealthy measures its allowance from now().
    probes_.clear();
    sleeps_.clear();
    probeTime_ = c.probeTime;
    healthyFromProbe_ = c.healthyFromProbe;
    Status answered = waitHealthy(c.allowed, 9110, fakeSystem());
    EXPECT_EQ(answered.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(answered.error().message(),
                "the agent was installed but did not answer on port 9110; another program may "
                "be using that port");
    }
    EXPECT_EQ(probes_.size(), c.probes);
    for (const std::string& address : probes_) EXPECT_EQ(address, "127.0.0.1:9110");
    // After a success the last probe has no pause after it; after a failure every probe has one.
    // For "never answers", 8 probes and 8 pauses end exactly at 20 s, where the deadline stops the
    // loop.
    size_t pauses = c.ok ? c.probes - 1 : c.probes;
    EXPECT_EQ(sleeps_, std::vector<std::chrono::nanoseconds>(pauses, 500ms));
  }
}

// stop runs "disable --now" and start runs "enable --now". Only start probes, using eight 2 s
// probes when no answer comes, as in the never-answers wait. Failures are prefixed "stop failed:"
// or "start failed:", and nothing is logged.
TEST_F(ServiceTest, StopAndStart) {
  const std::string disable = "capture [systemctl] [disable] [--now] [quelvaro-print-agent]";
  const std::string enable = "capture [systemctl] [enable] [--now] [quelvaro-print-agent]";
  const std::string notLoaded = "Failed to disable unit: Unit file x.service does not exist.\n";
  const std::string stopped =
      "Quelvaro Print Agent stopped. It will stay stopped, including after a reboot, until you "
      "run it again with -start.";
  const std::string started = "Quelvaro Print Agent started, and it starts again on boot.";
  const std::string noAnswer =
      "the agent was installed but did not answer on port 9300; another program may be using "
      "that port";
  struct Case {
    const char* name;
    ServiceCommand command;
    std::function<void()> arrange;
    CommandEnd end;
    std::string call;
    size_t probes;
  } cases[] = {
      {"stop", ServiceCommand::stop, [] {}, CommandEnd{0, stopped}, disable, 0},
      {"stop fails", ServiceCommand::stop, [&] { failTool(disable, 1, notLoaded); },
       CommandEnd{1, "stop failed: exit status 1: " + notLoaded}, disable, 0},
      {"start", ServiceCommand::start, [] {}, CommandEnd{0, started}, enable, 1},
      {"start fails", ServiceCommand::start, [&] { failTool(enable, 5, "no such unit\n"); },
       CommandEnd{1, "start failed: exit status 5: no such unit\n"}, enable, 0},
      {"start without an answer", ServiceCommand::start, [&] { healthyFromProbe_ = 0; },
       CommandEnd{1, "start failed: " + noAnswer}, enable, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetMachine();
    probeTime_ = 2s;
    c.arrange();
    Options options;
    options.port = 9300;
    CommandEnd end = runServiceCommand(c.command, options, fakeSystem());
    EXPECT_EQ(end.exitStatus, c.end.exitStatus);
    EXPECT_EQ(end.text, c.end.text);
    EXPECT_EQ(calls_, std::vector<std::string>{c.call});
    EXPECT_EQ(probes_, std::vector<std::string>(c.probes, "127.0.0.1:9300"));
    EXPECT_EQ(logText(), "");
  }
}

// Both systemctl calls go through runIgnored, so their outcome never fails uninstall. The unit is
// gone before the reload, the executable is removed, and a leftover .new file and the log
// directory stay. A failed removal is only logged, and the exit status is still 0.
TEST_F(ServiceTest, UninstallRemovesUnitAndExecutableAndNeverFails) {
  const std::string removed =
      "Quelvaro Print Agent service removed. The quelvaro-print account and " + paths_.logDir +
      " were left in place; remove them by hand if you want them gone.";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string logLine;
  } cases[] = {
      {"installed",
       [&] {
         writeFile(paths_.installPath, "agent");
         writeFile(paths_.unitPath, "unit");
         writeFile(paths_.installPath + ".new", "left by an interrupted install");
         fs::create_directories(paths_.logDir);
       },
       ""},
      {"nothing installed", [] {}, ""},
      {"executable cannot be removed",
       [&] {
         writeFile(paths_.unitPath, "unit");
         fs::create_directories(paths_.installPath + "/in-the-way");
       },
       "could not remove " + paths_.installPath + ": remove " + paths_.installPath +
           ": directory not empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetMachine();
    c.arrange();
    bool hadTemporary = fs::exists(paths_.installPath + ".new");
    bool hadLogDir = fs::exists(paths_.logDir);
    CommandEnd end = runServiceCommand(ServiceCommand::uninstall, Options{}, fakeSystem());
    EXPECT_EQ(end.exitStatus, 0);
    EXPECT_EQ(end.text, removed);
    EXPECT_EQ(calls_, (std::vector<std::string>{
                          "ignore [systemctl] [disable] [--now] [quelvaro-print-agent]",
                          "ignore [systemctl] [daemon-reload]"}));
    EXPECT_EQ(unitPresentAtReload_, false);
    EXPECT_FALSE(fs::exists(paths_.unitPath));
    EXPECT_EQ(fs::exists(paths_.installPath), !c.logLine.empty());
    // Only the unit and the executable go.
    EXPECT_EQ(fs::exists(paths_.installPath + ".new"), hadTemporary);
    EXPECT_EQ(fs::exists(paths_.logDir), hadLogDir);
    std::string log = logText();
    if (c.logLine.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_TRUE(log.ends_with(" " + c.logLine)) << log;
    }
  }
}

// chosenCommand picks browserPolicy from the flag. No probe is ever made. In these cases the
// Chromium file exists exactly when some chown was recorded, because its chown always comes first.
TEST_F(ServiceTest, BrowserPolicyCommandSaysWhatItDid) {
  const std::string chromiumFile =
      (root_ / "etc/chromium/policies/managed/quelvaro-print-agent.json").string();
  const std::string firefoxFile = (root_ / "etc/firefox/policies/policies.json").string();
  const std::string recordFile =
      (root_ / "etc/firefox/policies/quelvaro-print-agent-hosts").string();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    uid_t euid;
    std::string origin;
    int exitStatus;
    std::string text;
    std::vector<std::string> calls;
  } cases[] = {
      {"not root",
       [&] { pretendInstalled(root_, "/usr/lib/chromium"); },
       1000,
       defaultOrigins.data(),
       1,
       "root is required to write the browser policy: rerun with sudo",
       {}},
      {"no browser",
       [] {},
       0,
       defaultOrigins.data(),
       0,
       "No browser with a policy for this was found (Google Chrome, Chromium, Microsoft Edge, "
       "Brave, Firefox), so none was written. Run -browser-policy again after installing one.",
       {}},
      {"no origin a browser knows",
       [&] { pretendInstalled(root_, "/usr/lib/chromium"); },
       0,
       "null, *",
       0,
       "No http or https origin is allowed (-origin), so no browser policy was written.",
       {}},
      {"two browsers",
       [&] {
         pretendInstalled(root_, "/usr/lib/chromium");
         pretendInstalled(root_, "/usr/lib/firefox-esr");
       },
       0,
       defaultOrigins.data(),
       0,
       "Browser policy written for Chromium, Firefox: pages of the allowed origins reach the "
       "agent without a permission prompt. A browser that is running may need a restart to "
       "apply it.",
       {"chown " + chromiumFile + ".new 0:0", "chown " + firefoxFile + ".new 0:0",
        "chown " + recordFile + ".new 0:0"}},
      {"Firefox policy that is not JSON",
       [&] {
         pretendInstalled(root_, "/usr/lib/chromium");
         pretendInstalled(root_, "/usr/lib/firefox-esr");
         fs::create_directories(root_ / "etc/firefox/policies");
         writeFile(firefoxFile, "{\"policies\": }");
       },
       0,
       defaultOrigins.data(),
       1,
       "browser policy failed: Firefox policy: " + firefoxFile +
           ": not valid JSON (syntax error); the file was left unchanged",
       {"chown " + chromiumFile + ".new 0:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetMachine();
    c.arrange();
    euid_ = c.euid;
    Options options;
    options.browserPolicy = true;
    options.origin = c.origin;
    CommandEnd end = runServiceCommand(chosenCommand(options), options, fakeSystem());
    EXPECT_EQ(end.exitStatus, c.exitStatus);
    EXPECT_EQ(end.text, c.text);
    EXPECT_EQ(calls_, c.calls);
    EXPECT_TRUE(probes_.empty());
    EXPECT_EQ(fs::exists(chromiumFile), c.calls.size() > 0);
  }
}

// The policy is written after the restart and the probe, with the default origin list. A broken
// Firefox file turns the exit status to 1 after every service step has run. With the opt-out,
// neither file is touched.
TEST_F(ServiceTest, InstallWritesTheBrowserPolicyUnlessToldNotTo) {
  const std::string chromiumFile =
      (root_ / "etc/chromium/policies/managed/quelvaro-print-agent.json").string();
  const std::string firefoxFile = (root_ / "etc/firefox/policies/policies.json").string();
  const std::vector<std::string> installCalls{
      kGroupadd, kUseradd, kUsermod, "chown " + paths_.logDir + " 997:7",
      kReload,   kEnable,  kRestart};
  struct Case {
    const char* name;
    bool optOut;
    bool brokenFirefox;
    int exitStatus;
    std::string text;
    std::vector<std::string> policyCalls;  // after those of the install itself
  } cases[] = {
      {"written", false, false, 0, kInstalledMessage, {"chown " + chromiumFile + ".new 0:0"}},
      {"opted out", true, false, 0, kInstalledMessage, {}},
      {"opted out, so a broken Firefox policy does not matter",
       true,
       true,
       0,
       kInstalledMessage,
       {}},
      {"Firefox policy that is not JSON",
       false,
       true,
       1,
       "installed and started, but the browser policy was not written for every browser: "
       "Firefox policy: " +
           firefoxFile + ": not valid JSON (syntax error); the file was left unchanged",
       {"chown " + chromiumFile + ".new 0:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetMachine();
    pretendInstalled(root_, "/usr/bin/chromium");
    if (c.brokenFirefox) {
      pretendInstalled(root_, "/usr/lib/firefox-esr");
      fs::create_directories(root_ / "etc/firefox/policies");
      writeFile(firefoxFile, "not JSON");
    }
    Options options;
    options.install = true;
    options.noBrowserPolicy = c.optOut;
    CommandEnd end = runServiceCommand(ServiceCommand::install, options, fakeSystem());
    EXPECT_EQ(end.exitStatus, c.exitStatus);
    EXPECT_EQ(end.text, c.text);
    std::vector<std::string> calls = installCalls;
    calls.insert(calls.end(), c.policyCalls.begin(), c.policyCalls.end());
    EXPECT_EQ(calls_, calls);
    // The service itself was installed and answered in every case.
    EXPECT_EQ(probes_.size(), 1u);
    if (c.optOut) {
      EXPECT_FALSE(fs::exists(chromiumFile));
    } else {
      EXPECT_EQ(readFile(chromiumFile), chromiumPolicyText(policyOrigins(defaultOrigins).origins));
    }
    if (c.brokenFirefox) {
      EXPECT_EQ(readFile(firefoxFile), "not JSON");
    }
  }
}

// The Chromium file goes even though its browser was removed. policies.json returns to the
// administrator's setting in serialized layout, and the record is deleted.
TEST_F(ServiceTest, UninstallTakesAwayTheBrowserPolicy) {
  pretendInstalled(root_, "/usr/bin/chromium");
  pretendInstalled(root_, "/usr/lib/firefox-esr");
  fs::create_directories(root_ / "etc/firefox/policies");
  const std::string firefoxFile = (root_ / "etc/firefox/policies/policies.json").string();
  writeFile(firefoxFile, R"({"policies":{"DisableAppUpdate":true}})");
  ASSERT_TRUE(applyBrowserPolicy(defaultOrigins, fakeSystem()).failures.empty());
  const std::string chromiumFile =
      (root_ / "etc/chromium/policies/managed/quelvaro-print-agent.json").string();
  ASSERT_TRUE(fs::exists(chromiumFile));
  ASSERT_NE(readFile(firefoxFile), R"({"policies":{"DisableAppUpdate":true}})");
  // The browser is gone by the time the agent is uninstalled: its policy goes all the same.
  fs::remove_all(root_ / "usr/bin/chromium");

  CommandEnd end = runServiceCommand(ServiceCommand::uninstall, Options{}, fakeSystem());
  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_FALSE(fs::exists(chromiumFile));
  EXPECT_EQ(readFile(firefoxFile),
            "{\n  \"policies\": {\n    \"DisableAppUpdate\": true\n  }\n}\n");
  EXPECT_FALSE(fs::exists(root_ / "etc/firefox/policies/quelvaro-print-agent-hosts"));
  EXPECT_NE(logText().find("browser policy for Chromium: removed " + chromiumFile),
            std::string::npos)
      << logText();
}
}  // namespace

namespace {

// The real tool runner against fake tools: the only directory on PATH holds scripts named like
// the system's tools that record how they were called, so no real tool can run.
class ServiceToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qpa-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "tools");
    fs::create_directories(root_ / "usr/local/bin");
    fs::create_directories(root_ / "etc/systemd/system");
    writeFile(root_ / "agent", "agent bytes");
    writeFile(root_ / "etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
    const std::string record =
        "{ printf '%s' \"${0##*/}\"; for a; do printf ' [%s]' \"$a\"; done; printf '\\n'; } "
        ">> \"$QPA_TOOL_LOG\"\n";
    makeTool("groupadd", record);
    makeTool("usermod", record);
    makeTool("useradd",
             record + fmt::format("echo 'quelvaro-print:x:{}:{}::/:/bin/false' >> {}\n", ::getuid(),
                                  ::getgid(), (root_ / "etc/passwd").string()));
    makeTool("systemctl", record +
                              "if [ \"$1\" = restart ] && [ -n \"$QPA_FAIL_RESTART\" ]; then\n"
                              "  echo 'Job for quelvaro-print-agent.service failed.'\n"
                              "  echo 'See \"journalctl -xeu quelvaro-print-agent.service\".' >&2\n"
                              "  exit 1\n"
                              "fi\n");
    // The old PATH is kept so TearDown can restore it; an unset PATH comes back as empty.
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (root_ / "tools").c_str(), 1);
    ::setenv("QPA_TOOL_LOG", (root_ / "calls.txt").c_str(), 1);
  }

  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    ::unsetenv("QPA_TOOL_LOG");
    ::unsetenv("QPA_FAIL_RESTART");
    fs::remove_all(root_);
  }

  void makeTool(const std::string& name, const std::string& body) {
    writeFile(root_ / "tools" / name, "#!/bin/sh\n" + body);
    // owner_all makes the script executable by the test's user.
    fs::permissions(root_ / "tools" / name, fs::perms::owner_all);
  }

  // Everything runs for real, except that the health probe answers at once and is recorded, the
  // paths are under root, root is claimed and the executable path points at the test's agent file.
  ServiceSystem system() {
    ServiceSystem system = realServiceSystem();
    system.healthy = [this](std::string_view address) {
      probes_.push_back(std::string(address));
      return true;
    };
    system.paths = ServicePaths::under(root_.string());
    system.effectiveUid = [] { return 0u; };
    system.executablePath = [this]() -> Result<std::string> { return (root_ / "agent").string(); };
    return system;
  }

  fs::path root_;
  std::string savedPath_;
  std::vector<std::string> probes_;
};

// The real runner must hand each argument over as its own word, and groupadd is logged too even
// though its outcome is ignored.
TEST_F(ServiceToolsTest, InstallAndUninstallRunTheToolsByNameWithTheirArguments) {
  CommandEnd end = runServiceCommand(ServiceCommand::install, Options{}, system());
  EXPECT_EQ(end.exitStatus, 0) << end.text;
  EXPECT_EQ(readFile(root_ / "calls.txt"),
            "groupadd [-f] [lp]\n"
            "useradd [--system] [--no-create-home] [--shell] [/usr/sbin/nologin] [--groups] [lp] "
            "[quelvaro-print]\n"
            "usermod [-aG] [lp] [quelvaro-print]\n"
            "systemctl [daemon-reload]\n"
            "systemctl [enable] [quelvaro-print-agent]\n"
            "systemctl [restart] [quelvaro-print-agent]\n");
  EXPECT_EQ(probes_, std::vector<std::string>{"127.0.0.1:9110"});
  EXPECT_EQ(readFile(root_ / "usr/local/bin/quelvaro-print-agent"), "agent bytes");

  fs::remove(root_ / "calls.txt");
  end = runServiceCommand(ServiceCommand::uninstall, Options{}, system());
  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_EQ(readFile(root_ / "calls.txt"),
            "systemctl [disable] [--now] [quelvaro-print-agent]\n"
            "systemctl [daemon-reload]\n");
  EXPECT_FALSE(fs::exists(root_ / "usr/local/bin/quelvaro-print-agent"));
}

// Both the stdout and the stderr lines of the failing tool appear in the message, and no probe
// follows a failed restart.
TEST_F(ServiceToolsTest, FailingToolPutsItsWholeOutputIntoTheFatalLine) {
  ::setenv("QPA_FAIL_RESTART", "1", 1);
  CommandEnd end = runServiceCommand(ServiceCommand::install, Options{}, system());
  EXPECT_EQ(end.exitStatus, 1);
  EXPECT_EQ(end.text,
            "install failed: start service: exit status 1: Job for quelvaro-print-agent.service "
            "failed.\nSee \"journalctl -xeu quelvaro-print-agent.service\".\n");
  EXPECT_TRUE(probes_.empty());
}

}  // namespace
