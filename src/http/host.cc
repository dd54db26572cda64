/*
 * Finds the one Host header by a case-insensitive name match and checks its characters against a
 * table of letters, digits and the listed punctuation.
 */
#include "http/host.h"

#include <array>

namespace qpa::http {

bool validHostHeader(std::string_view host) {
  static constexpr auto table = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  for (unsigned char c : host) {
    // Bytes at or above 0x80 are not in the table, so any non-ASCII host is refused; an empty
    // value passes.
    if (!table[c]) return false;
  }
  return true;
}

std::expected<std::string_view, std::string_view> hostHeader(const Fields& fields, int version) {
  const std::string* host = nullptr;
  for (const auto& [name, value] : fields) {
    if (!equalFold(name, "Host")) continue;
    // A second Host header is refused whatever the version.
    if (host != nullptr) return std::unexpected("400 Bad Request: too many Host headers");
    host = &value;
  }
  if (host == nullptr) {
    if (version >= 11) return std::unexpected("400 Bad Request: missing required Host header");
    return std::string_view();
  }
  if (!validHostHeader(*host)) return std::unexpected("400 Bad Request: malformed Host header");
  return std::string_view(*host);
}

}  // namespace qpa::http
