// The body of the request being served, read from its connection on demand: "100 Continue"
// when the client waits for it, the read time-out, and what is left unread skipped or not.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "http/request_parser.h"
#include "http/types.h"
#include "http/wire.h"

namespace qpa::http {

// What may be left unread of a body after its handler and still be skipped to keep the
// connection; more than this and the connection closes instead. A closing connection drains
// at most this much too.
inline constexpr std::size_t discardLimit = 256 * 1024;

class SocketBody final : public BodyReader {
 public:
  // `deadline` is when the whole request, body included, must have arrived; `expectContinue`
  // says the client waits for "100 Continue" before it sends the body; chunk trailer fields
  // may take up to `trailerLimit` bytes.
  SocketBody(Wire& wire, RequestParser& parser, Clock::time_point deadline, bool expectContinue,
             std::size_t trailerLimit);

  std::optional<std::uint64_t> declaredLength() const override { return declared_; }
  boost::asio::awaitable<BodyEnd> read(std::function<bool(std::string_view)> sink) override;

  // Whether the connection can serve another request: the body was read to its end, or what is
  // left of it could be skipped.
  boost::asio::awaitable<bool> finish();

 private:
  Wire& wire_;
  RequestParser& parser_;
  Clock::time_point deadline_;
  bool expectContinue_;
  std::size_t trailerLimit_;
  std::optional<std::uint64_t> declared_;
  bool continued_ = false;
  bool failed_ = false;
};

}  // namespace qpa::http
