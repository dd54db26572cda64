/*
 * Renders and sends replies: replyHead builds the status line and header block from a Response and
 * its ReplyFraming, writeReply sends that head and the body together in one gathered write, and
 * serverRefusal builds the plain-text Response that the server sends for a request it refuses. The
 * reason phrase comes from Beast's status table.
 */
#include "http/reply.h"

#include <array>
#include <boost/beast/http/status.hpp>

namespace qpa::http {

namespace {

// Statuses 1xx, 204 and 304 carry no body: 304 gets no Content-Length header, and writeReply sends
// none of its body.
bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

std::string replyHead(const Response& res, const ReplyFraming& framing) {
  namespace bhttp = boost::beast::http;
  int status = res.status();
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
  if (bodyAllowed(status)) head += "Content-Length: " + std::to_string(res.body().size()) + "\r\n";
  // HTTP/1.1 keeps connections open unless told otherwise, so only an HTTP/1.0 request (version
  // 10) kept alive hears "keep-alive"; version 11 gets no Connection header.
  if (!framing.keepAlive) {
    head += "Connection: close\r\n";
  } else if (framing.version < 11) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

boost::asio::awaitable<bool> writeReply(Wire& wire, const Response& res,
                                        const ReplyFraming& framing) {
  std::string head = replyHead(res, framing);
  // The body buffer stays empty for a bodyless status or a HEAD reply, whose head still states the
  // length.
  std::array<boost::asio::const_buffer, 2> parts{boost::asio::buffer(head),
                                                 boost::asio::const_buffer()};
  if (bodyAllowed(res.status()) && !framing.headOnly) parts[1] = boost::asio::buffer(res.body());
  // The write gives back something that tests true on failure, hence the negation.
  co_return !co_await wire.write(parts);
}

Response serverRefusal(int status, std::string_view text) {
  Response res;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.writeHeader(status);
  res.write(text);
  return res;
}

}  // namespace qpa::http
