#include "http/connection.h"

#include <sys/socket.h>

#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "http/body_cap.h"
#include "http/host.h"
#include "http/loopback.h"
#include "http/reply.h"
#include "http/request_parser.h"
#include "http/request_target.h"
#include "http/socket_body.h"

namespace qpa::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using error_code = boost::system::error_code;

// Whether the request's body has an end the server can find: no Transfer-Encoding, or
// "chunked" alone. Any other coding would leave the body's end unknown: read as no body, its
// bytes would be taken for the next request.
bool bodyEndKnown(const Fields& fields) {
  int codings = 0;
  bool chunked = false;
  for (const auto& [name, value] : fields) {
    if (!equalFold(name, "Transfer-Encoding")) continue;
    ++codings;
    chunked = equalFold(value, "chunked");
  }
  return codings == 0 || (codings == 1 && chunked);
}

}  // namespace

Connection::Connection(const Server& server, tcp::socket socket)
    : server_(server), settings_(server.settings_), wire_(std::move(socket)) {
  error_code ec;
  auto remote = wire_.socket().remote_endpoint(ec);
  if (!ec) remote_ = endpointText(remote);
}

awaitable<void> Connection::run() {
  bool first = true;
  for (;;) {
    Clock::time_point start = Clock::now();
    if (wire_.buffer().size() == 0) {
      // Wait for the first bytes of a request: a new connection gets the header time-out, a
      // kept-alive one the idle time-out.
      wire_.deadline().after(first ? settings_.readHeaderTimeout : settings_.idleTimeout);
      if (co_await wire_.readSome(4096)) break;
      if (!first) start = Clock::now();
    }
    first = false;
    if (!co_await serveOne(start)) break;
  }
  co_await closeGracefully();
}

// Serves one request; false when the connection must not be used again.
awaitable<bool> Connection::serveOne(Clock::time_point start) {
  RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(settings_.headerLimit));
  parser.body_limit(boost::none);  // the cap applies to what a handler reads (runRoute)
  wire_.deadline().set(start + settings_.readHeaderTimeout);
  error_code ec;
  do {
    ec = co_await wire_.readStep(parser);
  } while (!ec && !parser.is_header_done());
  if (ec == bhttp::error::header_limit) {
    co_await refuse(431, "431 Request Header Fields Too Large");
    co_return false;
  }
  if (wire_.timedOut(ec) || ec == bhttp::error::end_of_stream ||
      ec == asio::error::connection_reset) {
    co_return false;
  }
  if (ec) {
    co_await refuse(400, "400 Bad Request");
    co_return false;
  }
  Clock::time_point headerEnd = Clock::now();

  if (!bodyEndKnown(parser.fields())) {
    co_await refuse(501, "Unsupported transfer encoding");
    co_return false;
  }
  std::expected<std::string_view, std::string_view> host =
      hostHeader(parser.fields(), parser.version());
  if (!host) {
    co_await refuse(400, host.error());
    co_return false;
  }
  std::optional<RequestTarget> target = parseRequestTarget(parser.target());
  if (!target) {
    co_await refuse(400, "400 Bad Request");
    co_return false;
  }

  Request req;
  req.method = parser.method();
  req.target = parser.target();
  req.path = target->path;
  req.host = !target->host.empty() ? target->host : std::string(*host);
  req.headers = std::move(parser.fields());
  bool expectContinue = equalFold(req.header("Expect"), "100-continue");
  SocketBody body(wire_, parser, start + settings_.readTimeout, expectContinue,
                  settings_.headerLimit);
  req.body = &body;
  req.watchCaller = [this, replyDeadline = headerEnd + settings_.writeTimeout] {
    return watchCaller(replyDeadline);
  };

  Response res;
  bool wantsClose = !parser.keep_alive();
  if (target->asterisk) {
    // The server-wide OPTIONS answers with an empty 200; any other method is a bad request.
    if (req.method != "OPTIONS") {
      res.writeHeader(400);
      wantsClose = true;
    }
  } else if (std::optional<std::string> location = cleanPathRedirect(*target)) {
    res = redirectReply(req.method, *location);
  } else if (!co_await runRoute(req, res)) {
    co_return false;
  }

  bool keep = !wantsClose && !res.closing();
  if (keep) keep = co_await body.finish();
  wire_.deadline().set(headerEnd + settings_.writeTimeout);
  ReplyFraming framing{
      .keepAlive = keep, .version = parser.version(), .headOnly = req.method == "HEAD"};
  co_return co_await writeReply(wire_, res, framing) && keep;
}

