// One client connection of the server: reads its requests one after the other, refuses those
// it cannot serve, runs each other one's route, writes the reply and keeps the connection for
// the next request while both ends allow it and its time limits hold.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "http/server.h"
#include "http/types.h"
#include "http/wire.h"

namespace qpa::http {

class Connection {
 public:
  Connection(const Server& server, boost::asio::ip::tcp::socket socket);

  // Serves requests until the connection ends, then closes it.
  boost::asio::awaitable<void> run();

 private:
  // Watching for the caller going away while its handler works (see Request::watchCaller).
  struct CallerWatch {
    explicit CallerWatch(boost::asio::ip::tcp::socket& s) : socket(&s) {}
    boost::asio::ip::tcp::socket* socket;  // null once the handler has returned: the watch ended
    std::shared_ptr<CallerPresence> presence = std::make_shared<CallerPresence>();
  };

  boost::asio::awaitable<bool> serveOne(Clock::time_point start);
  boost::asio::awaitable<bool> runRoute(Request& req, Response& res);
  boost::asio::awaitable<void> refuse(int status, std::string_view text);
  std::shared_ptr<const CallerPresence> watchCaller(Clock::time_point replyDeadline);
  static void awaitHangUp(std::shared_ptr<CallerWatch> watch);
  void endWatch();
  boost::asio::awaitable<void> closeGracefully();

  const Server& server_;
  const ServerSettings& settings_;
  Wire wire_;
  std::string remote_;
  std::shared_ptr<CallerWatch> watch_;  // while a handler watches its caller
};

}  // namespace qpa::http
