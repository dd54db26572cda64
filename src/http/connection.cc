#include "http/server.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/log.h"
#include "http/request_parser.h"
#include "http/request_target.h"

namespace qpa::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// What may be left unread of a body after its handler and still be skipped to keep the
// connection; more than this and the connection closes instead.
constexpr std::size_t discardLimit = 256 * 1024;

using Parser = RequestParser;
using error_code = boost::system::error_code;

// Whether `pending`, what the parser has left unread of a chunked body while it waits for more,
// may go on growing (chunkLineLimit is the parser's). The parser takes chunk data as it comes, so
// it only ever waits on a chunk-size line (after the CRLF that ends the previous chunk) or, once
// the last chunk's line is complete, on the trailer fields, which are bounded like a header block
// by `trailerLimit`.
bool chunkFramingFits(std::string_view pending, std::size_t trailerLimit) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  if (pending.size() <= chunkLineLimit) return true;
  bool lineComplete = pending.substr(0, chunkLineLimit).find('\n') != std::string_view::npos;
  return lineComplete && pending.size() <= trailerLimit;
}

// All of a connection's time limits on one timer. Most requests only move the limit later,
// which costs nothing: the timer stays armed for the earlier time and, when it fires before the
// limit, re-arms for the limit then in force. Only a limit earlier than the armed time re-arms
// it at once. (Arming a timer for every read and write was two timer system calls a request.)
// When the limit passes, the socket's pending operations are cancelled; the connection stays
// open, so a handler can still answer a read that timed out.
class Deadline {
 public:
  explicit Deadline(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
  ~Deadline() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Operations still pending at `when` are cancelled then; a time already past cancels at once.
  void set(Clock::time_point when) {
    state_->when = when;
    state_->expired = false;
    if (when < state_->armedFor) arm(state_, when);
  }
  void after(Clock::duration span) { set(Clock::now() + span); }
  // No limit any more: the connection is closed, and its timer should not keep the event loop
  // running until it fires.
  void stop() {
    state_->when = never;
    state_->armedFor = never;
    state_->timer.cancel();
  }

  // Whether the limit passed and cancelled what was pending; the next set() clears it.
  bool expired() const { return state_->expired; }
  // Whether the limit has passed: an operation started now would be cancelled at once.
  bool passed() const { return Clock::now() >= state_->when; }

 private:
  static constexpr Clock::time_point never = Clock::time_point::max();

  // Shared with the timer's handler, which may run after the connection has gone.
  struct State {
    explicit State(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    tcp::socket* socket;  // null once the connection has gone
    asio::steady_timer timer;
    Clock::time_point when = never;
    Clock::time_point armedFor = never;
    bool expired = false;
  };

  static void arm(const std::shared_ptr<State>& state, Clock::time_point at) {
    state->armedFor = at;
    state->timer.expires_at(at);  // a wait still pending ends as cancelled
    state->timer.async_wait([state](error_code ec) {
      if (ec || state->socket == nullptr) return;
      state->armedFor = never;
      if (Clock::now() >= state->when) {
        state->expired = true;
        error_code ignored;
        state->socket->cancel(ignored);
      } else if (state->when != never) {
        arm(state, state->when);
      }
    });
  }

  std::shared_ptr<State> state_;
};

// A connection's socket with its read buffer and its time limit: what reading a request and
// writing a reply need.
class Wire {
 public:
  explicit Wire(tcp::socket socket) : socket_(std::move(socket)), deadline_(socket_) {
    error_code ec;
    // Only the direct writes below see this; asynchronous operations work as before.
    socket_.non_blocking(true, ec);
  }

  tcp::socket& socket() { return socket_; }
  beast::flat_buffer& buffer() { return buffer_; }
  Deadline& deadline() { return deadline_; }

  // Whether `ec` is the end of an operation that the time limit cancelled or refused.
  bool timedOut(const error_code& ec) const {
    return ec == asio::error::timed_out ||
           (ec == asio::error::operation_aborted && deadline_.expired());
  }

  // Reads whatever the socket has next into the buffer, at most `size` bytes (0: as much as
  // the buffer has room for, up to 64 KiB).
  awaitable<error_code> readSome(std::size_t size = 0) {
    if (deadline_.passed()) co_return asio::error::timed_out;
    if (size == 0) size = beast::read_size(buffer_, 65536);
    if (size == 0) co_return bhttp::error::buffer_overflow;
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(size), nothrow);
    if (!ec) buffer_.commit(n);
    co_return ec;
  }

  // Parses what is buffered and, when the parser needs more than that, reads more first (at
  // most `readSize` bytes, as readSome). This is Beast's own read step, except that a request
  // already in the buffer (it usually arrives in one piece) is parsed at once instead of
  // completing through a turn of the event loop. While a body is read (`trailerLimit` not 0),
  // chunk framing that outgrows its bounds (chunkFramingFits) fails the step.
  awaitable<error_code> readStep(Parser& parser, std::size_t readSize = 0,
                                 std::size_t trailerLimit = 0) {
    for (;;) {
      if (buffer_.size() != 0) {
        error_code ec;
        std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec != bhttp::error::need_more) co_return ec;
        if (trailerLimit != 0 && !chunkFramingFits(bufferText(), trailerLimit)) {
          co_return bhttp::error::bad_chunk;
        }
      }
      error_code ec = co_await readSome(readSize);
      if (ec == asio::error::eof) {
        if (!parser.got_some()) co_return bhttp::error::end_of_stream;
        parser.put_eof(ec);  // a message cut short, or one that ends with the stream
        co_return ec ? ec : error_code(bhttp::error::partial_message);
      }
      if (ec) co_return ec;
    }
  }

