/*
 * Carries out one blocking GET: httpGet parses the numeric address, then runs the exchange
 * coroutine on its own io_context until it ends. The exchange connects, writes the request, reads
 * the header, then reads the body straight into the reply's string until the parser is done or
 * bodyLimit bytes are held, all under one stream deadline.
 */
#include "http/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>

#include "http/loopback.h"

namespace qpa::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Errors come back as the first tuple element instead of being thrown, so each step can turn its
// own error into a message.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

base::Result<tcp::endpoint> parseEndpoint(std::string_view address) {
  auto parts = splitHostPort(address);
  if (!parts) return base::fail("address " + std::string(address) + ": missing port in address");
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(parts->host), ec);
  unsigned port = 0;
  auto [end, perr] =
      std::from_chars(parts->port.data(), parts->port.data() + parts->port.size(), port);
  // make_address does no name lookup, so "localhost:9110" fails here, as do an empty port,
  // trailing characters as in "80x", and a port above 65535.
  if (ec || perr != std::errc() || end != parts->port.data() + parts->port.size() || port > 65535) {
    return base::fail("address " + std::string(address) + ": not a numeric address and port");
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

asio::awaitable<base::Result<HttpReply>> exchange(tcp::endpoint endpoint, std::string host,
                                                  std::string target,
                                                  std::chrono::milliseconds timeout,
                                                  std::size_t bodyLimit) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One deadline for the whole exchange.
  stream.expires_after(timeout);
  auto failure = [&](std::string_view what, const boost::system::error_code& ec) {
    std::string reason = ec == beast::error::timeout ? "timeout awaiting response" : ec.message();
    return base::fail("GET http://" + host + target + ": " + std::string(what) + ": " + reason);
  };
  if (auto [ec] = co_await stream.async_connect(endpoint, nothrow); ec)
    co_return failure("dial", ec);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, host);
  if (auto [ec, n] = co_await bhttp::async_write(stream, req, nothrow); ec)
    co_return failure("write", ec);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  // Lifts the parser's own body limit, so bodyLimit alone bounds what is kept.
  parser.body_limit(boost::none);
  if (auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, nothrow); ec) {
    co_return failure("read", ec);
  }
  HttpReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  // Each round points the buffer body at the unused tail of the string, and the room left unfilled
  // gives the count held. With bodyLimit 0 no body is read.
  reply.body.resize(bodyLimit);
  std::size_t have = 0;
  while (!parser.is_done() && have < bodyLimit) {
    parser.get().body().data = reply.body.data() + have;
    parser.get().body().size = bodyLimit - have;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, nothrow);
    have = bodyLimit - parser.get().body().size;
    // need_buffer only means the tail given is full; the loop test then stops once bodyLimit bytes
    // are held.
    if (ec == bhttp::error::need_buffer) continue;
    if (ec) co_return failure("read body", ec);
  }
  reply.body.resize(have);
  co_return reply;
}

}  // namespace

base::Result<HttpReply> httpGet(std::string_view address, std::string_view target,
                                std::chrono::milliseconds timeout, std::size_t bodyLimit) {
  auto endpoint = parseEndpoint(address);
  if (!endpoint) return base::fail(endpoint.error());
  asio::io_context io{1};
  // Stays the result only if the handler never runs; an exception escaping the coroutine becomes
  // "GET: internal failure".
  base::Result<HttpReply> result = base::fail("GET: not run");
  asio::co_spawn(io,
                 exchange(*endpoint, std::string(address), std::string(target), timeout, bodyLimit),
                 [&](std::exception_ptr e, base::Result<HttpReply> r) {
                   result = e ? base::fail("GET: internal failure") : std::move(r);
                 });
  io.run();
  return result;
}

}  // namespace qpa::http
