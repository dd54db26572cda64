// The process log: each line reads "YYYY/MM/DD HH:MM:SS message" in local time and goes whole,
// under one lock, to standard error and then, once a log file is attached, to that file.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

class ProcessLog {
 public:
  // Writes one line; a newline is added unless the message ends with one.
  void write(std::string_view message);
  // From now on every line also goes to `fd`, which the log owns from here on.
  void attachFile(int fd);
  // Where standard-error lines go; tests point it at a pipe or a file.
  void setStderr(int fd);
  void detachFile();

 private:
  std::mutex mu_;
  int stderr_fd_ = STDERR_FILENO;
  int file_fd_ = -1;
};

ProcessLog& processLog();

// The line as it is written: the local date and time of `when`, the message, one newline.
std::string formatLogLine(std::time_t when, std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  processLog().write(fmt::format(format, std::forward<Args>(args)...));
}

// A fatal line: logged, then the process ends with status 1 and nothing else runs.
template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  processLog().write(fmt::format(format, std::forward<Args>(args)...));
  _exit(1);
}