  std::string_view bufferText() const {
    auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // Writes all of `parts`. Loopback nearly always takes a reply whole at once, so it is written
  // straight away; only what the socket does not take waits for the event loop.
  template <class Buffers>
  awaitable<error_code> write(const Buffers& parts) {
    // A reply due before now is cut off, not sent late (a job that held its printer past the
    // write time-out gets no reply).
    if (deadline_.passed()) co_return asio::error::timed_out;
    error_code ec;
    std::size_t done = socket_.write_some(parts, ec);
    std::size_t total = asio::buffer_size(parts);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    if (done == total) co_return error_code();
    beast::buffers_suffix<Buffers> rest(parts);
    rest.consume(done);
    auto [wec, n] = co_await asio::async_write(socket_, rest, nothrow);
    co_return wec;
  }

 private:
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  Deadline deadline_;
};

// The body of the request being served, read from the socket on demand.
class SocketBody final : public BodyReader {
 public:
  SocketBody(Wire& wire, Parser& parser, Clock::time_point deadline, bool expectContinue,
             std::size_t trailerLimit)
      : wire_(wire),
        parser_(parser),
        deadline_(deadline),
        expectContinue_(expectContinue),
        trailerLimit_(trailerLimit) {
    if (auto length = parser_.content_length()) declared_ = *length;
  }

  std::optional<std::uint64_t> declaredLength() const override { return declared_; }

  awaitable<BodyEnd> read(std::function<bool(std::string_view)> sink) override {
    if (failed_) co_return BodyEnd::failed;
    if (parser_.is_done()) co_return BodyEnd::complete;
    // The read deadline cancels the read but keeps the connection, so that the handler can
    // still answer the failed read.
    wire_.deadline().set(deadline_);
    if (expectContinue_ && !continued_) {
      // The client waits for this before it sends the body.
      continued_ = true;
      static constexpr std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
      if (co_await wire_.write(asio::buffer(go))) {
        failed_ = true;
        co_return BodyEnd::failed;
      }
    }
    while (!parser_.is_done()) {
      // Bodies are read in 64 KiB pieces: the few KiB that suit a header block would take an
      // 8 MiB job through thousands of reads.
      if (co_await wire_.readStep(parser_, 65536, trailerLimit_)) {
        failed_ = true;
        co_return BodyEnd::failed;
      }
      std::string piece = parser_.takeBody();
      if (!piece.empty() && !sink(piece)) co_return BodyEnd::stopped;
    }
    co_return BodyEnd::complete;
  }

