// The cap on what a handler can read of one request body: a reader over the body that stops
// at the cap and has the connection close after the reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

#include "http/types.h"

namespace qpa::http {

// A body reader that yields at most `cap` bytes of `inner`; past that it reports tooLarge and
// asks `res` to close the connection. A body whose declared length is over `cap` reports
// tooLarge at once, with nothing read.
class CappedBody final : public BodyReader {
 public:
  CappedBody(BodyReader* inner, std::uint64_t cap, Response& res)
      : inner_(inner), cap_(cap), res_(res) {}
  boost::asio::awaitable<BodyEnd> read(std::function<bool(std::string_view)> sink) override;

 private:
  BodyReader* inner_;
  std::uint64_t cap_;
  Response& res_;
};

}  // namespace qpa::http
