#include "base/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/log.h"
#include "base/make_directories.h"
#include "base/path.h"

namespace qpa::base {

std::optional<std::string> userCacheDirectory(const char* xdgCacheHome, const char* home) {
  std::string_view xdg = xdgCacheHome != nullptr ? xdgCacheHome : "";
  if (!xdg.empty()) {
    // A relative value cannot name a stable place, so it counts as no cache directory at all.
    if (xdg.front() != '/') return std::nullopt;
    return std::string(xdg);
  }
  std::string_view homeDir = home != nullptr ? home : "";
  if (homeDir.empty()) return std::nullopt;
  return std::string(homeDir) + "/.cache";
}

std::optional<std::string> logDirectory(std::string_view logdir, const char* xdgCacheHome,
                                        const char* home) {
  if (!logdir.empty()) return std::string(logdir);
  std::optional<std::string> cache = userCacheDirectory(xdgCacheHome, home);
  if (!cache) return std::nullopt;
  return joinPath(*cache, "Quelvaro");
}

Result<UniqueFd> openLogFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && info.st_size > logRotateBytes) {
    // If the rename fails the large file simply stays and is appended to.
    (void)::rename(path.c_str(), (path + ".old").c_str());
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(sysError("open", path, errno));
  return UniqueFd(fd);
}

void setupLogging(const Options& options) {
  std::optional<std::string> dir =
      logDirectory(options.logdir, std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"));
  if (!dir) return;
  if (!makeDirectories(*dir, 0755)) return;
  std::string path = joinPath(*dir, logFileName);
  Result<UniqueFd> fd = openLogFile(path);
  if (!fd) return;
  // The file is rotated as at start whenever it passes the threshold while the agent runs, so
  // a service that runs for months keeps it near that size.
  processLog().attachFile(std::move(*fd), logRotateBytes, [path] {
    Result<UniqueFd> fresh = openLogFile(path);
    return fresh ? std::move(*fresh) : UniqueFd();
  });
  logLine("logging to {}", path);
}

}  // namespace qpa::base
