// The service commands run by the real executable, in a private mount namespace whose
// /usr/local/bin, /etc/systemd/system, /var/log and /etc/passwd are scratch copies, with
// recording stand-ins for systemctl and the account tools first on PATH. /etc and /usr are
// overlays whose changes land in scratch directories: the browser policy the commands write and
// the browsers the tests pretend to have installed never reach the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "agent_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Drives the agent executable's -install, -stop, -start, -uninstall and -browser-policy commands,
// and checks what each prints, which system tools it ran and what it left on disk. SetUp layers
// overlays and tmpfs mounts over system paths and binds a scratch copy of the account file,
// recording each mount in mounted_. It then writes recording bash scripts into tools_. launch()
// puts tools_ first on PATH so the agent runs those scripts, and calls() reads back the single log
// they all append to. TearDown detaches the mounts newest first. Tests that need a live service
// start a separate AgentProcess on the fixture's port before running commands.
class ServiceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // /etc and /usr are mounted first because the later tmpfs mounts and the passwd bind sit
    // beneath them, so directories created for those mounts land in the overlay's upper layer in
    // scratch.
    for (const char* dir : {"/etc", "/usr"}) {
      std::string changes = scratch.path() + "/overlay" + dir;
      fs::create_directories(changes + "/upper");
      fs::create_directories(changes + "/work");
      // For /etc this gives
      // lowerdir=/etc,upperdir=<scratch>/overlay/etc/upper,workdir=<scratch>/overlay/etc/work.
      // Overlayfs needs the work directory on the same filesystem as the upper one, which is why
      // both share one parent.
      std::string layers = std::string("lowerdir=") + dir + ",upperdir=" + changes +
                           "/upper,workdir=" + changes + "/work";
      // A failed mount reports errno's text and ends SetUp. gtest still runs TearDown, which
      // undoes only the mounts already pushed.
      ASSERT_EQ(mount("overlay", dir, "overlay", 0, layers.c_str()), 0)
          << dir << ": " << std::strerror(errno);
      // Pushed only after the mount succeeded, so TearDown never unmounts a path this test did not
      // mount.
      mounted_.push_back(dir);
    }
    // Empty tmpfs mounts make the installed binary, unit file and log directory start absent, and
    // they disappear at unmount. mode=755 gives each mount root the permissions such directories
    // usually have.
    for (const char* dir : {"/usr/local/bin", "/etc/systemd/system", "/var/log"}) {
      // A mount point must exist before mounting.
      fs::create_directories(dir);
      ASSERT_EQ(mount("tmpfs", dir, "tmpfs", 0, "mode=755"), 0) << dir;
      mounted_.push_back(dir);
    }
    passwd_ = scratch.path() + "/passwd";
    fs::copy_file("/etc/passwd", passwd_);
    // A single-file bind mount, so the useradd script's append and the agent's account lookup both
    // reach the scratch copy rather than the real account file.
    ASSERT_EQ(mount(passwd_.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
    mounted_.push_back("/etc/passwd");
    tools_ = scratch.path() + "/bin";
    fs::create_directories(tools_);
    // Shared log for every script. It does not exist until the first tool runs.
    calls_ = scratch.path() + "/calls";
    // Each stand-in records its name and arguments; useradd adds the account it was asked for.
    writeTool("systemctl", "");
    writeTool("groupadd", "");
    writeTool("usermod", "");
    // ${@: -1} is the last argument, the account name. After this script runs, the agent finds
    // that name in /etc/passwd with uid and gid 987, the owner the install test expects on the log
    // directory.
    writeTool("useradd",
              "echo \"${@: -1}:x:987:987::/nonexistent:/usr/sbin/nologin\" >> /etc/passwd\n");
  }
  void TearDown() override {
    // Reverse order takes nested mounts off before their parents. MNT_DETACH detaches even a busy
    // mount, and failures are ignored.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  // Writes a bash script that appends "<name> <args>" as one line to calls_, then runs extra, then
  // exits with status. Calling it again for the same name overwrites the script, which is how a
  // test gives systemctl a failure.
  void writeTool(const std::string& name, const std::string& extra, int status = 0) {
    std::string path = tools_ + "/" + name;
    std::ofstream(path) << "#!/bin/bash\necho \"" << name << " $*\" >> " << calls_ << "\n"
                        << extra << "exit " << status << "\n";
    // Owner rwx lets the root-run agent execute it. Group and others get read only.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  // tools_ comes ahead of /usr/bin and /bin, so a lookup of systemctl or the account tools by name
  // finds the recording script first.
  Launch launch() const { return Launch{{"PATH=" + tools_ + ":/usr/bin:/bin"}, {}}; }
  // A browser as the commands find one: a path of its installation.
  static void pretendInstalled(const std::string& place) { fs::create_directories(place); }
  // Creates missing parent directories so a policy file can be planted where no browser directory
  // exists yet.
  static void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // A missing log reads as "", the value tests expect when no tool ran.
  std::string calls() const { return readFile(calls_).value_or(""); }

  TempDir scratch;
  std::string passwd_, tools_, calls_;
  std::vector<std::string> mounted_;
  // Each fixture instance picks its own port.
  int port = freePort();
};

TEST_F(ServiceCommandTest, InstallPlacesEverythingAndWaitsForTheService) {
  // The stand-in systemctl starts nothing; a copy of the agent plays the started service.
  TempDir logs;
  pretendInstalled("/usr/lib/chromium");
  AgentProcess service({"-port", std::to_string(port), "-logdir", logs.path()});
  ASSERT_TRUE(service.waitListening());
  RunResult r = runAgent(
      {"-install", "-port", std::to_string(port), "-logdir", logs.path() + "/cli"}, 30s, launch());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(
      r.stdoutText,
      "Installed and started as the unprivileged quelvaro-print account. It starts on boot; check "
      "with: systemctl status quelvaro-print-agent\n");
  // The order is exact: group and account before the unit is loaded, and daemon-reload before
  // enable so systemd sees the new unit file.
  EXPECT_EQ(
      calls(),
      "groupadd -f lp\n"
      "useradd --system --no-create-home --shell /usr/sbin/nologin --groups lp quelvaro-print\n"
      "usermod -aG lp quelvaro-print\n"
      "systemctl daemon-reload\n"
      "systemctl enable quelvaro-print-agent\n"
      "systemctl restart quelvaro-print-agent\n");
  // The installed binary must be a byte-for-byte copy of the built agent.
  EXPECT_EQ(readFile("/usr/local/bin/quelvaro-print-agent"), readFile(QPA_AGENT_PATH));
  std::string unit = readFile("/etc/systemd/system/quelvaro-print-agent.service").value_or("");
  // With no -origin given, the unit carries the two default origins. Its -logdir is
  // /var/log/quelvaro, not the directory passed to the install command.
  EXPECT_THAT(unit, HasSubstr("ExecStart=/usr/local/bin/quelvaro-print-agent -port " +
                              std::to_string(port) +
                              " -origin https://hmis.quelvaro.org,https://app.quelvaro.org -logdir "
                              "/var/log/quelvaro\n"));
  EXPECT_THAT(unit, HasSubstr("DeviceAllow=char-usb rw\n"));
  struct stat info {};
  ASSERT_EQ(stat("/var/log/quelvaro", &info), 0);
  // 987 is the uid the useradd script wrote, so the log directory was given to the account created
  // during this install.
  EXPECT_EQ(info.st_uid, 987u);
  // The browser policy for the origins in force.
  const std::string policy = "/etc/chromium/policies/managed/quelvaro-print-agent.json";
  // The policy lists the same origins as the unit's -origin.
  EXPECT_THAT(readFile(policy).value_or(""), HasSubstr("\"LoopbackNetworkAllowedForUrls\": [\n"
                                                       "    \"https://hmis.quelvaro.org\",\n"
                                                       "    \"https://app.quelvaro.org\"\n"
                                                       "  ]\n"));
  EXPECT_THAT(r.output, HasSubstr("browser policy for Chromium: wrote " + policy + "\n"));

  // Opted out, the install leaves the browsers' policy alone.
  ASSERT_TRUE(fs::remove(policy));
  r = runAgent({"-install", "-no-browser-policy", "-port", std::to_string(port), "-logdir",
                logs.path() + "/cli"},
               30s, launch());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(fs::exists(policy));
  // With the opt-out, no output line mentions browser policy at all.
  EXPECT_THAT(r.output, Not(HasSubstr("browser policy")));
}

TEST_F(ServiceCommandTest, InstallRefusesAPortTheServiceCannotListenOnAndWritesNothing) {
  pretendInstalled("/usr/lib/chromium");
  const std::string accounts = readFile("/etc/passwd").value_or("");
  // Below range, above 65535, and negative. Each is refused with the same message, before any side
  // effect.
  for (const std::string port : {"0", "70000", "-5"}) {
    SCOPED_TRACE(port);
    RunResult r =
        runAgent({"-install", "-port", port, "-logdir", scratch.path() + "/cli"}, 10s, launch());
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.stdoutText, "");
    EXPECT_THAT(r.output, HasSubstr("install failed: -port " + port +
                                    " is not a port the service can listen on (it must be 1 to "
                                    "65535); nothing was installed\n"));
  }
  // Together these checks cover every place a successful install writes: tool calls, the binary
  // and a .new file beside it, the unit, the log directory, the account file and the browser
  // policy.
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(fs::exists("/usr/local/bin/quelvaro-print-agent"));
  EXPECT_FALSE(fs::exists("/usr/local/bin/quelvaro-print-agent.new"));
  EXPECT_FALSE(fs::exists("/etc/systemd/system/quelvaro-print-agent.service"));
  EXPECT_FALSE(fs::exists("/var/log/quelvaro"));
  EXPECT_EQ(readFile("/etc/passwd").value_or(""), accounts);
  EXPECT_FALSE(fs::exists("/etc/chromium/policies/managed/quelvaro-print-agent.json"));
}

TEST_F(ServiceCommandTest, StopStartAndUninstallSayWhatTheyDid) {
  TempDir logs;
  AgentProcess service({"-port", std::to_string(port), "-logdir", logs.path()});
  ASSERT_TRUE(service.waitListening());
  std::vector<std::string> common = {"-port", std::to_string(port), "-logdir",
                                     logs.path() + "/cli"};
  // Puts the command flag first, followed by the same port and log arguments each time.
  auto run = [&](std::string flag) {
    std::vector<std::string> args = {flag};
    args.insert(args.end(), common.begin(), common.end());
    return runAgent(args, 30s, launch());
  };
  RunResult stop = run("-stop");
  EXPECT_EQ(stop.status, 0) << stop.output;
  EXPECT_EQ(
      stop.stdoutText,
      "Quelvaro Print Agent stopped. It will stay stopped, including after a reboot, until you run "
      "it again with -start.\n");
  RunResult start = run("-start");
  EXPECT_EQ(start.status, 0) << start.output;
  EXPECT_EQ(start.stdoutText, "Quelvaro Print Agent started, and it starts again on boot.\n");
  RunResult removed = run("-uninstall");
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(
      removed.stdoutText,
      "Quelvaro Print Agent service removed. The quelvaro-print account and /var/log/quelvaro were "
      "left in place; remove them by hand if you want them gone.\n");
  // Stop and uninstall both use disable --now, which is why a stop also holds across a reboot.
  // Only uninstall follows it with daemon-reload.
  EXPECT_EQ(calls(),
            "systemctl disable --now quelvaro-print-agent\n"
            "systemctl enable --now quelvaro-print-agent\n"
            "systemctl disable --now quelvaro-print-agent\n"
            "systemctl daemon-reload\n");
}

TEST_F(ServiceCommandTest, AFailingSystemctlEndsWithItsOutputInTheFatalLine) {
  // This systemctl prints to stderr and exits 5. The fatal line must carry both the exit status
  // and that text.
  writeTool("systemctl", "echo 'Unit quelvaro-print-agent.service not loaded.' >&2\n", 5);
  TempDir logs;
  // Two command flags, and only the first is acted on.
  RunResult r = runAgent({"-stop", "-install", "-logdir", logs.path()}, 10s, launch());
  // The agent's own status is 1, not systemctl's 5.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_THAT(
      r.output,
      HasSubstr("stop failed: exit status 5: Unit quelvaro-print-agent.service not loaded.\n"));
  EXPECT_EQ(calls(),
            "systemctl disable --now quelvaro-print-agent\n");  // -install was not looked at
}