  // Whether the connection can serve another request: the body was read to its end, or what is
  // left of it could be skipped.
  awaitable<bool> finish() {
    if (failed_) co_return false;
    if (parser_.is_done()) co_return true;
    if (expectContinue_ && !continued_) co_return false;  // the client never sent it
    std::size_t skipped = 0;
    auto skipping = read([&](std::string_view piece) {
      skipped += piece.size();
      return skipped <= discardLimit;
    });
    BodyEnd end = co_await std::move(skipping);
    co_return end == BodyEnd::complete;
  }

 private:
  Wire& wire_;
  Parser& parser_;
  Clock::time_point deadline_;
  bool expectContinue_;
  std::size_t trailerLimit_;
  std::optional<std::uint64_t> declared_;
  bool continued_ = false;
  bool failed_ = false;
};

std::string endpointText(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The five characters that could end an HTML attribute or start markup, as entities.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A burst: this many connections open at once. Once they have gone again (at most
// quietConnections left, say a status page's), the memory they used is handed back to the
// system. The C library keeps freed memory for reuse, and after thousands of connections it is
// scattered between live blocks where it never shrinks back on its own; a trim once per burst
// costs a few milliseconds, one after every connection would cost that on every request.
constexpr int burstConnections = 64;
constexpr int quietConnections = 4;

// Asio keeps a small record for every socket it has registered in a pool for reuse, and never
// frees it. Taken one connection at a time, those records land between the connections' own
// memory and pin it after the connections have gone: half of a burst's memory could never go
// back to the system. So once many connections are open, the pool is grown ahead of need, a
// block of records together, by opening that many sockets at once and closing them again.
constexpr int recordsUnreserved = 32;  // fewer connections than this pin next to nothing
constexpr int recordBlock = 256;       // ~50 KiB of records; costs ~1 ms once per block

void reserveSocketRecords(asio::io_context& io, int count) {
  std::vector<tcp::socket> block;
  block.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    error_code ec;
    block.emplace_back(io).open(tcp::v4(), ec);
    if (ec) break;  // out of descriptors: the pool grows one record at a time meanwhile
  }
}  // closed together: each record goes back to the pool, side by side

bool temporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
    case ETIMEDOUT:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

}  // namespace

class Connection {
 public:
  Connection(const Server& server, tcp::socket socket)
      : server_(server), settings_(server.settings_), wire_(std::move(socket)) {
    error_code ec;
    auto remote = wire_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(remote);
  }

  awaitable<void> run() {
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

 private:
  // Serves one request; false when the connection must not be used again.
  awaitable<bool> serveOne(Clock::time_point start) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(settings_.headerLimit));
    parser.body_limit(boost::none);  // the route wrapper caps what a handler reads
    wire_.deadline().set(start + settings_.readHeaderTimeout);
    error_code ec;
    do {
      ec = co_await wire_.readStep(parser);
    } while (!ec && !parser.is_header_done());
    if (ec == bhttp::error::header_limit) {
      co_await replyError("431 Request Header Fields Too Large");
      co_return false;
    }
    if (wire_.timedOut(ec) || ec == bhttp::error::end_of_stream ||
        ec == asio::error::connection_reset) {
      co_return false;
    }
    if (ec) {
      co_await replyError("400 Bad Request");
      co_return false;
    }
    Clock::time_point headerEnd = Clock::now();

