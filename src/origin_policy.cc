#include "origin_policy.h"

#include <fmt/format.h>
#include <utf8proc.h>

namespace {

// Unicode white space: the ASCII controls tab to carriage return, U+0085, and the separator
// categories (space, line and paragraph separators, which take in U+00A0 and U+3000).
bool whiteSpace(utf8proc_int32_t c) {
  if ((c >= '\t' && c <= '\r') || c == 0x85) return true;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

// Removes Unicode white space from both ends. Invalid UTF-8 is not white space and stops the
// trimming.
std::string_view trimSpace(std::string_view s) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  while (!s.empty()) {
    utf8proc_int32_t c = 0;
    auto len = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(s.size()), &c);
    if (len <= 0 || !whiteSpace(c)) break;
    s.remove_prefix(static_cast<size_t>(len));
    bytes += len;
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence (at most four bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
      --start;
    utf8proc_int32_t c = 0;
    const auto* last = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + start);
    auto len = utf8proc_iterate(last, static_cast<utf8proc_ssize_t>(s.size() - start), &c);
    if (len <= 0 || static_cast<size_t>(len) != s.size() - start || !whiteSpace(c)) break;
    s.remove_suffix(static_cast<size_t>(len));
  }
  return s;
}

}  // namespace

std::vector<std::string_view> originEntries(std::string_view origins) {
  std::vector<std::string_view> entries;
  for (;;) {
    const size_t comma = origins.find(',');
    const std::string_view entry = trimSpace(origins.substr(0, comma));
    if (!entry.empty()) entries.push_back(entry);
    if (comma == std::string_view::npos) return entries;
    origins.remove_prefix(comma + 1);
  }
}

bool OriginPolicy::originAllowed(std::string_view origin) const {
  std::string_view rest = origins_;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view entry = trimSpace(rest.substr(0, comma));
    if (!entry.empty() && entry == origin) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool OriginPolicy::ownOrigin(std::string_view origin, std::string_view host) const {
  constexpr std::string_view scheme = "http://";
  if (!origin.starts_with(scheme)) return false;
  const std::string_view named = origin.substr(scheme.size());
  if (named == host) return true;
  if (ownPort_ <= 0) return false;
  // A browser leaves the default port out of an origin.
  const std::string port = ownPort_ == 80 ? "" : fmt::format(":{}", ownPort_);
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (named.size() == name.size() + port.size() && named.starts_with(name) &&
        named.ends_with(port)) {
      return true;
    }
  }
  return false;
}

bool OriginPolicy::cors(http::Response& res, const http::Request& req, bool requireOrigin) const {
  const std::string_view origin = req.header("Origin");
  const bool preflight = req.method == "OPTIONS";
  if (origin.empty()) {
    if (requireOrigin) {
      http::replyText(res, "Origin header required", 403);
      return false;
    }
    return !preflight;
  }
  // The status page served by the agent itself: same origin, so no cross-origin headers.
  if (ownOrigin(origin, req.host)) return !preflight;
  if (originAllowed(origin)) {
    res.set("Access-Control-Allow-Origin", origin);
    res.set("Access-Control-Allow-Headers", "Content-Type, X-Quelvaro-Print");
    // Sent whether or not a preflight asked with Access-Control-Request-Private-Network, so
    // browsers that still ask get their answer.
    res.set("Access-Control-Allow-Private-Network", "true");
    res.set("Vary", "Origin");
    if (!preflight) return true;
    // Every page print costs a preflight unless the browser may keep the answer; the three
    // POST endpoints are the only ones that need one.
    res.set("Access-Control-Allow-Methods", "POST");
    res.set("Access-Control-Max-Age", std::to_string(preflightMaxAge));
    res.writeHeader(204);
    return false;
  }
  http::replyText(res, "origin not allowed", 403);
  return false;
}

bool requireHeader(http::Response& res, const http::Request& req) {
  if (!req.header("X-Quelvaro-Print").empty()) return true;
  http::replyText(res, "missing X-Quelvaro-Print header", 403);
  return false;
}
