// A small blocking HTTP/1.1 client for talking to a copy of the agent on this machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qpa::http {

struct HttpReply {
  int status = 0;
  std::string body;  // at most the limit asked for; the rest is left unread
};

// GET http://<address><target>, sending only Host. Connecting, sending and receiving the header
// and up to `bodyLimit` bytes of the body must all finish within `timeout`; an error when they
// do not, when the connection fails, or when the reply is not HTTP.
base::Result<HttpReply> httpGet(std::string_view address, std::string_view target,
                                std::chrono::milliseconds timeout, std::size_t bodyLimit);

}  // namespace qpa::http
