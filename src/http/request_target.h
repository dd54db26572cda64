// What the server makes of a request line's target before any route runs: the target's parts,
// and the redirect that sends an unclean path to its clean form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/types.h"

namespace qpa::http {

struct RequestTarget {
  std::string host;         // from an absolute target ("http://host/path"), else empty
  std::string escapedPath;  // the path as sent, still percent-encoded
  std::string path;         // the path percent-decoded
  std::string rawQuery;     // after "?", without it
  bool asterisk = false;    // the target "*" (server-wide OPTIONS)
};

// Parses an origin-form ("/a?b"), absolute-form ("http://h/a") or asterisk-form target.
// nullopt for anything else, a malformed percent escape included.
std::optional<RequestTarget> parseRequestTarget(std::string_view target);

// Where an unclean path is sent: runs of "/", "." and ".." segments resolved, a trailing "/"
// kept, the query kept. nullopt when the escaped path is already clean.
std::optional<std::string> cleanPathRedirect(const RequestTarget& target);

// The 301 that sends a request for an unclean path to `location` (from cleanPathRedirect); to
// GET and HEAD with a short HTML page that links there.
Response redirectReply(std::string_view method, std::string_view location);

}  // namespace qpa::http
