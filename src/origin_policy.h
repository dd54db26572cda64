// Who may call the agent's endpoints across origins: the allowed-origin list, the per-request
// origin decision with its cross-origin reply headers, and the agent's own request header.
#pragma once

#include <string>
#include <string_view>

#include "http_types.h"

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
  // four cross-origin headers; the agent's own origin ("http://" + Host) and requests without
  // an Origin get none. `requireOrigin` refuses requests that carry no Origin. The allowed
  // request headers are Content-Type and X-Quelvaro-Print, and Idempotency-Key as well for a
  // preflight that asks for it.
  bool cors(http::Response& res, const http::Request& req, bool requireOrigin) const;

 private:
  std::string origins_;
};

// Whether the request carries a non-empty X-Quelvaro-Print header; refuses it with a plain-text
// 403 otherwise. A cross-origin page cannot send this header without a preflight, which the
// origin policy answers only for allowed origins.
bool requireHeader(http::Response& res, const http::Request& req);
