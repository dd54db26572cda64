#include "service/spawn_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "base/file_descriptor.h"

namespace qpa::service {

namespace {

// Moves `fd`, an end of the pipe for `tool`, to a number above standard error so that setting up
// the child's 0, 1 and 2 can never overwrite it (it can be low when the agent was started with
// those closed).
base::Result<base::UniqueFd> aboveStandardFds(base::UniqueFd fd, const std::string& tool) {
  if (fd.get() > STDERR_FILENO) return fd;
  base::UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved) return base::fail(base::sysError("pipe", "for " + tool, errno));
  return moved;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Starts the tool with standard input from the null device and standard output and error both
// on `outputFd`, or on the null device when `outputFd` is -1.
base::Result<pid_t> startTool(std::span<const std::string> argv, int outputFd) {
  if (argv.empty() || argv[0].empty()) return base::fail("no tool to run");
  std::vector<char*> words;
  words.reserve(argv.size() + 1);
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions_, outputFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions_, STDOUT_FILENO, STDERR_FILENO);
  // Descriptors opened elsewhere in the process without close-on-exec stay out of the tool too.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions_, STDERR_FILENO + 1);

  // The tool starts with default signal dispositions and nothing blocked, whatever this
  // process has changed for itself.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr_, &none);
  posix_spawnattr_setsigdefault(&setup.attr_, &all);
  posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int err = posix_spawnp(&pid, words[0], &setup.actions_, &setup.attr_, words.data(), ::environ);
  if (err != 0) return base::fail(base::sysError("start", argv[0], err));
  return pid;
}

// Waits for the child's end; the raw wait status, or -1 if waiting failed.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

std::string signalName(int sig) {
  const char* desc = sigdescr_np(sig);
  std::string name = desc != nullptr ? desc : "signal " + std::to_string(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

CapturedRun runCaptured(std::span<const std::string> argv) {
  CapturedRun run;
  const std::string tool = argv.empty() ? std::string() : argv[0];
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    run.outcome = base::fail(base::sysError("pipe", "for " + tool, errno));
    return run;
  }
  base::Result<base::UniqueFd> readEnd = aboveStandardFds(base::UniqueFd(ends[0]), tool);
  base::Result<base::UniqueFd> writeEnd = aboveStandardFds(base::UniqueFd(ends[1]), tool);
  if (!readEnd || !writeEnd) {
    run.outcome = base::fail(!readEnd ? readEnd.error() : writeEnd.error());
    return run;
  }

  base::Result<pid_t> pid = startTool(argv, writeEnd->get());
  // Only the child may hold the write end now, so reading ends when the tool (and anything
  // it left behind holding its output) has closed it.
  writeEnd->reset();
  if (!pid) {
    run.outcome = base::fail(pid.error());
    return run;
  }

  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(readEnd->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<size_t>(n));
  }

  int status = waitFor(*pid);
  if (status < 0) {
    run.outcome = base::fail(base::sysError("wait", "for " + tool, errno));
  } else if (WIFEXITED(status)) {
    run.exitStatus = WEXITSTATUS(status);
    if (run.exitStatus != 0)
      run.outcome = base::fail("exit status " + std::to_string(run.exitStatus));
  } else if (WIFSIGNALED(status)) {
    run.outcome = base::fail("signal: " + signalName(WTERMSIG(status)));
  } else {
    run.outcome = base::fail("wait status " + std::to_string(status));
  }
  return run;
}

void runIgnored(std::span<const std::string> argv) {
  base::Result<pid_t> pid = startTool(argv, -1);
  if (pid) (void)waitFor(*pid);
}

}  // namespace qpa::service