// Runs the route of `req.path` for a request addressed to this machine, with the body capped
// at the server's limit; anything else gets the 403 and nothing is read of its body. False
// when the handler failed with an exception: its connection ends with no reply.
awaitable<bool> Connection::runRoute(Request& req, Response& res) {
  if (std::optional<Response> refusal = localOnly(req)) {
    res = std::move(*refusal);
    co_return true;
  }
  BodyReader* uncapped = req.body;
  CappedBody capped(uncapped, settings_.bodyLimit, res);
  req.body = &capped;
  bool panicked = false;
  try {
    co_await server_.route(req.path)(req, res);
  } catch (const std::exception& e) {
    base::logLine("http: panic serving {}: {}", remote_, e.what());
    panicked = true;
  } catch (...) {
    base::logLine("http: panic serving {}: unknown failure", remote_);
    panicked = true;
  }
  req.body = uncapped;  // the capped reader ends here
  endWatch();
  co_return !panicked;
}

// The server's own answer to a request it cannot serve; the connection closes after it.
awaitable<void> Connection::refuse(int status, std::string_view text) {
  wire_.deadline().after(settings_.readHeaderTimeout);
  co_await writeReply(wire_, serverRefusal(status, text), ReplyFraming{.keepAlive = false});
}

std::shared_ptr<const CallerPresence> Connection::watchCaller(Clock::time_point replyDeadline) {
  if (watch_) return watch_->presence;
  watch_ = std::make_shared<CallerWatch>(wire_.socket());
  // The body has been read: from here on the one limit is the reply's. When it passes, the
  // wait below is cancelled, and the caller counts as gone, since a reply due before now is
  // cut off.
  wire_.deadline().set(replyDeadline);
  awaitHangUp(watch_);
  return watch_->presence;
}

// Waits, without reading, for the socket to turn readable: with the request read, that is the
// caller's end of the stream or a reset. The event loop goes on serving meanwhile.
void Connection::awaitHangUp(std::shared_ptr<CallerWatch> watch) {
  watch->socket->async_wait(tcp::socket::wait_read, [watch](error_code ec) {
    if (watch->socket == nullptr) return;
    if (ec) {
      // Cancelled by the reply's deadline, or the connection failed: no reply reaches the caller.
      watch->presence->markGone();
      return;
    }
    char byte;
    const ssize_t n = ::recv(watch->socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      watch->presence->markGone();
    } else if (n < 0) {
      awaitHangUp(std::move(watch));
    }
    // Otherwise the caller has sent its next request already: it is there, and from now on
    // its bytes would wake the wait at once, so the watch ends here.
  });
}

void Connection::endWatch() {
  if (!watch_) return;
  watch_->socket = nullptr;
  error_code ignored;
  wire_.socket().cancel(ignored);  // ends the wait; nothing else is pending between requests
  watch_.reset();
}

// Half-closes, then drains what the client still sends for a moment, so that unread input
// does not turn the close into a reset that destroys the reply in flight.
awaitable<void> Connection::closeGracefully() {
  error_code ec;
  tcp::socket& socket = wire_.socket();
  socket.shutdown(tcp::socket::shutdown_send, ec);
  wire_.deadline().after(std::chrono::milliseconds(500));
  std::vector<char> sink(16384);
  for (std::size_t drained = 0; drained < discardLimit;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(sink), nothrow);
    if (rec) break;
    drained += n;
  }
  socket.close(ec);
  wire_.deadline().stop();
}

}  // namespace qpa::http
