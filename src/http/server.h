// The HTTP/1.1 server: one coroutine per connection on the calling thread, routes matched by
// exact percent-decoded path with "/" as the catch-all, unclean paths redirected before any
// route runs, and the header limit and time-outs of a server that faces browsers.
#pragma once

#include "base/error.h"
#include "http/types.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace qpa::http {

struct Route {
  std::string path;
  Handler handler;
};

struct ServerSettings {
  std::chrono::milliseconds readHeaderTimeout{5000};  // request line and header block
  std::chrono::milliseconds readTimeout{30000};       // the whole request, body included
  std::chrono::milliseconds writeTimeout{60000};      // from the end of the header block
  std::chrono::milliseconds idleTimeout{60000};       // between requests of one connection
  std::size_t headerLimit = 1052672;
};

class Server {
 public:
  // `routes` must hold "/", the catch-all.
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
