// Owning a file descriptor and writing to one: the one owner that closes a descriptor when it
// goes out of scope, with a checked close for files whose last write must be known to have
// landed, and the one helper that writes a whole text.
#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"

namespace qpa::base {

// Owns one descriptor (or none, -1) and closes it when destroyed or reset. Moving hands the
// descriptor over; it is never closed twice.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (its close error unexamined) and takes `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes the descriptor and reports its close error: for a written file, the last chance to
  // learn that the data did not reach the disk. `object` names it in the error.
  Status close(std::string_view object);

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, going on after interruptions and partial writes. `object`
// names the file in the error ("write /etc/x: no space left on device"); a write that takes
// nothing counts as an I/O error.
Status writeAll(int fd, std::string_view data, std::string_view object);

}  // namespace qpa::base
