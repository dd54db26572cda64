// Whether a request's host names this machine's loopback interface.
#pragma once

#include <optional>
#include <string_view>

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

}  // namespace qpa::http
