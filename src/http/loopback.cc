/*
 * Splits host-and-port text and decides whether a request's host names the loopback interface;
 * localOnly turns a host that does not into the 403 reply and otherwise lets the request through.
 */
#include "http/loopback.h"

#include <arpa/inet.h>

#include <string>

#include "http/types.h"

namespace qpa::http {

std::optional<HostPort> splitHostPort(std::string_view hostport) {
  // The last colon splits off the port: "[::1]:9110" gives host "::1" and port "9110", while
  // "::1:80" is refused for the colons left in its host; the port may come back empty, as for
  // "host:".
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  size_t afterOpen = 0;
  size_t afterClose = 0;
  if (hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The port's colon must follow the closing bracket directly.
    if (close + 1 != colon) return std::nullopt;
    host = hostport.substr(1, close - 1);
    afterOpen = 1;
    afterClose = close + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (hostport.find('[', afterOpen) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', afterClose) != std::string_view::npos) return std::nullopt;
  return HostPort{host, hostport.substr(colon + 1)};
}

bool loopbackHost(std::string_view host) {
  if (host.empty()) return false;
  // Text that does not split, such as a bare "::1" or "[::1]", is taken whole, then loose brackets
  // at either end are dropped.
  if (auto split = splitHostPort(host)) host = split->host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (http::equalFold(host, "localhost")) return true;

  // inet_pton reads up to the first NUL: "::1" followed by a NUL and anything at all is no
  // address, not ::1.
  if (host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);  // inet_pton wants a terminated string
  unsigned char addr[16];
  // Any IPv4 address with first octet 127 counts; otherwise only the loopback6 value itself, or
  // mappedPrefix followed by a first IPv4 octet of 127.
  if (inet_pton(AF_INET, text.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), addr) != 1) return false;
  static constexpr unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(addr, addr + 16, loopback6)) return true;
  return std::equal(addr, addr + 12, mappedPrefix) && addr[12] == 127;
}

std::optional<Response> localOnly(const Request& req) {
  if (loopbackHost(req.host)) return std::nullopt;
  Response refusal;
  replyText(refusal, "this agent only answers requests addressed to 127.0.0.1", 403);
  return refusal;
}

}  // namespace qpa::http
