#include "http/wire.h"

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

namespace qpa::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;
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

}  // namespace

Wire::Wire(asio::ip::tcp::socket socket) : socket_(std::move(socket)), deadline_(socket_) {
  error_code ec;
  // Only the direct writes of write() see this; asynchronous operations work as before.
  socket_.non_blocking(true, ec);
}

bool Wire::timedOut(const error_code& ec) const {
  return ec == asio::error::timed_out ||
         (ec == asio::error::operation_aborted && deadline_.expired());
}

awaitable<error_code> Wire::readSome(std::size_t size) {
  if (deadline_.passed()) co_return asio::error::timed_out;
  if (size == 0) size = boost::beast::read_size(buffer_, 65536);
  if (size == 0) co_return bhttp::error::buffer_overflow;
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(size), nothrow);
  if (!ec) buffer_.commit(n);
  co_return ec;
}

awaitable<error_code> Wire::readStep(RequestParser& parser, std::size_t readSize,
                                     std::size_t trailerLimit) {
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

std::string_view Wire::bufferText() const {
  auto data = buffer_.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace qpa::http
