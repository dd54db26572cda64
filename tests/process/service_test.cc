// The service commands run by the real executable, in a private mount namespace whose
// /usr/local/bin, /etc/systemd/system, /var/log and /etc/passwd are scratch copies, with
// recording stand-ins for systemctl and the account tools first on PATH.
#include "agent_process.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class ServiceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"/usr/local/bin", "/etc/systemd/system", "/var/log"}) {
      fs::create_directories(dir);
      ASSERT_EQ(mount("tmpfs", dir, "tmpfs", 0, "mode=755"), 0) << dir;
      mounted_.push_back(dir);
    }
    passwd_ = scratch.path() + "/passwd";
    fs::copy_file("/etc/passwd", passwd_);
    ASSERT_EQ(mount(passwd_.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
    mounted_.push_back("/etc/passwd");
    tools_ = scratch.path() + "/bin";
    fs::create_directories(tools_);
    calls_ = scratch.path() + "/calls";
    // Each stand-in records its name and arguments; useradd adds the account it was asked for.
    writeTool("systemctl", "");
    writeTool("groupadd", "");
    writeTool("usermod", "");
    writeTool("useradd", "echo \"${@: -1}:x:987:987::/nonexistent:/usr/sbin/nologin\" >> /etc/passwd\n");
  }
  void TearDown() override {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  void writeTool(const std::string& name, const std::string& extra, int status = 0) {
    std::string path = tools_ + "/" + name;
    std::ofstream(path) << "#!/bin/bash\necho \"" << name << " $*\" >> " << calls_ << "\n"
                        << extra << "exit " << status << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  Launch launch() const { return Launch{{"PATH=" + tools_ + ":/usr/bin:/bin"}, {}}; }
  std::string calls() const { return readFile(calls_).value_or(""); }

  TempDir scratch;
  std::string passwd_, tools_, calls_;
  std::vector<std::string> mounted_;
  int port = freePort();
};

TEST_F(ServiceCommandTest, InstallPlacesEverythingAndWaitsForTheService) {
  // The stand-in systemctl starts nothing; a copy of the agent plays the started service.
  TempDir logs;
  AgentProcess service({"-port", std::to_string(port), "-logdir", logs.path()});
  ASSERT_TRUE(service.waitListening());
  RunResult r = runAgent({"-install", "-port", std::to_string(port), "-logdir", logs.path() + "/cli"}, 30s, launch());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.stdoutText,
            "Installed and started as the unprivileged quelvaro-print account. It starts on boot; check "
            "with: systemctl status quelvaro-print-agent\n");
  EXPECT_EQ(calls(),
            "groupadd -f lp\n"
            "useradd --system --no-create-home --shell /usr/sbin/nologin --groups lp quelvaro-print\n"
            "usermod -aG lp quelvaro-print\n"
            "systemctl daemon-reload\n"
            "systemctl enable quelvaro-print-agent\n"
            "systemctl restart quelvaro-print-agent\n");
  EXPECT_EQ(readFile("/usr/local/bin/quelvaro-print-agent"), readFile(QPA_AGENT_PATH));
  std::string unit = readFile("/etc/systemd/system/quelvaro-print-agent.service").value_or("");
  EXPECT_THAT(unit, HasSubstr("ExecStart=/usr/local/bin/quelvaro-print-agent -port " + std::to_string(port) +
                               " -origin https://hmis.quelvaro.org,https://app.quelvaro.org -logdir /var/log/quelvaro\n"));
  EXPECT_THAT(unit, HasSubstr("DeviceAllow=char-usb rw\n"));
  struct stat info {};
  ASSERT_EQ(stat("/var/log/quelvaro", &info), 0);
  EXPECT_EQ(info.st_uid, 987u);
}

TEST_F(ServiceCommandTest, StopStartAndUninstallSayWhatTheyDid) {
  TempDir logs;
  AgentProcess service({"-port", std::to_string(port), "-logdir", logs.path()});
  ASSERT_TRUE(service.waitListening());
  std::vector<std::string> common = {"-port", std::to_string(port), "-logdir", logs.path() + "/cli"};
  auto run = [&](std::string flag) {
    std::vector<std::string> args = {flag};
    args.insert(args.end(), common.begin(), common.end());
    return runAgent(args, 30s, launch());
  };
  RunResult stop = run("-stop");
  EXPECT_EQ(stop.status, 0) << stop.output;
  EXPECT_EQ(stop.stdoutText,
            "Quelvaro Print Agent stopped. It will stay stopped, including after a reboot, until you run "
            "it again with -start.\n");
  RunResult start = run("-start");
  EXPECT_EQ(start.status, 0) << start.output;
  EXPECT_EQ(start.stdoutText, "Quelvaro Print Agent started, and it starts again on boot.\n");
  RunResult removed = run("-uninstall");
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(removed.stdoutText,
            "Quelvaro Print Agent service removed. The quelvaro-print account and /var/log/quelvaro were "
            "left in place; remove them by hand if you want them gone.\n");
  EXPECT_EQ(calls(),
            "systemctl disable --now quelvaro-print-agent\n"
            "systemctl enable --now quelvaro-print-agent\n"
            "systemctl disable --now quelvaro-print-agent\n"
            "systemctl daemon-reload\n");
}

TEST_F(ServiceCommandTest, AFailingSystemctlEndsWithItsOutputInTheFatalLine) {
  writeTool("systemctl", "echo 'Unit quelvaro-print-agent.service not loaded.' >&2\n", 5);
  TempDir logs;
  RunResult r = runAgent({"-stop", "-install", "-logdir", logs.path()}, 10s, launch());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_THAT(r.output, HasSubstr("stop failed: exit status 5: Unit quelvaro-print-agent.service not loaded.\n"));
  EXPECT_EQ(calls(), "systemctl disable --now quelvaro-print-agent\n");  // -install was not looked at
}

TEST_F(ServiceCommandTest, CommandsRefuseAnyoneButRoot) {
  struct Case {
    std::string flag;
    std::string purpose;
  };
  const Case cases[] = {{"-install", "install the service"},
                        {"-uninstall", "remove the service"},
                        {"-stop", "stop the service"},
                        {"-start", "start the service"}};
  for (const auto& c : cases) {
    Launch asNobody = launch();
    asNobody.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    RunResult r = runAgent({c.flag, "-logdir", scratch.path() + "/nobody"}, 10s, asNobody);
    EXPECT_EQ(r.status, 1) << c.flag;
    EXPECT_THAT(r.output, HasSubstr("root is required to " + c.purpose + ": rerun with sudo\n")) << c.flag;
  }
  EXPECT_EQ(calls(), "");
}

}  // namespace
