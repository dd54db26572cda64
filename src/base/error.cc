/*
 * Turns system error numbers into the agent's error texts: a lower-case reason that does not
 * depend on the locale, and an "op object: reason" message that keeps the errno so sysErrno can
 * find it along a cause chain.
 */
#include "base/error.h"

#include <string.h>

#include <cctype>

namespace qpa::base {

int Error::sysErrno() const {
  // The outermost error that carries a number wins, so wrapping an error in context keeps its
  // number reachable.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

std::string sysReason(int err) {
  // strerrordesc_np is locale-free: the text never changes with the user's language.
  const char* desc = strerrordesc_np(err);
  std::string reason = desc != nullptr ? desc : "errno " + std::to_string(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Error sysError(std::string_view op, std::string_view object, int err) {
  std::string text;
  text.reserve(op.size() + object.size() + 32);
  text.append(op).append(" ").append(object).append(": ").append(sysReason(err));
  return Error::system(std::move(text), err);
}

}  // namespace qpa::base
