// The status line and header block of a reply, written directly: the server's fast path for
// replies, byte for byte what Beast's serializer writes for them, without its buffer machinery.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "http_types.h"

// The head for `res` with status `status` (HTTP/1.1 status line, the reply's headers in order,
// Content-Length of `bodySize` when `bodyAllowed`, then "Connection: close" unless `keep`, or
// "Connection: keep-alive" for a kept HTTP/1.0 client). Nothing when the reply needs Beast's
// general handling: a status outside 100 to 999, a header the writer itself manages
// (Content-Length, Connection, Transfer-Encoding) or a value with a blank or tab at either end
// (which Beast trims).
std::optional<std::string> fastResponseHead(const http::Response& res, int status, bool bodyAllowed,
                                            std::size_t bodySize, bool keep, int version);
