// The checks on a request's Host header, made before any route runs: a request either names its
// host once, in characters a host and port may hold, or the server refuses it with a 400.
// (Whether the host is this machine's loopback interface is loopback.h's question.)
#pragma once

#include <expected>
#include <string_view>

#include "http/types.h"

namespace qpa::http {

// Whether a Host header value holds only the characters a host and port may hold.
bool validHostHeader(std::string_view host);

// The value of the request's one Host header ("" when an HTTP/1.0 request sends none), or the
// text of the 400 that refuses the request: the header missing from an HTTP/1.1 request, sent
// more than once, or malformed. `version` is the request's, 11 for HTTP/1.1.
std::expected<std::string_view, std::string_view> hostHeader(const Fields& fields, int version);

}  // namespace qpa::http
