/*
 * Whole-file operations on raw descriptors. Each file is opened close-on-exec through openFile and
 * read through readAll's 64 KiB buffer. Writes end with a checked close of the target, since a
 * failed close can mean lost data. Every error names the operation and the path.
 */
#include "base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file_descriptor.h"

namespace qpa::base {

namespace {

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0) {
  // O_CLOEXEC keeps the descriptor out of any program started by exec; the owner closes it on
  // every early return.
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) return fail(sysError("open", path, errno));
  return fd;
}

// Reads `in` to its end, handing each piece read to `take`, which may stop the copy by failing.
template <class Take>
Status readAll(const UniqueFd& in, const std::string& source, Take take) {
  // The buffer is on the stack, 64 KiB per call; a piece handed to take is only valid until the
  // next read.
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read", source, errno));
    if (n == 0) return {};
    if (Status taken = take(std::string_view(buffer, static_cast<size_t>(n))); !taken) {
      return taken;
    }
  }
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  Result<UniqueFd> in = openFile(path, O_RDONLY);
  if (!in) return fail(in.error());
  std::string text;
  Status read = readAll(*in, path, [&](std::string_view piece) -> Status {
    text.append(piece);
    return {};
  });
  if (!read) return fail(read.error());
  return text;
}

Status writeWholeFile(const std::string& path, std::string_view text, mode_t mode) {
  Result<UniqueFd> out = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!out) return fail(out.error());
  if (Status written = writeAll(out->get(), text, path); !written) return written;
  // Closing through the owner lets a close failure reach the caller; the destructor would swallow
  // it.
  return out->close(path);
}

Status copyFile(const std::string& source, const std::string& target, mode_t mode) {
  Result<UniqueFd> in = openFile(source, O_RDONLY);
  if (!in) return fail(in.error());
  Result<UniqueFd> out = openFile(target, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!out) return fail(out.error());
  // The first failed write stops the copy and its error is returned; the partly written target
  // stays.
  Status copied = readAll(
      *in, source, [&](std::string_view piece) { return writeAll(out->get(), piece, target); });
  if (!copied) return copied;
  return out->close(target);
}

Status renameOver(const std::string& temporary, const std::string& target) {
  if (::rename(temporary.c_str(), target.c_str()) == 0) return {};
  // errno is saved before unlink can overwrite it, so the rename's own reason is reported.
  const int err = errno;
  (void)::unlink(temporary.c_str());
  return fail(
      Error::system(fmt::format("rename {} {}: {}", temporary, target, sysReason(err)), err));
}

Status removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  // unlink refuses a directory, so rmdir is tried next and removes it when it is empty.
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of a file says ENOTDIR; any other answer is the one that explains the failure.
  if (errno != ENOTDIR) err = errno;
  return fail(sysError("remove", path, err));
}

}  // namespace qpa::base
