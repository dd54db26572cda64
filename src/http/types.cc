/*
 * Holds the shared helpers behind handlers: ASCII case-insensitive name comparison, request header
 * lookup, a body read from memory in fixed pieces, and the Response's header list and status
 * rules. Response headers are a vector, so a name may repeat until set replaces its values; header
 * and get give the first match.
 */
#include "http/types.h"

#include <algorithm>

namespace qpa::http {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only A to Z are folded, bytes above 127 compare as they are: "content-LENGTH" matches
           // "Content-Length".
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

boost::asio::awaitable<BodyEnd> MemoryBody::read(std::function<bool(std::string_view)> sink) {
  std::string_view rest = data_;
  // With 10 bytes, cap 4 and piece 3, the sink gets 3 bytes, then 1, then tooLarge; a sink that
  // refuses a piece ends the read with stopped.
  bool over = rest.size() > cap_;
  if (over) rest = rest.substr(0, cap_);
  while (!rest.empty()) {
    std::string_view piece = rest.substr(0, piece_);
    rest.remove_prefix(piece.size());
    if (!sink(piece)) co_return BodyEnd::stopped;
  }
  co_return over ? BodyEnd::tooLarge : BodyEnd::complete;
}

std::string_view Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

void Response::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(headers_.begin(), headers_.end(),
                         [&](const auto& f) { return equalFold(f.first, name); });
  if (it == headers_.end()) {
    headers_.emplace_back(name, value);
    return;
  }
  // The first match keeps its place but takes the new spelling, and any later duplicates go.
  it->first = name;
  it->second = value;
  headers_.erase(std::remove_if(std::next(it), headers_.end(),
                                [&](const auto& f) { return equalFold(f.first, name); }),
                 headers_.end());
}

void Response::remove(std::string_view name) {
  std::erase_if(headers_, [&](const auto& f) { return equalFold(f.first, name); });
}

std::string_view Response::get(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

void Response::writeHeader(int status) {
  // Zero means no status yet, so writeHeader(0) leaves the status open.
  if (status_ == 0) status_ = status;
}

void Response::write(std::string_view data) {
  writeHeader(200);
  body_.append(data);
}

void replyText(Response& res, std::string_view message, int status) {
  res.remove("Content-Length");
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.writeHeader(status);
  res.write(message);
  res.write("\n");
}

}  // namespace qpa::http
