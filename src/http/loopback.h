// Whether a request's host names this machine's loopback interface, and the guard every route is
// behind that follows from it.
#pragma once

#include <optional>
#include <string_view>

#include "http/types.h"

namespace qpa::http {

// Splits "host:port" or "[host]:port" into its parts; nullopt when the text is not of that form
// (no port, too many colons, stray brackets).
struct HostPort {
  std::string_view host;
  std::string_view port;
};
std::optional<HostPort> splitHostPort(std::string_view hostport);

// True for "localhost" in any letter case and for loopback IP addresses (127.0.0.0/8, their
// IPv4-mapped IPv6 forms, ::1), with or without a port; false for everything else, the empty
// host included. IPv4 is accepted only in four-part dotted decimal without leading zeros; an
// address with a zone does not parse.
bool loopbackHost(std::string_view host);

// The guard every route is behind: a request addressed to a loopback host passes (none); any
// other gets a plain-text 403, and nothing of its body is read. A page elsewhere that has its
// own name resolve to 127.0.0.1 still sends that name as the host, so it never reaches a route.
std::optional<Response> localOnly(const Request& req);

}  // namespace qpa::http
