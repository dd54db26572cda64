// The HTTP/1.1 server: one coroutine per connection on the calling thread, routes matched by
// exact percent-decoded path with "/" as the catch-all, unclean paths redirected before any
// route runs, only requests addressed to a loopback host let through to a route, and the limits
// and time-outs of a server that faces browsers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/types.h"

namespace qpa::http {

struct Route {
  std::string path;
  Handler handler;
};

// The most of one request's body that a handler can read, unless the settings say otherwise.
inline constexpr std::uint64_t bodyCap = 8388608;

struct ServerSettings {
  std::chrono::milliseconds readHeaderTimeout{5000};  // request line and header block
  std::chrono::milliseconds readTimeout{30000};       // the whole request, body included
  std::chrono::milliseconds writeTimeout{60000};      // from the end of the header block
  std::chrono::milliseconds idleTimeout{60000};       // between requests of one connection
  std::size_t headerLimit = 1052672;
  // What a handler can read of one body: reading past it ends with BodyEnd::tooLarge, and the
  // connection closes after the reply.
  std::uint64_t bodyLimit = bodyCap;
};

class Server {
 public:
  // `routes` must hold "/", the catch-all. A request whose host is not loopback gets the
  // plain-text 403 "this agent only answers requests addressed to 127.0.0.1" instead of its
  // route, and nothing of its body is read.
  explicit Server(std::vector<Route> routes, ServerSettings settings = {});

  // Serves the listening socket `listenFd` (which the server takes over) on the calling thread
  // until accepting fails for a reason that is not temporary, and gives back that failure.
  base::Error serve(int listenFd);

  // Serves the one connected stream socket `fd` (which the server takes over) on the calling
  // thread until that connection ends. Any stream socket will do, a socketpair end included:
  // fuzzers feed whole requests through it without a listener.
  void serveConnection(int fd);

 private:
  friend class Connection;
  const Handler& route(std::string_view path) const;

  std::vector<Route> routes_;
  ServerSettings settings_;
};

}  // namespace qpa::http
