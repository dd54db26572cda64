// Who may call the agent's endpoints across origins: the allowed-origin list, the per-request
// origin decision with its cross-origin reply headers, and the agent's own request header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.h"

namespace qpa {

class OriginPolicy {
 public:
  // `origins` is the -origin value: origins separated by commas.
  explicit OriginPolicy(std::string origins) : origins_(std::move(origins)) {}

  // Whether `origin` equals, byte for byte, one entry of the list. Entries are the pieces
  // between commas with Unicode white space trimmed from both ends; empty entries match
  // nothing. `origin` itself is compared as it is: no wildcards, no case folding, no
  // normalising of ports or slashes.
  bool originAllowed(std::string_view origin) const;

  // Applies the origin policy to one request and answers whether the handler should go on.
  // False means the reply is decided here: a plain-text 403, a 204 to a preflight from an
  // allowed origin, or nothing at all (an empty 200). A caller from a listed origin gets the
  // four cross-origin headers, and a browser's preflight (one that names its method) two more:
  // the allowed method and how long the browser may keep the answer. The agent's own origin
  // (see ownOrigin) and requests without an Origin get none. `requireOrigin` refuses requests
  // that carry no Origin. The allowed request headers are Content-Type and X-Quelvaro-Print, and
  // Idempotency-Key as well for a preflight that asks for it.
  bool cors(http::Response& res, const http::Request& req, bool requireOrigin) const;

  // Whether `origin` is the agent's own, that of its status page: "http://" followed by the
  // request's Host exactly as received. The page opened as http://127.0.0.1:<port> or as
  // http://localhost:<port> sends its requests with the same name in Origin and Host.
  static bool ownOrigin(std::string_view origin, std::string_view host);

 private:
  std::string origins_;
};

// How long a browser may keep a preflight answer, in seconds: Chromium's own upper limit.
inline constexpr int preflightMaxAge = 7200;

// Whether the request carries a non-empty X-Quelvaro-Print header; refuses it with a plain-text
// 403 otherwise. A cross-origin page cannot send this header without a preflight, which the
// origin policy answers only for allowed origins.
bool requireHeader(http::Response& res, const http::Request& req);

}  // namespace qpa
