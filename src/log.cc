#include "log.h"

#include <cerrno>

namespace {

// Writes all of `data`; false on any failure, including a short write that makes no progress.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                 local.tm_sec);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void ProcessLog::write(std::string_view message) {
  std::string line = formatLogLine(std::time(nullptr), message);
  std::lock_guard lock(mu_);
  // A line that standard error refuses is not written to the file either.
  if (!writeAll(stderr_fd_, line)) return;
  if (file_fd_ >= 0) (void)writeAll(file_fd_, line);
}

void ProcessLog::attachFile(int fd) {
  std::lock_guard lock(mu_);
  if (file_fd_ >= 0) ::close(file_fd_);
  file_fd_ = fd;
}

void ProcessLog::detachFile() { attachFile(-1); }

void ProcessLog::setStderr(int fd) {
  std::lock_guard lock(mu_);
  stderr_fd_ = fd;
}

ProcessLog& processLog() {
  static ProcessLog log;
  return log;
}
