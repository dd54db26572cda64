/*
 * Tests runCaptured and runIgnored by running small shell-script tools. Each test writes a tool
 * with makeTool and runs it through argv. It then checks the CapturedRun result: the outcome or
 * its error message, exitStatus, and the combined output text. The fixture gives each test a fresh
 * temporary directory and puts it on PATH, and TearDown restores the saved PATH and deletes the
 * directory.
 */
#include "service/spawn_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace qpa;
using namespace qpa::base;
using namespace qpa::service;

namespace {

namespace fs = std::filesystem;

// Tools are small shell scripts in a temporary directory put first on PATH; the spawning code
// itself runs no shell.
class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so after the call pattern holds the name of the
    // directory it made.
    char pattern[] = "/tmp/qpa-spawn-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* path = std::getenv("PATH");
    // getenv returns null when PATH is unset, so an empty string is saved and restored instead.
    savedPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    fs::remove_all(dir_);
  }

  void makeTool(const std::string& name, const std::string& body) {
    fs::path tool = dir_ / name;
    // The shebang line is what lets the kernel run the script directly.
    std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
    // owner_all includes the execute bit, which the tool needs in order to start.
    fs::permissions(tool, fs::perms::owner_all);
  }

  fs::path dir_;
  std::string savedPath_;
};

TEST_F(SpawnTest, CapturesBothStreamsInTheOrderWritten) {
  // The middle line goes to stderr, so the expected text holds only if both streams land in one
  // buffer in the order they were written.
  makeTool("qpa-talk", "printf 'one\\n'; printf 'two\\n' >&2; printf 'three\\n'");
  std::vector<std::string> argv{"qpa-talk"};
  CapturedRun run = runCaptured(argv);
  ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().message();
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output, "one\ntwo\nthree\n");
}

TEST_F(SpawnTest, EachArgumentIsOneWordAndNothingIsInterpreted) {
  // Each argument is printed in brackets, so an empty argument shows as [] and an embedded newline
  // stays inside one pair of brackets.
  makeTool("qpa-args", "printf '[%s]\\n' \"$@\"");
  std::vector<std::string> argv{"qpa-args", "a b", "$HOME", "x;y", "*", "", "'q'\n2"};
  CapturedRun run = runCaptured(argv);
  ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().message();
  EXPECT_EQ(run.output, "[a b]\n[$HOME]\n[x;y]\n[*]\n[]\n['q'\n2]\n");
}

TEST_F(SpawnTest, FailuresCarryTheirReasonAndTheOutput) {
  makeTool("qpa-exit3", "echo oops; echo worse >&2; exit 3");
  makeTool("qpa-killed", "echo before; kill -KILL $$");
  struct Case {
    std::string tool;
    std::string failure;
    int exitStatus;
    std::string output;
  } cases[] = {
      {"qpa-exit3", "exit status 3", 3, "oops\nworse\n"},
      {"qpa-killed", "signal: killed", -1, "before\n"},
      {"qpa-missing", "start qpa-missing: no such file or directory", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    std::vector<std::string> argv{c.tool};
    CapturedRun run = runCaptured(argv);
    ASSERT_FALSE(run.outcome.has_value());
    EXPECT_EQ(run.outcome.error().message(), c.failure);
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    EXPECT_EQ(run.output, c.output);
  }
}

TEST_F(SpawnTest, ToolReadsTheNullDeviceAndInheritsNoOtherDescriptor) {
  // Opened without close-on-exec, as a careless library might.
  int stray = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are already taken, so a new descriptor is at least 3.
  ASSERT_GE(stray, 3);
  makeTool("qpa-fds",
           "readlink /proc/$$/fd/0\n"
           "if [ -e /proc/$$/fd/$1 ]; then echo leaked; else echo clean; fi");
  std::vector<std::string> argv{"qpa-fds", std::to_string(stray)};
  CapturedRun run = runCaptured(argv);
  ::close(stray);
  ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().message();
  EXPECT_EQ(run.output, "/dev/null\nclean\n");
}

TEST_F(SpawnTest, IgnoredRunWaitsForTheToolAndDropsItsOutput) {
  fs::path marker = dir_ / "ran";
  makeTool("qpa-quiet",
           "echo noise; echo more noise >&2; sleep 0.2; printf '%s\\n' \"$@\" > \"$1\"");
  std::vector<std::string> argv{"qpa-quiet", marker.string(), "second word"};
  runIgnored(argv);
  // The file is complete at once: the run waited for the tool's end.
  std::ifstream in(marker);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str(), marker.string() + "\nsecond word\n");

  // A tool that cannot start is not reported and does not stop the caller.
  std::vector<std::string> missing{"qpa-missing"};
  runIgnored(missing);
}

}  // namespace
