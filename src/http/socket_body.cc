#include "http/socket_body.h"

#include <string>

namespace qpa::http {

using boost::asio::awaitable;

SocketBody::SocketBody(Wire& wire, RequestParser& parser, Clock::time_point deadline,
                       bool expectContinue, std::size_t trailerLimit)
    : wire_(wire),
      parser_(parser),
      deadline_(deadline),
      expectContinue_(expectContinue),
      trailerLimit_(trailerLimit) {
  if (auto length = parser_.content_length()) declared_ = *length;
}

awaitable<BodyEnd> SocketBody::read(std::function<bool(std::string_view)> sink) {
  if (failed_) co_return BodyEnd::failed;
  if (parser_.is_done()) co_return BodyEnd::complete;
  // The read deadline cancels the read but keeps the connection, so that the handler can
  // still answer the failed read.
  wire_.deadline().set(deadline_);
  if (expectContinue_ && !continued_) {
    // The client waits for this before it sends the body.
    continued_ = true;
    static constexpr std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
    if (co_await wire_.write(boost::asio::buffer(go))) {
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

awaitable<bool> SocketBody::finish() {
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

}  // namespace qpa::http