TEST_F(ServiceCommandTest, CommandsRefuseAnyoneButRoot) {
  struct Case {
    std::string flag;
    std::string purpose;
  };
  const Case cases[] = {{"-install", "install the service"},
                        {"-uninstall", "remove the service"},
                        {"-stop", "stop the service"},
                        {"-start", "start the service"},
                        {"-browser-policy", "write the browser policy"}};
  for (const auto& c : cases) {
    Launch asNobody = launch();
    // setpriv drops to uid and gid 65534 with no supplementary groups, so each command meets a
    // caller without root.
    asNobody.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    RunResult r = runAgent({c.flag, "-logdir", scratch.path() + "/nobody"}, 10s, asNobody);
    EXPECT_EQ(r.status, 1) << c.flag;
    EXPECT_THAT(r.output, HasSubstr("root is required to " + c.purpose + ": rerun with sudo\n"))
        << c.flag;
  }
  // The root check comes before any tool runs.
  EXPECT_EQ(calls(), "");
}

TEST_F(ServiceCommandTest, BrowserPolicyPreApprovesTheOriginsAndUninstallTakesItAway) {
  pretendInstalled("/usr/lib/chromium");
  pretendInstalled("/usr/lib/firefox-esr");
  const std::string chromium = "/etc/chromium/policies/managed/quelvaro-print-agent.json";
  const std::string firefox = "/etc/firefox/policies/policies.json";
  // An existing Firefox policy with an unrelated setting, which the command must merge into rather
  // than replace.
  writeText(firefox, R"({"policies": {"DisableAppUpdate": true}})");
  // Blanks after the comma are dropped, and "null" is left out because it is not an http or https
  // origin.
  RunResult r = runAgent({"-browser-policy", "-origin", "https://hmis.example.test:8743, null",
                          "-logdir", scratch.path() + "/cli"},
                         10s, launch());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.stdoutText, StartsWith("Browser policy written for "));
  EXPECT_THAT(r.stdoutText, HasSubstr("Chromium"));
  EXPECT_THAT(r.stdoutText, HasSubstr("Firefox"));
  // Chromium gets a file of its own, listing the full origin with scheme and port under both keys.
  EXPECT_EQ(readFile(chromium),
            "{\n"
            "  \"LocalNetworkAccessAllowedForUrls\": [\n"
            "    \"https://hmis.example.test:8743\"\n"
            "  ],\n"
            "  \"LoopbackNetworkAllowedForUrls\": [\n"
            "    \"https://hmis.example.test:8743\"\n"
            "  ]\n"
            "}\n");
  // Firefox's shared file keeps DisableAppUpdate and gains the host name only, without scheme or
  // port.
  EXPECT_EQ(readFile(firefox),
            "{\n"
            "  \"policies\": {\n"
            "    \"DisableAppUpdate\": true,\n"
            "    \"LocalNetworkAccess\": {\n"
            "      \"SkipDomains\": [\n"
            "        \"hmis.example.test\"\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}\n");
  // Both files end owned by root, with mode 0644: readable by all, writable only by root.
  for (const std::string& path : {chromium, firefox}) {
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, 0u) << path;
    EXPECT_EQ(info.st_gid, 0u) << path;
    EXPECT_EQ(info.st_mode & 07777, 0644u) << path;
  }
  EXPECT_THAT(r.output,
              HasSubstr("browser policy: left out \"null\": not an http or https origin\n"));
  EXPECT_THAT(r.output, HasSubstr("browser policy for Chromium: wrote " + chromium + "\n"));
  EXPECT_THAT(
      r.output,
      HasSubstr("browser policy for Firefox: wrote " + firefox +
                " (the agent's names in LocalNetworkAccess SkipDomains: hmis.example.test)\n"));
  // Writing the policy runs no system tool.
  EXPECT_EQ(calls(), "");

  // Uninstall deletes the Chromium file outright but removes only the agent's entry from Firefox's
  // file. The earlier setting is left, rewritten in the command's JSON layout, and no hosts file
  // is left beside it.
  RunResult removed = runAgent({"-uninstall", "-logdir", scratch.path() + "/cli"}, 10s, launch());
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_FALSE(fs::exists(chromium));
  EXPECT_EQ(readFile(firefox), "{\n  \"policies\": {\n    \"DisableAppUpdate\": true\n  }\n}\n");
  EXPECT_FALSE(fs::exists("/etc/firefox/policies/quelvaro-print-agent-hosts"));
}

