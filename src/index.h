// The status page: the handlers that serve the page, its script and its style sheet, and the
// headers those three replies share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/types.h"

namespace qpa {

inline constexpr std::string_view pageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Sets Content-Type, Content-Security-Policy, X-Content-Type-Options and Referrer-Policy, in that
// order, each replacing any earlier value. Writes no status and no body.
void setPageHeaders(http::Response& res, std::string_view contentType);

// Serves the page for the path "/" alone, whatever the method, origin or body. Every other path
// reaches this route as the catch-all and gets the plain-text 404, without the page headers.
boost::asio::awaitable<void> handleIndex(http::Request& req, http::Response& res);

// Serve the script and the style sheet, whatever the method.
boost::asio::awaitable<void> handleAppJS(http::Request& req, http::Response& res);
boost::asio::awaitable<void> handleAppCSS(http::Request& req, http::Response& res);

}  // namespace qpa
