#include "origin_policy.h"

#include "base/utf8_scan.h"

namespace qpa {

namespace {

// Whether a preflight names `header` in its Access-Control-Request-Headers list.
bool asksForHeader(const http::Request& req, std::string_view header) {
  std::string_view rest = req.header("Access-Control-Request-Headers");
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (http::equalFold(name, header)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool OriginPolicy::originAllowed(std::string_view origin) const {
  std::string_view rest = origins_;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view entry = base::trimSpace(rest.substr(0, comma));
    if (!entry.empty() && entry == origin) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool OriginPolicy::ownOrigin(std::string_view origin, std::string_view host) {
  constexpr std::string_view scheme = "http://";
  return origin.starts_with(scheme) && origin.substr(scheme.size()) == host;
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
    // A preflight that asks for Idempotency-Key gets it added; every other reply keeps the
    // list as it always was.
    res.set("Access-Control-Allow-Headers", preflight && asksForHeader(req, "Idempotency-Key")
                                                ? "Content-Type, X-Quelvaro-Print, Idempotency-Key"
                                                : "Content-Type, X-Quelvaro-Print");
    // Sent whether or not a preflight asked with Access-Control-Request-Private-Network, so
    // browsers that still ask get their answer.
    res.set("Access-Control-Allow-Private-Network", "true");
    res.set("Vary", "Origin");
    if (!preflight) return true;
    // A browser's preflight names the method it wants. Every page print costs one unless the
    // browser may keep the answer, so such a preflight also learns the method allowed and how
    // long to keep the answer; a bare OPTIONS gets the four headers alone.
    if (!req.header("Access-Control-Request-Method").empty()) {
      res.set("Access-Control-Allow-Methods", "POST");
      res.set("Access-Control-Max-Age", std::to_string(preflightMaxAge));
    }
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

}  // namespace qpa