TEST_F(ServiceCommandTest, BrowserPolicyLeavesAFirefoxFileThatIsNotJsonAlone) {
  pretendInstalled("/usr/lib/chromium");
  pretendInstalled("/usr/lib/firefox-esr");
  const std::string firefox = "/etc/firefox/policies/policies.json";
  // The trailing comma makes this invalid JSON.
  writeText(firefox, "{\"policies\": {\"DisableAppUpdate\": true,}}\n");
  RunResult r = runAgent({"-browser-policy", "-logdir", scratch.path() + "/cli"}, 10s, launch());
  // The command fails, yet Chromium's file is still written, so one browser's bad file does not
  // stop the other's policy.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_THAT(r.output,
              HasSubstr("browser policy failed: Firefox policy: " + firefox +
                        ": not valid JSON (syntax error); the file was left unchanged\n"));
  EXPECT_EQ(readFile(firefox), "{\"policies\": {\"DisableAppUpdate\": true,}}\n");
  EXPECT_TRUE(fs::exists("/etc/chromium/policies/managed/quelvaro-print-agent.json"));
}

TEST_F(ServiceCommandTest, BrowserPolicyWithoutOriginsWritesNothing) {
  pretendInstalled("/usr/lib/chromium");
  pretendInstalled("/usr/lib/firefox-esr");
  // An empty -origin list succeeds with status 0 but creates no policy directory for either
  // browser.
  RunResult r = runAgent({"-browser-policy", "-origin", "", "-logdir", scratch.path() + "/cli"},
                         10s, launch());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.stdoutText,
            "No http or https origin is allowed (-origin), so no browser policy was written.\n");
  EXPECT_FALSE(fs::exists("/etc/chromium/policies/managed/quelvaro-print-agent.json"));
  EXPECT_FALSE(fs::exists("/etc/firefox/policies"));
}

}  // namespace