    std::vector<std::string_view> hosts;
    int transferCodings = 0;
    bool chunked = false;
    for (const auto& [name, value] : parser.fields()) {
      if (equalFold(name, "Host")) hosts.push_back(value);
      if (equalFold(name, "Transfer-Encoding")) {
        ++transferCodings;
        chunked = equalFold(value, "chunked");
      }
    }
    if (transferCodings > 0 && (transferCodings > 1 || !chunked)) {
      // Only "chunked" alone can be read. Any other coding would leave the body's end unknown:
      // read as no body, its bytes would be taken for the next request.
      co_await replyError("501 Not Implemented", "Unsupported transfer encoding");
      co_return false;
    }
    std::optional<RequestTarget> target = parseRequestTarget(parser.target());
    std::string_view problem;
    if (parser.version() >= 11 && hosts.empty())
      problem = "400 Bad Request: missing required Host header";
    else if (hosts.size() > 1)
      problem = "400 Bad Request: too many Host headers";
    else if (!hosts.empty() && !validHostHeader(hosts[0]))
      problem = "400 Bad Request: malformed Host header";
    else if (!target)
      problem = "400 Bad Request";
    if (!problem.empty()) {
      co_await replyError(problem);
      co_return false;
    }

    Request req;
    req.method = parser.method();
    req.target = parser.target();
    req.path = target->path;
    req.host = !target->host.empty() ? target->host
               : hosts.empty()       ? std::string()
                                     : std::string(hosts[0]);
    req.headers = std::move(parser.fields());
    bool expectContinue = http::equalFold(req.header("Expect"), "100-continue");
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
    } else if (auto location = cleanPathRedirect(*target)) {
      redirect(req, res, *location);
    } else {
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
      endWatch();
      if (panicked) co_return false;
    }

    bool keep = !wantsClose && !res.closing();
    if (keep) keep = co_await body.finish();
    co_return co_await writeResponse(req, res, keep, headerEnd + settings_.writeTimeout,
                                     parser.version()) &&
        keep;
  }

  // Watching for the caller going away while its handler works (see Request::watchCaller).
  struct CallerWatch {
    explicit CallerWatch(tcp::socket& s) : socket(&s) {}
    tcp::socket* socket;  // null once the handler has returned: the watch has ended
    std::shared_ptr<CallerPresence> presence = std::make_shared<CallerPresence>();
  };

  std::shared_ptr<const CallerPresence> watchCaller(Clock::time_point replyDeadline) {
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
  static void awaitHangUp(std::shared_ptr<CallerWatch> watch) {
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

  void endWatch() {
    if (!watch_) return;
    watch_->socket = nullptr;
    error_code ignored;
    wire_.socket().cancel(ignored);  // ends the wait; nothing else is pending between requests
    watch_.reset();
  }

  static void redirect(const Request& req, Response& res, const std::string& location) {
    res.set("Location", location);
    if (req.method == "GET" || req.method == "HEAD") {
      res.set("Content-Type", "text/html; charset=utf-8");
      res.writeHeader(301);
      // The location comes from the request line, so it is escaped before it goes into HTML.
      res.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
    } else {
      res.writeHeader(301);
    }
  }

  // Writes the reply: the status line, the handler's headers, the framing headers that the
  // server owns, then the body unless the method or status has none.
  awaitable<bool> writeResponse(const Request& req, Response& res, bool keep,
                                Clock::time_point deadline, int version) {
    int status = res.status();
    bool bodyAllowed = status >= 200 && status != 204 && status != 304;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))) +
                       "\r\n";
    for (const auto& [name, value] : res.headers()) {
      if (equalFold(name, "Content-Length") || equalFold(name, "Connection")) continue;
      head += name;
      head += ": ";
      // A line break in a value would start a header of its own.
      for (char c : value) head += c == '\r' || c == '\n' ? ' ' : c;
      head += "\r\n";
    }
    if (bodyAllowed) head += "Content-Length: " + std::to_string(res.body().size()) + "\r\n";
    if (!keep)
      head += "Connection: close\r\n";
    else if (version < 11)
      head += "Connection: keep-alive\r\n";
    head += "\r\n";
    std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::const_buffer()};
    if (bodyAllowed && req.method != "HEAD") parts[1] = asio::buffer(res.body());
    wire_.deadline().set(deadline);
    co_return !co_await wire_.write(parts);
  }

  // The server's own answer to a request it cannot read ("400 Bad Request: ..."), with the
  // text as its body unless another is given; the connection closes after it.
  awaitable<void> replyError(std::string_view text, std::string_view body = {}) {
    if (body.empty()) body = text;
    std::string reply = "HTTP/1.1 " + std::string(text.substr(0, text.find(':'))) +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                        std::string(body);
    wire_.deadline().after(settings_.readHeaderTimeout);
    co_await wire_.write(asio::buffer(reply));
  }

  // Half-closes, then drains what the client still sends for a moment, so that unread input
  // does not turn the close into a reset that destroys the reply in flight.
  awaitable<void> closeGracefully() {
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

  const Server& server_;
  const ServerSettings& settings_;
  Wire wire_;
  std::string remote_;
  std::shared_ptr<CallerWatch> watch_;  // while a handler watches its caller
};

