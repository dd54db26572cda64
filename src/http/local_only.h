// The wrapper every route passes through: only requests addressed to a loopback host reach the
// handler; each such request counts as activity, and its body is capped.
#pragma once

#include <cstdint>

#include "base/activity.h"
#include "http/types.h"

namespace qpa::http {

// The most of one request's body that a handler can read.
inline constexpr std::uint64_t bodyCap = 8388608;

// Refuses a non-loopback host with a plain-text 403 (no activity, body unread), marks activity,
// caps the body at `bodyCap` (reading past it ends with BodyEnd::tooLarge and closes the
// connection after the reply), then runs `handler`.
http::Handler localOnly(base::ActivityRecord& activity, http::Handler handler);

// A body reader that yields at most `cap` bytes of `inner`; past that it reports tooLarge and
// asks `res` to close the connection. A body whose declared length is over `cap` reports
// tooLarge at once, with nothing read.
class CappedBody final : public http::BodyReader {
 public:
  CappedBody(http::BodyReader* inner, std::uint64_t cap, http::Response& res)
      : inner_(inner), cap_(cap), res_(res) {}
  boost::asio::awaitable<http::BodyEnd> read(std::function<bool(std::string_view)> sink) override;

 private:
  http::BodyReader* inner_;
  std::uint64_t cap_;
  http::Response& res_;
};

}  // namespace qpa::http
