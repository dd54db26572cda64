/*
 * Implements the descriptor owner's closing and the write loop: reset drops close errors while
 * close reports them.
 */
#include "base/file_descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace qpa::base {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close(std::string_view object) {
  const int fd = release();
  if (fd < 0) return {};
  // The descriptor is gone whatever close answers, even when interrupted: never retried.
  if (::close(fd) != 0 && errno != EINTR) return fail(sysError("close", object, errno));
  return {};
}

Status writeAll(int fd, std::string_view data, std::string_view object) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("write", object, errno));
    // A write that accepts zero bytes would loop forever, so it is reported as EIO instead.
    if (n == 0) return fail(sysError("write", object, EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace qpa::base
