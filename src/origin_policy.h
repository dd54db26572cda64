// Who may call the agent's endpoints across origins: the allowed-origin list, the per-request
// origin decision with its cross-origin reply headers, and the agent's own request header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http_types.h"

class OriginPolicy {
 public:
  // `origins` is the -origin value: origins separated by commas. `ownPort` is the port the
  // agent serves on, 0 when unknown: with it, the status page counts as the agent's own origin
  // whichever of the agent's two loopback names it was opened at.
  explicit OriginPolicy(std::string origins, std::int64_t ownPort = 0)
      : origins_(std::move(origins)), ownPort_(ownPort) {}

  // Whether `origin` equals, byte for byte, one entry of the list. Entries are the pieces
  // between commas with Unicode white space trimmed from both ends; empty entries match
  // nothing. `origin` itself is compared as it is: no wildcards, no case folding, no
  // normalising of ports or slashes.
  bool originAllowed(std::string_view origin) const;

  // Applies the origin policy to one request and answers whether the handler should go on.
  // False means the reply is decided here: a plain-text 403, a 204 to a preflight from an
  // allowed origin, or nothing at all (an empty 200). A caller from a listed origin gets the
  // four cross-origin headers, and its preflight two more: the allowed method and how long the
  // browser may keep the answer. The agent's own origin (see ownOrigin) and requests without an
  // Origin get none. `requireOrigin` refuses requests that carry no Origin.
  bool cors(http::Response& res, const http::Request& req, bool requireOrigin) const;

  // Whether `origin` is the agent's own, that of its status page: "http://" followed by the
  // request's Host exactly as received, or, with the own port known, "http://127.0.0.1:<port>"
  // or "http://localhost:<port>" (without ":80" for port 80) whatever the Host. Those are
  // loopback origins on the agent's own port, which no web site can take; a page of any other
  // port, scheme or host name still needs the list.
  bool ownOrigin(std::string_view origin, std::string_view host) const;

 private:
  std::string origins_;
  std::int64_t ownPort_ = 0;
};

// The entries of an -origin value as originAllowed reads them: the pieces between commas with
// Unicode white space trimmed from both ends, empty ones left out, in order.
std::vector<std::string_view> originEntries(std::string_view origins);

// How long a browser may keep a preflight answer, in seconds: Chromium's own upper limit.
inline constexpr int preflightMaxAge = 7200;

// Whether the request carries a non-empty X-Quelvaro-Print header; refuses it with a plain-text
// 403 otherwise. A cross-origin page cannot send this header without a preflight, which the
// origin policy answers only for allowed origins.
bool requireHeader(http::Response& res, const http::Request& req);