Server::Server(std::vector<Route> routes, ServerSettings settings)
    : routes_(std::move(routes)), settings_(settings) {}

const Handler& Server::route(std::string_view path) const {
  const Handler* fallback = nullptr;
  for (const auto& r : routes_) {
    if (r.path == path) return r.handler;
    if (r.path == "/") fallback = &r.handler;
  }
  return *fallback;
}

void Server::serveConnection(int fd) {
  asio::io_context io{1};
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  asio::co_spawn(
      io, [connection]() { return connection->run(); }, asio::detached);
  io.run();
}

base::Error Server::serve(int listenFd) {
  asio::io_context io{1};
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), listenFd, ec);
  if (ec) return base::Error("serve: " + base::sysReason(ec.value()));
  std::string local = endpointText(acceptor.local_endpoint(ec));
  std::optional<base::Error> failure;
  int open = 0;                      // connections being served
  int peak = 0;                      // the most open at once since memory was last handed back
  int reserved = recordsUnreserved;  // connections the socket records suffice for
  // Runs on the serving thread when a connection has ended.
  auto ended = [&] {
    --open;
    if (peak < burstConnections || open > quietConnections) return;
    peak = open;
    // Posted, so that the ended connection's own memory is freed first.
    asio::post(io, [] { ::malloc_trim(0); });
  };

  auto acceptLoop = [&]() -> awaitable<void> {
    std::chrono::milliseconds pause{0};
    for (;;) {
      auto [aec, socket] = co_await acceptor.async_accept(nothrow);
      if (aec) {
        std::string text = "accept tcp " + local + ": accept4: " + base::sysReason(aec.value());
        if (!temporaryAcceptError(aec)) {
          failure = base::Error(text);
          io.stop();
          co_return;
        }
        pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(pause * 2, std::chrono::milliseconds(1000));
        base::logLine("http: Accept error: {}; retrying in {}", text, base::formatDuration(pause));
        asio::steady_timer timer(io, pause);
        co_await timer.async_wait(nothrow);
        continue;
      }
      pause = std::chrono::milliseconds(0);
      peak = std::max(peak, ++open);
      if (open >= reserved) {
        reserveSocketRecords(io, recordBlock);
        reserved = open + recordBlock;
      }
      auto connection = std::make_shared<Connection>(*this, std::move(socket));
      // A failure inside one connection ends that connection alone.
      asio::co_spawn(
          io, [connection]() { return connection->run(); },
          [&ended](std::exception_ptr e) {
            ended();
            if (!e) return;
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& failure) {
              base::logLine("http: connection ended by failure: {}", failure.what());
            } catch (...) {
              base::logLine("http: connection ended by failure");
            }
          });
    }
  };
  asio::co_spawn(io, acceptLoop(), asio::detached);
  io.run();
  return failure ? *failure : base::Error("serve: the server stopped");
}

}  // namespace qpa::http
