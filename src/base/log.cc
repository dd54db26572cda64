/*
 * Formats each message into a line stamped with the local time and writes it while holding the
 * ProcessLog mutex, first to the standard-error descriptor and then to any attached file. The
 * file's size comes from fstat at attach and at rotation, and each line's length is added to it.
 * Once that count passes rotateAt_, the rotate callback is asked for a replacement descriptor.
 */
#include "base/log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace qpa::base {

namespace {

// A missing descriptor or a failed fstat gives 0, so counting then starts from zero.
std::int64_t fileSize(int fd) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_size);
}

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  std::string line =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void ProcessLog::write(std::string_view message) {
  std::string line = formatLogLine(std::time(nullptr), message);
  std::lock_guard lock(mu_);
  // A line that standard error refuses is not written to the file either.
  if (!writeAll(stderrFd_, line, "standard error")) return;
  if (!file_) return;
  (void)writeAll(file_.get(), line, "the log file");
  fileBytes_ += static_cast<std::int64_t>(line.size());
  if (rotate_ && fileBytes_ > rotateAt_) rotateFile();
}

void ProcessLog::attachFile(UniqueFd fd, std::int64_t rotateAfter,
                            std::function<UniqueFd()> rotate) {
  std::lock_guard lock(mu_);
  file_ = std::move(fd);
  fileBytes_ = fileSize(file_.get());
  rotateAfter_ = rotateAfter;
  // Starting at the larger value stops a file that is already past the threshold from rotating on
  // its first line. For example, a 7 MiB file attached with a 5 MiB threshold next rotates once it
  // grows past 7 MiB.
  rotateAt_ = std::max(rotateAfter, fileBytes_);
  rotate_ = std::move(rotate);
}

void ProcessLog::rotateFile() {
  if (UniqueFd fresh = rotate_()) file_ = std::move(fresh);
  fileBytes_ = fileSize(file_.get());
  // A rotation that failed leaves the file growing; it is tried again after another
  // rotateAfter_ bytes rather than on every line.
  rotateAt_ = fileBytes_ <= rotateAfter_ ? rotateAfter_ : fileBytes_ + rotateAfter_;
}

// Attaching an empty descriptor with no callback ends both file writes and rotation.
void ProcessLog::detachFile() { attachFile(UniqueFd()); }

void ProcessLog::setStderr(int fd) {
  std::lock_guard lock(mu_);
  stderrFd_ = fd;
}

ProcessLog& processLog() {
  static ProcessLog log;
  return log;
}

}  // namespace qpa::base
