/*
 * Builds the reply head as one string: the status line with Beast's reason text, the reply's own
 * headers in their order, then the Content-Length and Connection lines it adds itself. A reply it
 * cannot write byte for byte as Beast would gets nullopt and is left to Beast's general handling.
 */
#include "response_head.h"

#include <boost/beast/http/status.hpp>

namespace {

bool trimmedByBeast(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return !value.empty() && (blank(value.front()) || blank(value.back()));
}

}  // namespace

std::optional<std::string> fastResponseHead(const http::Response& res, int status, bool bodyAllowed,
                                            std::size_t bodySize, bool keep, int version) {
  if (status < 100 || status > 999) return std::nullopt;
  // The first pass sizes the buffer: each header adds 4 bytes for ": " and CRLF; e.g. "Host: a"
  // adds 4 + 1 + 4 = 9.
  std::size_t size = 64;
  for (const auto& [name, value] : res.headers()) {
    if (http::equalFold(name, "Content-Length") || http::equalFold(name, "Connection") ||
        http::equalFold(name, "Transfer-Encoding") || trimmedByBeast(value)) {
      return std::nullopt;
    }
    size += name.size() + value.size() + 4;
  }
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string head;
  head.reserve(size + reason.size() + 40);
  head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  head.append(reason.data(), reason.size()).append("\r\n");
  for (const auto& [name, value] : res.headers()) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (bodyAllowed) head.append("Content-Length: ").append(std::to_string(bodySize)).append("\r\n");
  if (!keep)
    head.append("Connection: close\r\n");
  else if (version < 11)
    head.append("Connection: keep-alive\r\n");
  head.append("\r\n");
  return head;
}
