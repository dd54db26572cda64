// The process log: each line reads "YYYY/MM/DD HH:MM:SS message" in local time and goes whole,
// under one lock, to standard error and then, once a log file is attached, to that file.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/file_descriptor.h"

namespace qpa::base {

class ProcessLog {
 public:
  // Writes one line; a newline is added unless the message ends with one.
  void write(std::string_view message);
  // From now on every line also goes to `fd`, which the log owns from here on. With `rotate`
  // given, once the file has grown past `rotateAfter` bytes the log calls it (under its lock)
  // for a fresh file: a descriptor it gives back replaces `fd`, an empty one leaves `fd` in
  // use and the next try comes after another `rotateAfter` bytes.
  void attachFile(UniqueFd fd, std::int64_t rotateAfter = 0, std::function<UniqueFd()> rotate = {});
  // Where standard-error lines go; tests point it at a pipe or a file.
  void setStderr(int fd);
  void detachFile();

 private:
  // Called with mu_ held, once the file has passed rotateAt_.
  void rotateFile();

  std::mutex mu_;
  int stderrFd_ = STDERR_FILENO;
  UniqueFd file_;
  std::int64_t fileBytes_ = 0;  // the file's size as this process has seen it grow
  std::int64_t rotateAfter_ = 0;
  std::int64_t rotateAt_ = 0;
  std::function<UniqueFd()> rotate_;
};

ProcessLog& processLog();

// The line as it is written: the local date and time of `when`, the message, one newline.
std::string formatLogLine(std::time_t when, std::string_view message);

template <class... Args>
void logLine(fmt::format_string<Args...> format, Args&&... args) {
  processLog().write(fmt::format(format, std::forward<Args>(args)...));
}

// A fatal line: logged, then the process ends with status 1 and nothing else runs.
template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
  processLog().write(fmt::format(format, std::forward<Args>(args)...));
  _exit(1);
}

}  // namespace qpa::base
