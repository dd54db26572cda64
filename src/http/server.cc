#include "http/server.h"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/file_descriptor.h"
#include "base/log.h"
#include "http/connection.h"
#include "http/wire.h"

namespace qpa::http {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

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
    boost::system::error_code ec;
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
  base::UniqueFd owned(fd);
  asio::io_context io{1};
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(tcp::v4(), owned.get(), ec);
  if (ec) return;
  owned.release();  // the socket owns it now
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
