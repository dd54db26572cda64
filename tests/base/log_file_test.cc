/*
 * Tests the log file: choosing its directory from a flag or from the XDG_CACHE_HOME and HOME
 * variables, creating missing parent directories, opening the file for appending, and rotating it
 * to a ".old" file once it grows past logRotateBytes. setupLogging is checked to attach the file
 * so lines reach both it and standard error, and to fail without a word. Fixture tests run in a
 * fresh temporary directory, and TearDown detaches the file and restores the real standard error,
 * since processLog is shared by the whole process.
 */
#include "base/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/make_directories.h"
#include "file_text.h"

using namespace qpa;
using namespace qpa::base;

namespace {

namespace fs = std::filesystem;

// The messages of the log lines in `content`, without their date-and-time prefixes.
std::vector<std::string> messages(const std::string& content) {
  // Each line must start with the 20-character date-and-time prefix; a shorter line is reported
  // and kept whole so the comparison still shows it.
  std::vector<std::string> out;
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    EXPECT_GE(line.size(), 20u) << line;
    EXPECT_EQ(line[4], '/') << line;
    EXPECT_EQ(line[19], ' ') << line;
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return out;
}

mode_t currentUmask() {
  // umask can only be read by setting it, so it is set to 0 and put straight back; created files
  // are expected to have their mode reduced by it.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Sets or unsets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a std::string because a later setenv or unsetenv may change the
    // storage getenv returned.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the caller's pointer is kept, so the name must outlive this object; the tests pass
  // literals.
  const char* name_;
  std::optional<std::string> previous_;
};

class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qpa-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    processLog().detachFile();
    processLog().setStderr(STDERR_FILENO);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST(LogDirectoryTest, ChoosesFlagThenCacheDirectory) {
  struct Case {
    const char* name;
    std::string logdir;
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  };
  // The flag is returned untouched, not even cleaned; XDG_CACHE_HOME counts only when absolute,
  // and a relative one gives no directory at all instead of falling back to HOME, while an empty
  // one counts as unset.
  const std::vector<Case> cases = {
      {"flag wins and stays unchanged", "logs/../x/", "/xdg", "/home/u", "logs/../x/"},
      {"absolute XDG", "", "/xdg/cache/", "/home/u", "/xdg/cache/Quelvaro"},
      {"XDG root", "", "/", "/home/u", "/Quelvaro"},
      {"relative XDG means none", "", "cache", "/home/u", std::nullopt},
      {"empty XDG falls back to HOME", "", "", "/home/u", "/home/u/.cache/Quelvaro"},
      {"unset XDG falls back to HOME", "", nullptr, "/home/u/", "/home/u/.cache/Quelvaro"},
      {"HOME is not required to be absolute", "", nullptr, "u", "u/.cache/Quelvaro"},
      {"neither", "", nullptr, nullptr, std::nullopt},
      {"both empty", "", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logDirectory(c.logdir, c.xdg, c.home), c.expected);
  }
}

TEST_F(LogFileTest, MakeDirectoriesCreatesMissingParentsAndAcceptsExisting) {
  const std::string nested = path("a/b/c/");
  // The path ends in a slash and three levels are missing; each created level must carry 0755 less
  // the umask.
  ASSERT_TRUE(makeDirectories(nested, 0755));
  for (const std::string& d : {path("a"), path("a/b"), path("a/b/c")}) {
    SCOPED_TRACE(d);
    struct stat info {};
    ASSERT_EQ(::stat(d.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0755 & ~currentUmask());
  }
  // Repeating the call on existing directories, or on a path ending in ".", still succeeds.
  EXPECT_TRUE(makeDirectories(nested, 0755));
  EXPECT_TRUE(makeDirectories(path("a/b/."), 0755));

  writeFile(path("file"), "x");
  Status onFile = makeDirectories(path("file/sub"), 0755);
  ASSERT_FALSE(onFile);
  // The error names the first component that exists but is no directory, not the whole requested
  // path.
  EXPECT_EQ(onFile.error().message(), "mkdir " + path("file") + ": not a directory");
}

TEST_F(LogFileTest, FileAtThresholdIsAppendedTo) {
  const std::string log = path("print-agent.log");
  // A file of exactly logRotateBytes is kept: rotation needs strictly more, so the write appends
  // and the size becomes logRotateBytes + 1.
  writeFile(log, std::string(logRotateBytes, 'a'));
  Result<UniqueFd> fd = openLogFile(log);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_EQ(::write(fd->get(), "z", 1), 1);
  fd->reset();
  EXPECT_EQ(fs::file_size(log), static_cast<std::uintmax_t>(logRotateBytes + 1));
  EXPECT_FALSE(fs::exists(log + ".old"));
}

TEST_F(LogFileTest, LargerFileRotatesAndReplacesOldGeneration) {
  const std::string log = path("print-agent.log");
  // One byte over the threshold, openLogFile moves the file to ".old", discarding the earlier
  // ".old", and starts an empty file.
  writeFile(log, std::string(logRotateBytes + 1, 'a'));
  writeFile(log + ".old", "earlier generation");
  Result<UniqueFd> fd = openLogFile(log);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_EQ(::write(fd->get(), "new\n", 4), 4);
  fd->reset();
  EXPECT_EQ(readFile(log), "new\n");
  EXPECT_EQ(fs::file_size(log + ".old"), static_cast<std::uintmax_t>(logRotateBytes + 1));
}

TEST_F(LogFileTest, TheFileIsRotatedWhileRunningOncePastTheThreshold) {
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  processLog().setStderr(devNull);
  const std::string log = path("print-agent.log");
  // Small enough to stay in place at start and after the "logging to" line; the line after
  // that pushes it past the threshold.
  const std::size_t loggingLine = 20 + std::string("logging to \n").size() + log.size();
  // prefill plus the "logging to" line stays 10 bytes under the threshold, so setupLogging keeps
  // the file in place.
  const std::size_t prefill = static_cast<std::size_t>(logRotateBytes) - loggingLine - 10;
  const std::string earlier = std::string(prefill - 1, 'a') + "\n";
  writeFile(log, earlier);
  writeFile(log + ".old", "earlier generation");
  Options options;
  options.logdir = dir_;
  setupLogging(options);
  // This 121-byte line (20-byte prefix, 100 b and a newline) takes the file past the threshold yet
  // is written into it; rotation happens only before the next line.
  logLine("{}", std::string(100, 'b'));
  logLine("after the rotation");
  // A fresh file grows to the threshold again before it is rotated.
  const std::string line(999, 'c');  // 1,020 bytes with the date, time and newline
  // With 1,020-byte lines, this many lines plus the 39-byte "after the rotation" line keep the new
  // file at or under the threshold, as checked below.
  const std::int64_t lines = logRotateBytes / 1020;
  for (std::int64_t i = 0; i < lines; ++i) logLine("{}", line);
  processLog().setStderr(STDERR_FILENO);
  ::close(devNull);

  std::string old = readFile(log + ".old");
  EXPECT_EQ(old.size(), prefill + loggingLine + 121);
  EXPECT_TRUE(old.starts_with(earlier)) << old.substr(0, 100);
  EXPECT_EQ(messages(old.substr(prefill)),
            (std::vector<std::string>{"logging to " + log, std::string(100, 'b')}));
  std::string current = readFile(log);
  EXPECT_EQ(current.size(), static_cast<std::size_t>(39 + lines * 1020));
  EXPECT_LE(current.size(), static_cast<std::size_t>(logRotateBytes));
  EXPECT_EQ(messages(current).front(), "after the rotation");

  // One line more and the current file is the old one.
  processLog().setStderr(devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  logLine("{}", line);
  logLine("last");
  processLog().setStderr(STDERR_FILENO);
  ::close(devNull);
  // The extra 1,020-byte line pushes the current file past the threshold, so it becomes ".old"
  // whole and "last" starts a fresh file.
  EXPECT_EQ(readFile(log + ".old").size(), current.size() + 1020);
  EXPECT_EQ(messages(readFile(log)), std::vector<std::string>{"last"});
}

TEST_F(LogFileTest, NewFileIsCreatedWithMode0644AndAppends) {
  const std::string log = path("print-agent.log");
  Result<UniqueFd> fd = openLogFile(log);
  ASSERT_TRUE(fd) << fd.error().message();
  struct stat info {};
  ASSERT_EQ(::fstat(fd->get(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644 & ~currentUmask());
  // Writes land at the end even after the offset was moved away from it.
  ASSERT_EQ(::write(fd->get(), "one\n", 4), 4);
  ASSERT_EQ(::lseek(fd->get(), 0, SEEK_SET), 0);
  ASSERT_EQ(::write(fd->get(), "two\n", 4), 4);
  // The descriptor is close-on-exec, so it is not inherited across an exec.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  fd->reset();
  EXPECT_EQ(readFile(log), "one\ntwo\n");
}

TEST_F(LogFileTest, UnopenableFileIsAnError) {
  // A directory in the file's place cannot be opened for writing, not even by root.
  const std::string log = path("print-agent.log");
  ASSERT_TRUE(fs::create_directory(log));
  Result<UniqueFd> fd = openLogFile(log);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "open " + log + ": is a directory");
}

TEST_F(LogFileTest, SetupAttachesFileAndLogsItsPathFirst) {
  const std::string captured = path("stderr");
  int stderrFd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(stderrFd, 0);
  processLog().setStderr(stderrFd);

  Options options;
  // setupLogging itself must create the log directory and both missing parents.
  options.logdir = dir_ + "/missing/parents/";
  setupLogging(options);
  logLine("next line");

  const std::string log = dir_ + "/missing/parents/print-agent.log";
  const std::string content = readFile(log);
  EXPECT_EQ(messages(content), (std::vector<std::string>{"logging to " + log, "next line"}));
  // Standard error receives exactly the same lines as the file, the "logging to" line included.
  EXPECT_EQ(readFile(captured), content);
  processLog().setStderr(STDERR_FILENO);
  ::close(stderrFd);
}

TEST_F(LogFileTest, SetupUsesCacheDirectoryWithoutFlag) {
  // HOME names a path that does not exist, so only the XDG directory can hold the file.
  ScopedEnv xdg("XDG_CACHE_HOME", dir_.c_str());
  ScopedEnv home("HOME", "/nonexistent-home");
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  processLog().setStderr(devNull);
  setupLogging(Options{});
  processLog().setStderr(STDERR_FILENO);
  ::close(devNull);
  const std::string log = dir_ + "/Quelvaro/print-agent.log";
  EXPECT_NE(readFile(log).find("logging to " + log + "\n"), std::string::npos);
}

TEST_F(LogFileTest, SetupFailuresAreSilentAndLeaveStandardErrorAlone) {
  const std::string captured = path("stderr");
  int stderrFd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(stderrFd, 0);
  processLog().setStderr(stderrFd);

  // None of the three failing setups may write anything to standard error, and the process log
  // must stay usable afterwards.
  ASSERT_TRUE(fs::create_directories(path("blocked/print-agent.log")));
  writeFile(path("plainfile"), "x");
  {
    Options options;
    options.logdir = path("blocked");  // the log file's place is taken by a directory
    setupLogging(options);
  }
  {
    Options options;
    options.logdir = path("plainfile/sub");  // the directory cannot be created
    setupLogging(options);
  }
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "relative/cache");  // no cache directory at all
    setupLogging(Options{});
  }
  EXPECT_EQ(readFile(captured), "");
  logLine("still logging");
  const std::string after = readFile(captured);
  EXPECT_TRUE(after.ends_with(" still logging\n")) << after;
  // A relative cache variable must not cause a directory to be created under the working
  // directory.
  EXPECT_FALSE(fs::exists("relative"));
  processLog().setStderr(STDERR_FILENO);
  ::close(stderrFd);
}

}  // namespace
