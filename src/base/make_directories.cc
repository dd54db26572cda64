#include "base/make_directories.h"

#include <sys/stat.h>

#include <cerrno>

namespace qpa::base {

Status makeDirectories(const std::string& path, mode_t mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }

  // The parent is everything before the last element, trailing slashes aside.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (Status parent = makeDirectories(path.substr(0, start - 1), mode); !parent) return parent;
  }

  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  // Another process may have made it meanwhile, or the path ends in "." or "..".
  if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return fail(sysError("mkdir", path, err));
}

}  // namespace qpa::base
