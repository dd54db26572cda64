// A connection's socket with its read buffer and its time limit: reading what a request sends
// and writing what its reply says, each bounded by the connection's Deadline.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/deadline.h"
#include "http/request_parser.h"

namespace qpa::http {

// Completes an awaited operation with its error code as a value instead of throwing it.
inline constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

class Wire {
 public:
  using error_code = boost::system::error_code;

  explicit Wire(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  Deadline& deadline() { return deadline_; }

  // Whether `ec` is the end of an operation that the time limit cancelled or refused.
  bool timedOut(const error_code& ec) const;

  // Reads whatever the socket has next into the buffer, at most `size` bytes (0: as much as
  // the buffer has room for, up to 64 KiB).
  boost::asio::awaitable<error_code> readSome(std::size_t size = 0);

  // Parses what is buffered and, when the parser needs more than that, reads more first (at
  // most `readSize` bytes, as readSome). A request already in the buffer (it usually arrives in
  // one piece) is parsed at once instead of completing through a turn of the event loop. While
  // a body is read (`trailerLimit` not 0), chunk framing that outgrows its bounds fails the
  // step: a chunk-size line past chunkLineLimit, or trailer fields past `trailerLimit`.
  boost::asio::awaitable<error_code> readStep(RequestParser& parser, std::size_t readSize = 0,
                                              std::size_t trailerLimit = 0);

  std::string_view bufferText() const;

  // Writes all of `parts`. Loopback nearly always takes a reply whole at once, so it is written
  // straight away; only what the socket does not take waits for the event loop.
  template <class Buffers>
  boost::asio::awaitable<error_code> write(const Buffers& parts) {
    // A reply due before now is cut off, not sent late (a job that held its printer past the
    // write time-out gets no reply).
    if (deadline_.passed()) co_return boost::asio::error::timed_out;
    error_code ec;
    std::size_t done = socket_.write_some(parts, ec);
    std::size_t total = boost::asio::buffer_size(parts);
    if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
      co_return ec;
    }
    if (done == total) co_return error_code();
    boost::beast::buffers_suffix<Buffers> rest(parts);
    rest.consume(done);
    auto [wec, n] = co_await boost::asio::async_write(socket_, rest, nothrow);
    co_return wec;
  }

 private:
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  Deadline deadline_;
};

// "address:port", as the log names either end of a connection.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace qpa::http
