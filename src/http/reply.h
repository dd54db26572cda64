// The one reply writer: every reply the server sends, a handler's and the server's own refusals
// alike, goes out through writeReply with the framing headers that the server owns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "http/types.h"
#include "http/wire.h"

namespace qpa::http {

// How a reply goes out on its connection.
struct ReplyFraming {
  bool keepAlive = false;  // false: "Connection: close", and the connection ends after it
  int version = 11;        // the request's HTTP version: HTTP/1.0 hears that it is kept
  bool headOnly = false;   // a reply to HEAD: its body's length goes out, the body does not
};

// The status line and header block of `res`: the handler's headers (a line break in a value
// turned into a space), then the Content-Length and Connection headers that the framing
// decides, in place of any the handler set.
std::string replyHead(const Response& res, const ReplyFraming& framing);

// Writes `res` whole: its head, then its body unless the status or the framing has none.
// False when the write failed or its deadline passed, which leaves the connection unusable.
boost::asio::awaitable<bool> writeReply(Wire& wire, const Response& res,
                                        const ReplyFraming& framing);

// The server's own answer to a request it cannot serve: `text` as a plain-text body, no more.
// It goes out with the connection closing after it.
Response serverRefusal(int status, std::string_view text);

}  // namespace qpa::http
