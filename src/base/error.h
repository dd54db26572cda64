// Errors as values: a message for people, what kind of failure it is, and the error it wraps (its
// cause), if any. Operations return std::expected<T, Error>; callers add context by wrapping.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qpa::base {

// What kind of failure an error is, as the one who asked should act on it.
enum class ErrorKind {
  internal,     // something failed that the caller cannot mend: report it as a fault
  invalid,      // the request itself is wrong: sent again unchanged it fails again
  unavailable,  // the agent or its printer cannot do it now but may soon: a retry may succeed
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::internal)
      : message_(std::move(message)), kind_(kind) {}
  // A new error whose text is `message` and which keeps `cause` attached, and its kind: context
  // added in front does not change what kind of failure it is.
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        cause_(std::make_shared<const Error>(std::move(cause))),
        kind_(cause_->kind_) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // The system error number somewhere along the cause chain, or 0.
  int sysErrno() const;

  static Error system(std::string message, int err, ErrorKind kind = ErrorKind::internal) {
    Error e(std::move(message), kind);
    e.errno_ = err;
    return e;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  ErrorKind kind_ = ErrorKind::internal;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::internal) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

// The system's reason for errno `err`, in lower case as users see it: "permission denied".
std::string sysReason(int err);

// The error of a failed system call on a file or object: "open /dev/usb/lp0: permission denied".
Error sysError(std::string_view op, std::string_view object, int err);

}  // namespace qpa::base
